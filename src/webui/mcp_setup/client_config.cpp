/*
 * Puts one server entry into a client's JSON settings file by reading it, merging the entry in and
 * writing the whole back. putMCPEntry follows links first, so the lock, the owner check, the read
 * and the write all name the same target. Refusals over the owner or the content return before
 * anything on disk changes. mcpEntrySnippet goes through mergeMCPEntry too, so text for pasting
 * has the same frame as text written.
 */
#include "webui/mcp_setup/client_config.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>

#include "base/path.h"
#include "platform/files.h"
#include "platform/socket_owner.h"
#include "webui/mcp_setup/client_config_json.h"

namespace velmo::webui {

namespace {

using json = nlohmann::ordered_json;

// The member named key as an object, made one when missing or of another kind.
json& objectMember(json& parent, const std::string& key) {
  // A missing key is added as null here and made an object next. ordered_json keeps its members in
  // a vector, so adding another member to parent can invalidate the returned reference.
  json& member = parent[key];
  if (!member.is_object()) member = json::object();
  return member;
}

// One mutex per file path, kept for the life of the process (there are only a few files).
std::mutex& fileLock(const std::string& path) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  // Guards just the map and is released on return; the caller then locks the file's own mutex, so
  // a slow write to one file does not hold up another.
  std::lock_guard lock(guard);
  auto& slot = locks[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  // "settings.json" gives ".", "/a.json" gives "/", and "/etc/a.json" gives "/etc".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string clientConfigPath(MCPClient client, std::string_view configDir) {
  return client == MCPClient::ClaudeDesktop
             ? base::JoinPath(configDir, "Claude/claude_desktop_config.json")
             : base::JoinPath(configDir, "Code/User/settings.json");
}

json mcpEntry(MCPClient client, std::string_view transport, std::string_view url,
              std::string_view program) {
  json entry = json::object();
  if (transport != "stdio") {
    entry["url"] = std::string(url);
    return entry;
  }
  if (client == MCPClient::VSCode) entry["type"] = "stdio";
  entry["command"] = std::string(program);
  entry["args"] = json::array({"--transport", "stdio"});
  return entry;
}

void mergeMCPEntry(json& settings, MCPClient client, const json& entry) {
  // Any other root is thrown away whole, which is why putMCPEntry turns away arrays and plain
  // values before it merges.
  if (!settings.is_object()) settings = json::object();
  json& servers = client == MCPClient::ClaudeDesktop
                      ? objectMember(settings, "mcpServers")
                      : objectMember(objectMember(settings, "mcp"), "servers");
  servers["velmo"] = entry;
}

std::string mcpEntrySnippet(MCPClient client, const json& entry) {
  json frame = json::object();
  mergeMCPEntry(frame, client, entry);
  return encodeConfigJSON(frame);
}

base::Result<PutOutcome> putMCPEntry(const std::string& path, MCPClient client, const json& entry) {
  auto target = platform::ResolveLinks(path);
  if (!target) return std::unexpected(target.error());
  // Held until return: an apply that read the file before another one wrote it would put the older
  // content back.
  std::lock_guard lock(fileLock(*target));
  // A settings folder linked into another user's home must not hand that user's file to this
  // server's user (as root, the rewrite would make it root's).
  auto owner = platform::OwnerOfNearest(*target);
  if (!owner) return std::unexpected(owner.error());
  if (owner->uid != platform::CurrentUser()) {
    return base::Fail(
        fmt::format("{} belongs to another user (uid {}); not changed", owner->path, owner->uid));
  }

  auto content = platform::ReadFileIfExists(*target);
  if (!content) return std::unexpected(content.error());
  // Stays empty when the file is missing or holds null, so the entry becomes the whole content.
  json settings = json::object();
  if (*content) {
    auto parsed = parseConfigJSON(**content);
    // Comments would be lost in a rewrite: the person adds the entry by hand instead.
    if (!parsed && hasJSONComments(**content)) return PutOutcome::LeftForComments;
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_null() && !parsed->is_object()) {
      // parseConfigJSON keeps an integer beyond 64 bits as binary, so 99999999999999999999 would
      // otherwise be reported as "binary".
      const char* kind = parsed->is_binary() ? "number" : parsed->type_name();
      return base::Fail(std::string("the file holds a JSON ") + kind + ", not an object");
    }
    if (parsed->is_object()) settings = std::move(*parsed);
  }
  mergeMCPEntry(settings, client, entry);

  if (auto made = platform::MakeDirs(folderOf(*target), 0755); !made) {
    return base::Fail("could not create config directory: " + made.error().message);
  }
  if (auto written = platform::WriteFileAtomic(*target, encodeConfigJSON(settings), 0644);
      !written) {
    return base::Fail((client == MCPClient::ClaudeDesktop ? "could not write config file: "
                                                          : "could not write settings file: ") +
                      written.error().message);
  }
  return PutOutcome::Written;
}

}  // namespace velmo::webui
