/*
 * Copies the KEY=value lines of a file into the process environment. loadEnvFile gathers bytes up
 * to a line feed and hands each finished line to ApplyLine, which cleans it and sets the variable
 * at once. Nothing is rolled back when a later line fails.
 */
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"

namespace velmo::config {

namespace {

constexpr size_t kMaxLine = 64 * 1024;  // including the line end

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\v\f";
  size_t start = s.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kBlank) - start + 1);
}

void ApplyLine(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() == '#') return;
  // Trimmed again, since more blanks may follow "export ".
  if (line.starts_with("export ")) line = Trim(line.substr(7));
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string key(Trim(line.substr(0, eq)));
  // Blanks go before quotes, so those inside quotes survive. There are no trailing comments: `A=1
  // # x` gives "1 # x".
  std::string_view value = Trim(line.substr(eq + 1));
  // Every quote character at either end goes, so "'x'" and '"x"' both give x.
  size_t start = value.find_first_not_of("\"'");
  value = start == std::string_view::npos
              ? std::string_view()
              : value.substr(start, value.find_last_not_of("\"'") - start + 1);
  // This test also settles duplicates within the file: the first KEY sets the variable and later
  // ones find it present.
  if (key.empty() || std::getenv(key.c_str()) != nullptr) return;
  ::setenv(key.c_str(), std::string(value).c_str(), 0);
}

}  // namespace

base::Status loadEnvFile(const std::string& path) {
  std::unique_ptr<FILE, decltype(&fclose)> file(fopen(path.c_str(), "re"), &fclose);
  if (!file) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));

  std::string line;
  for (;;) {
    // Kept as int so that a 0xFF byte is not mistaken for EOF.
    int c = fgetc(file.get());
    if (c == EOF) break;
    if (c == '\n') {
      ApplyLine(line);
      line.clear();
      continue;
    }
    line.push_back(static_cast<char>(c));
    // Up to 65535 bytes pass, which with the line feed makes kMaxLine.
    if (line.size() >= kMaxLine) {
      return base::Fail(fmt::format("read {}: line longer than {} bytes", path, kMaxLine - 1));
    }
  }
  if (ferror(file.get())) return base::Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  // The last line may lack a line feed.
  if (!line.empty()) ApplyLine(line);
  return {};
}

}  // namespace velmo::config
