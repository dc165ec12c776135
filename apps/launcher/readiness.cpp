/*
 * Polls the web console over HTTP on a steady clock until it answers, the limit passes or the port
 * turns out to belong to someone else. Each round sleeps until its tick, checks who owns the
 * listening port, sends one request, and then updates the console line and the page's progress.
 * Neither outcome is stored as a final state here; the caller gets only true or false.
 */
#include "readiness.h"

#include <fmt/format.h>
#include <httplib.h>

#include <thread>

#include "console.h"
#include "launcher_log.h"
#include "platform/socket_owner.h"
#include "progress.h"
#include "server_config.h"

namespace velmo::launcher {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

ReadinessTiming readinessTimingFromEnvironment() {
  ReadinessTiming timing;
  timing.limit = launcherDuration("LAUNCHER_READY_TIMEOUT", timing.limit);
  return timing;
}

bool waitForServices(const ReadinessTiming& timing) {
  const auto start = Clock::now();
  const auto cfg = loadServerConfig();
  const ServerAddress address = serverAddress(cfg);
  const std::string path = normalizeWebUIPath(cfg.WebUIPath) + "/";
  const double limitSeconds = std::chrono::duration<double>(timing.limit).count();
  // For the messages only; the time-out itself is compared with the unrounded limitSeconds.
  const auto wholeLimit = static_cast<long long>(limitSeconds);
  logf("Will poll {}{} for up to {} seconds", address.base, path, wholeLimit);

  httplib::Client client(address.connectHost, static_cast<int>(address.port));
  client.set_connection_timeout(timing.requestTimeout);
  client.set_read_timeout(timing.requestTimeout);
  client.set_write_timeout(timing.requestTimeout);

  int attempts = 0;
  int dots = 0;
  // The first request goes out one interval after the start, not at once.
  auto tick = start + timing.interval;
  for (;;) {
    std::this_thread::sleep_until(tick);
    ++attempts;
    // Another user's program listening on the console's port (our server failed to bind, or
    // lost a race) must not be taken for our console and opened in the browser.
    if (auto ours =
            platform::CheckListenerIsOurs(static_cast<int>(address.port), address.connectHost);
        !ours) {
      print(fmt::format("\r  {}{}[!] {}{}\n", style::bold, style::red, ours.error().message,
                        style::reset));
      logf("Not waiting for the console: {}", ours.error().message);
      // Ends the wait without using up the limit, as more polling would only ask the wrong
      // program.
      return false;
    }
    auto res = client.Get(path);
    if (!res) {
      logf("Health check attempt {} failed: Get \"{}{}\": {}", attempts, address.base, path,
           httplib::to_string(res.error()));
    } else {
      logf("Health check attempt {}: HTTP {}", attempts, res->status);
    }
    // Other statuses count as not ready, a redirect included, because the client does not follow
    // redirects by default.
    if (res && res->status == 200) {
      // "\r" returns to the start of the line without clearing it, so the trailing spaces wipe
      // what is left of the longer waiting text.
      print(fmt::format("\r  {}{}Services ready{}{}\n", style::bold, style::green, style::reset,
                        std::string(41, ' ')));
      logf("Services became ready after {} attempts ({:.1f}s)", attempts, secondsSince(start));
      return true;
    }
    dots = (dots + 1) % 4;
    const double elapsed = secondsSince(start);
    print(fmt::format("\r  {}Waiting for services{:<3}{} ({}s){}", style::dim,
                      std::string(static_cast<size_t>(dots), '.'), style::reset,
                      static_cast<long long>(elapsed), std::string(10, ' ')));
    // Elapsed time is spread over 30 points: with a 90 s limit, 45 s gives 65 + 15 = 80. The cap
    // holds the bar at 95 when a slow request overruns the limit.
    setProgress(std::min(95, 65 + static_cast<int>(elapsed * 30 / limitSeconds)),
                "Waiting for services...", "starting");
    // Tested after the request, so a 200 that arrives slightly late still counts, and the whole
    // wait can last longer than the limit.
    if (elapsed > limitSeconds) {
      print(fmt::format("\r  {}{}[!] Timeout waiting for services ({}s){}{}\n", style::bold,
                        style::yellow, wholeLimit, style::reset, std::string(16, ' ')));
      logf("TIMEOUT: Services did not become ready after {} attempts over {} seconds", attempts,
           wholeLimit);
      return false;
    }
    // A tick missed during a slow request is made up at once, never more than one.
    tick += timing.interval;
    // With a 2 s interval, a request sent at 10 s and finished at 15 s leaves the tick at 12 s.
    // Moving it to 15 s gives one immediate retry instead of a burst for the missed ticks.
    if (tick < Clock::now()) tick = Clock::now();
  }
}

}  // namespace velmo::launcher
