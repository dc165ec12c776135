/*
 * Turns a backend reply into the lists of readable file formats and keeps the last good one for
 * callers to share. Get returns the cached value while it is fresh; otherwise it makes the RPC,
 * passes the reply through ParseSupportedFormats and stores the outcome under the mutex.
 * AcceptList and HelpText render whichever value came back, fetched or built in.
 */
#include "pythonclient/supported_formats.h"

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>

namespace velmo::pythonclient {

namespace {

// Counted from the start of the failed ask, since Get takes its time before the RPC.
constexpr std::chrono::seconds kRetryAfter{15};

// The separator goes in only once out holds text, so an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// Tells a missing or non-list field (nullopt) from an empty list. Entries that are not strings are
// dropped, so [".md", 3] gives {".md"}.
std::optional<std::vector<std::string>> texts(const google::protobuf::Struct& s,
                                              const std::string& key) {
  auto it = s.fields().find(key);
  if (it == s.fields().end() || !it->second.has_list_value()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : it->second.list_value().values()) {
    if (v.has_string_value()) out.push_back(v.string_value());
  }
  return out;
}

}  // namespace

std::string SupportedFormats::AcceptList() const {
  std::vector<std::string> all = documents;
  all.insert(all.end(), code.begin(), code.end());
  return joined(all, ",");
}

std::string SupportedFormats::HelpText() const {
  std::string out = "Documents: " + joined(documents, " ") + ". Code: " + joined(code, " ") + ".";
  if (!buildFiles.empty()) out += " Build files: " + joined(buildFiles, ", ") + ".";
  if (!textRule.empty()) out += " " + textRule;
  if (maxFileSizeMB > 0) out += fmt::format(" Up to {} MB per file.", maxFileSizeMB);
  return out;
}

SupportedFormats DefaultSupportedFormats() {
  SupportedFormats f;
  f.documents = {".cfg", ".csv",      ".docx", ".htm",  ".html", ".ini",  ".json",
                 ".log", ".markdown", ".md",   ".pdf",  ".rst",  ".text", ".toml",
                 ".tsv", ".txt",      ".xml",  ".yaml", ".yml"};
  f.code = {".bash",  ".c",    ".cc",   ".cjs", ".cpp",   ".cs",  ".css", ".cxx", ".dart",
            ".f",     ".f03",  ".f77",  ".f90", ".f95",   ".for", ".go",  ".h",   ".hh",
            ".hpp",   ".hxx",  ".java", ".js",  ".jsx",   ".kt",  ".kts", ".lua", ".m",
            ".mjs",   ".php",  ".pl",   ".ps1", ".py",    ".pyi", ".r",   ".rb",  ".rs",
            ".scala", ".scss", ".sh",   ".sql", ".swift", ".ts",  ".tsx", ".vue"};
  f.buildFiles = {"CMakeLists.txt", "Containerfile", "Dockerfile",   "GNUmakefile", "Gemfile",
                  "Jenkinsfile",    "Makefile",      "Podfile",      "Rakefile",    "SConscript",
                  "SConstruct",     "Vagrantfile",   "build.gradle", "justfile",    "meson.build"};
  f.textRule =
      "Files of any other name or extension are read as text documents when their first 8 KiB are "
      "UTF-8 text without NUL bytes; binary files are refused.";
  f.maxFileSizeMB = 100;
  return f;
}

std::optional<SupportedFormats> ParseSupportedFormats(const velmo::v1::ToolResponse& reply) {
  if (reply.is_error() || !reply.has_structured()) return std::nullopt;
  const auto& s = reply.structured();
  auto documents = texts(s, "documents");
  auto code = texts(s, "code");
  // Both lists must be present, but one of them may be empty; the fields read after this are
  // optional and keep their defaults.
  if (!documents || !code || (documents->empty() && code->empty())) return std::nullopt;
  SupportedFormats f;
  f.documents = std::move(*documents);
  f.code = std::move(*code);
  f.buildFiles = texts(s, "build_files").value_or(std::vector<std::string>{});
  if (auto it = s.fields().find("text_detection");
      it != s.fields().end() && it->second.has_struct_value()) {
    const auto& rule = it->second.struct_value().fields();
    if (auto r = rule.find("rule"); r != rule.end() && r->second.has_string_value()) {
      f.textRule = r->second.string_value();
    }
  }
  if (auto it = s.fields().find("max_file_size_mb");
      it != s.fields().end() && it->second.has_number_value()) {
    // The cast drops a fraction: 2.5 becomes 2, and 0.5 becomes 0, for which HelpText gives no
    // size sentence.
    f.maxFileSizeMB = static_cast<int64_t>(it->second.number_value());
  }
  return f;
}

SupportedFormats SupportedFormatsCache::Get(Client& client) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    if (cached_ && now - fetchedAt_ < maxAge_) return *cached_;
    // A zero failedAt_ means no failure since the last good reply. With a stale cached value and a
    // failure 10 s ago, this returns that value at once instead of waiting on the backend again.
    if (failedAt_.time_since_epoch().count() != 0 && now - failedAt_ < kRetryAfter) {
      return cached_ ? *cached_ : DefaultSupportedFormats();
    }
  }
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  auto reply = client.GetSupportedFormats(ctx);
  std::optional<SupportedFormats> fresh;
  if (reply) fresh = ParseSupportedFormats(*reply);
  // The lock was released for the RPC, so several threads may have asked at once, and each writes
  // its own outcome. A late failure can't hide a fresh cached_, because Get tests its age first.
  std::lock_guard lock(mu_);
  if (fresh) {
    cached_ = std::move(fresh);
    fetchedAt_ = now;
    failedAt_ = {};
  } else {
    failedAt_ = now;
  }
  return cached_ ? *cached_ : DefaultSupportedFormats();
}

SupportedFormatsCache& GlobalSupportedFormats() {
  static SupportedFormatsCache cache;
  return cache;
}

}  // namespace velmo::pythonclient
