// What the backend reads, as its GetSupportedFormats reply says: the one list the console's
// file picker and help text are built from. The server keeps the last good reply for a few
// minutes; while the backend is down it answers with the list the stand-in gives by default.
// SupportedFormatsCache is safe to share between threads (its mutex guards the cached value;
// the RPC runs outside it).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pythonclient/client.h"

namespace velmo::pythonclient {

struct SupportedFormats {
  std::vector<std::string> documents;   // extensions with their dot: ".md"
  std::vector<std::string> code;        // extensions with their dot: ".py"
  std::vector<std::string> buildFiles;  // whole names: "Makefile"
  std::string textRule;                 // how files of other names are judged
  int64_t maxFileSizeMB = 0;

  // The extensions, comma-separated, for an <input type=file accept=…>.
  std::string AcceptList() const;
  // One plain sentence per rule, for the page's help text.
  std::string HelpText() const;
};

// The list the stand-in backend gives with its default settings.
SupportedFormats DefaultSupportedFormats();

// The formats of a GetSupportedFormats reply; none when the reply is an error or holds no list.
std::optional<SupportedFormats> ParseSupportedFormats(const velmo::v1::ToolResponse& reply);

class SupportedFormatsCache {
 public:
  explicit SupportedFormatsCache(std::chrono::seconds maxAge = std::chrono::minutes(5))
      : maxAge_(maxAge) {}

  // The cached reply while it is fresh; else asks the backend (2 s) and keeps a good answer.
  // A failed ask gives the last good reply, or the default list when there never was one.
  SupportedFormats Get(Client& client);

 private:
  const std::chrono::seconds maxAge_;
  std::mutex mu_;
  std::optional<SupportedFormats> cached_;             // guarded by mu_
  std::chrono::steady_clock::time_point fetchedAt_{};  // guarded by mu_
  // A backend that did not answer is asked again only after a while, so that pages do not
  // wait on it one after the other.
  std::chrono::steady_clock::time_point failedAt_{};  // guarded by mu_
};

// The server's one cache.
SupportedFormatsCache& GlobalSupportedFormats();

}  // namespace velmo::pythonclient
