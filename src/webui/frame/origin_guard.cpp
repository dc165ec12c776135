#include "webui/frame/origin_guard.h"

#include <string>

#include "webui/frame/this_start.h"

namespace velmo::webui {

namespace {

// Velmo registers no worker of its own, so any worker found on the address is foreign. This one
// takes its place at once and leaves: the pages it held are loaded again from the network.
constexpr std::string_view kSelfRemovingWorker = R"~(self.addEventListener('install', function () {
  self.skipWaiting();
});
self.addEventListener('activate', function (event) {
  event.waitUntil((async function () {
    for (const key of await caches.keys()) await caches.delete(key);
    await self.registration.unregister();
    const pages = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
    for (const page of pages) {
      try { await page.navigate(page.url); } catch (e) { /* a page this worker never held */ }
    }
  })());
});
)~";

// True when the Cookie header holds name=value as one of its pairs.
bool hasCookie(std::string_view header, std::string_view name, std::string_view value) {
  while (!header.empty()) {
    const size_t end = header.find(';');
    std::string_view pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
    if (pair.size() == name.size() + 1 + value.size() && pair.starts_with(name) &&
        pair[name.size()] == '=' && pair.ends_with(value)) {
      return true;
    }
  }
  return false;
}

}  // namespace

void markConsoleAnswer(const http::Request& req, http::Response& res) {
  res.set_header(kStartHeader, ThisStart());
  res.set_header("Content-Security-Policy", kConsolePolicy);
  if (!hasCookie(req.get_header_value("Cookie"), kStartCookie, ThisStart())) {
    res.set_header("Clear-Site-Data", "\"cache\"");
    res.set_header("Set-Cookie", std::string(kStartCookie) + "=" + ThisStart() +
                                     "; Path=/; HttpOnly; SameSite=Strict");
  }
}

http::Handler RemoveForeignWorkers(http::Handler next) {
  return [next = std::move(next)](const http::Request& req, http::Response& res) {
    if (req.get_header_value("Service-Worker") != "script") return next(req, res);
    res.status = 200;
    // Whatever scope the foreign worker claimed, its replacement may take it over.
    res.set_header("Service-Worker-Allowed", "/");
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(kSelfRemovingWorker), "text/javascript; charset=utf-8");
  };
}

}  // namespace velmo::webui
