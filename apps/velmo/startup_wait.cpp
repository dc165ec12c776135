/*
 * Polls the backend in two stages, first its port and then its health check, until it is usable or
 * waiting has to stop. Each round checks the budget, probes once, asks whether waiting is
 * pointless, reports progress and then pauses. The pause is taken on the context, so an ending
 * budget cuts it short. Times come from the steady clock, so changes to the system time do not
 * distort them.
 */
#include "startup_wait.h"

#include <fmt/format.h>

#include <chrono>

#include "base/duration.h"
#include "platform/process.h"

namespace velmo::app {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// "23ms", "1.234s": the wait's time in the duration text form, to the millisecond.
std::string elapsedText(Clock::duration d) {
  // Rounds to the nearest millisecond, so 23.6 ms is shown as 24 ms.
  return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

// Drops the fraction, so 5.9 s counts as 5.
long wholeSeconds(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

// Call it only once the context has ended: anything not cancelled is reported as a passed
// deadline.
base::Error contextError(const base::Context::Ptr& ctx) {
  return base::Error(ctx->Cancelled() ? "context canceled" : "context deadline exceeded");
}

base::Status waitForTCPPort(const base::Context::Ptr& ctx, const std::string& address,
                            bool showProgress, std::ostream& progress, const Hopeless& hopeless) {
  const auto start = Clock::now();
  auto lastProgress = start;
  for (;;) {
    if (ctx->Done()) return std::unexpected(contextError(ctx));
    // The probe is not given the context, so a budget that ends meanwhile is noticed only after it
    // returns.
    if (platform::IsPortListening(address, 1s)) {
      if (showProgress) {
        progress << fmt::format("[velmo] Python gRPC port ready ({}s)\n",
                                wholeSeconds(Clock::now() - start))
                 << std::flush;
      }
      return {};
    }
    // Asked only after a failed probe, so an open port counts as success whatever this would say.
    if (hopeless) {
      if (auto why = hopeless()) return base::Fail(*why);
    }
    // Counting begins at the start of the wait, so nothing is printed in the first 5 s, and a
    // quick start shows only the ready line.
    if (showProgress && Clock::now() - lastProgress >= 5s) {
      progress << fmt::format("[velmo] Waiting for Python service... ({}s elapsed)\n",
                              wholeSeconds(Clock::now() - start))
               << std::flush;
      lastProgress = Clock::now();
    }
    if (ctx->WaitFor(500ms)) return std::unexpected(contextError(ctx));
  }
}

base::Status waitForReady(const HealthProbe& probe, const base::Context::Ptr& ctx,
                          const logging::Logger& logger, bool showProgress, std::ostream& progress,
                          const Hopeless& hopeless) {
  const auto start = Clock::now();
  auto lastProgress = start;
  int attempts = 0;
  std::string lastStatus;
  // Captures by reference, so the text carries the time and attempt count at the moment it is
  // called.
  auto timeoutError = [&] {
    return base::Fail(
        fmt::format("timeout waiting for Python service to initialize (waited {}, {} attempts)",
                    base::FormatDuration(Clock::now() - start), attempts));
  };
  for (;;) {
    if (ctx->Done()) {
      logger.Error()
          .Int("total_attempts", attempts)
          .Msg("TIMEOUT: Python service did not become ready");
      return timeoutError();
    }
    auto result = probe(ctx);
    // Counted before the result is looked at, so success on the first probe is logged as 1
    // attempt.
    ++attempts;
    const auto elapsed = Clock::now() - start;
    if (result) {
      logger.Info()
          .Int("attempts", attempts)
          .Str("elapsed", elapsedText(elapsed))
          .Msg("Python service ready");
      if (showProgress) {
        progress << fmt::format("[velmo] Python ready! ({}s total)\n", wholeSeconds(elapsed))
                 << std::flush;
      }
      return {};
    }
    if (hopeless) {
      if (auto why = hopeless()) {
        logger.Error()
            .Int("total_attempts", attempts)
            .Str("reason", *why)
            .Msg("Python service cannot become ready");
        return base::Fail(*why);
      }
    }
    std::string status = "initializing: " + result.error().message;
    // A status is logged in full only when it changes. The first failure always is, because
    // lastStatus starts empty and status never is. An unchanged one gives a short line at attempts
    // 20, 40 and so on, which keeps a long wait from flooding the log.
    if (status != lastStatus) {
      logger.Info()
          .Int("attempt", attempts)
          .Str("elapsed", elapsedText(elapsed))
          .Str("status", status)
          .Msg("Waiting for Python service...");
      lastStatus = status;
    } else if (attempts % 20 == 0) {
      logger.Info()
          .Int("attempt", attempts)
          .Str("elapsed", elapsedText(elapsed))
          .Msg("Still waiting for Python service...");
    }
    if (showProgress && Clock::now() - lastProgress >= 5s) {
      long secs = wholeSeconds(Clock::now() - start);
      // Compares whole seconds, so 20.9 s still reads as 20 and gets the first wording; the second
      // starts at 21.
      progress << (secs <= 20
                       ? fmt::format("[velmo] Waiting for Python service... ({}s elapsed)\n", secs)
                       : fmt::format("[velmo] Loading models... ({}s elapsed)\n", secs))
               << std::flush;
      lastProgress = Clock::now();
    }
    // Probes often during the first 20 s to catch a quick start, then every 2 s plus the probe's
    // own time.
    auto pause = Clock::now() - start < 20s ? 500ms : 2000ms;
    if (ctx->WaitFor(pause)) return timeoutError();
  }
}

base::Status waitForPythonReady(pythonclient::Client& client, const base::Context::Ptr& ctx,
                                const logging::Logger& logger, bool showProgress,
                                std::ostream& progress, const Hopeless& hopeless) {
  // Turns both kinds of failure, a failed call and a reply marked as an error, into one error
  // text, which waitForReady compares between rounds. The reference to client is sound because the
  // probe is used only within this call.
  HealthProbe probe = [&client](const base::Context::Ptr& budget) -> base::Status {
    auto reply = client.HealthCheck(budget, velmo::v1::EmptyRequest());
    if (!reply) return base::Fail(pythonclient::StatusText(reply.error()));
    if (reply->is_error()) return base::Fail(reply->text());
    return {};
  };
  return waitForReady(probe, ctx, logger, showProgress, progress, hopeless);
}

}  // namespace velmo::app
