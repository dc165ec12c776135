/*
 * Drives RestartPolicy through scripted sequences of events and checks every answer, then the
 * state left at the end. A sequence is a list of Steps: a request for a restart, its finish, a
 * crash, a healthy check or a new spawn. A granted request stays in progress until Finish, which
 * says whether the restart counts against the budget and reports an exit that came in meanwhile.
 * The pauses between restarts are checked separately against restartBackoff.
 */
#include "services/restart_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo::services {
namespace {

using namespace std::chrono_literals;
using Verdict = RestartPolicy::Verdict;
constexpr auto kExit = RestartCause::Exit;
constexpr auto kChecks = RestartCause::HealthChecks;

TEST(RestartBackoffTest, Table) {
  // The argument is the number of restarts already made. A negative count is treated as 0, and
  // from 2 on the pause stays at 30 s.
  const std::pair<int, std::chrono::nanoseconds> cases[] = {
      {-1, 5s}, {0, 5s}, {1, 15s}, {2, 30s}, {3, 30s}, {50, 30s},
  };
  for (auto [count, pause] : cases) EXPECT_EQ(restartBackoff(count), pause) << count;
}

// One event of the supervisor and what the policy must answer to it.
struct Step {
  // Says which call is made; the fields below are read only for the operation named beside them,
  // and the others keep their defaults.
  enum Op { Ask, Finish, Crash, Healthy, Spawned } op;
  RestartCause cause = kExit;          // Ask
  bool portHeld = false;               // Ask
  Verdict verdict = Verdict::Restart;  // Ask
  std::chrono::nanoseconds backoff{};  // Ask, when granted
  int attempt = 0;                     // Ask, when granted
  bool spent = true;                   // Finish
  bool again = false;                  // Finish: an exit came in meanwhile
};

// For a refused request the pause and attempt can be left out, since they are compared only when a
// restart is granted.
Step ask(RestartCause cause, Verdict verdict, std::chrono::nanoseconds backoff = {},
         int attempt = 0) {
  return {Step::Ask, cause, false, verdict, backoff, attempt};
}
// The port is held by another program, which the policy answers with its own verdict rather than
// Busy or Exhausted.
Step askPortHeld() { return {Step::Ask, kExit, true, Verdict::PortHeld}; }
Step finish(bool spent, bool again) {
  Step s{Step::Finish};
  s.spent = spent;
  s.again = again;
  return s;
}
const Step kCrash{Step::Crash};
const Step kHealthy{Step::Healthy};
const Step kSpawned{Step::Spawned};

struct Case {
  const char* name;
  int max;
  std::vector<Step> steps;
  int count;           // restarts counted at the end
  std::string gaveUp;  // the words once it has given up, else empty
};

TEST(RestartPolicyTest, Table) {
  // Attempt n waits restartBackoff(n - 1), so a budget of 3 gives 5, 15 and 30 s. After
  // finish(false, ...) the next request is again attempt 1 with 5 s, as nothing was spent. An exit
  // refused as Busy makes the following Finish return true; a failed check refused as Busy does
  // not.
  const Case cases[] = {
      {"three restarts with growing back-offs, then none until a healthy check",
       3,
       {ask(kChecks, Verdict::Restart, 5s, 1), finish(true, false),
        ask(kExit, Verdict::Restart, 15s, 2), finish(true, false),
        ask(kChecks, Verdict::Restart, 30s, 3), finish(true, false),
        ask(kChecks, Verdict::Exhausted)},
       3,
       ""},
      {"a healthy check gives the whole budget back",
       1,
       {ask(kChecks, Verdict::Restart, 5s, 1), finish(true, false),
        ask(kChecks, Verdict::Exhausted), kHealthy, ask(kChecks, Verdict::Restart, 5s, 1)},
       1,
       ""},
      {"an exit during a restart is taken up by it, a failed check is not",
       3,
       {ask(kExit, Verdict::Restart, 5s, 1), ask(kChecks, Verdict::Busy), finish(true, false),
        ask(kExit, Verdict::Restart, 15s, 2), kCrash, ask(kExit, Verdict::Busy), finish(true, true),
        ask(kExit, Verdict::Restart, 30s, 3), finish(true, false)},
       3,
       ""},
      {"another user's program on the port spends nothing, nor does a restart not made",
       1,
       {askPortHeld(), ask(kExit, Verdict::Restart, 5s, 1), finish(false, false), askPortHeld(),
        ask(kExit, Verdict::Restart, 5s, 1), finish(true, false)},
       1,
       ""},
      {"an exit that finds the budget spent gives up, and says after how many crashes",
       1,
       {kCrash, ask(kExit, Verdict::Restart, 5s, 1), finish(true, false), kCrash,
        ask(kExit, Verdict::Exhausted)},
       1,
       "The backend stopped after 2 crashes; start it from the Status page"},
      {"no budget at all",
       0,
       {kCrash, ask(kExit, Verdict::Exhausted)},
       0,
       "The backend stopped after 1 crash; start it from the Status page"},
      {"failed checks alone never give up: the monitor asks again at each",
       0,
       {ask(kChecks, Verdict::Exhausted), ask(kChecks, Verdict::Exhausted)},
       0,
       ""},
      {"a new spawn ends the giving up; a healthy check also forgets the crashes",
       0,
       {kCrash, ask(kExit, Verdict::Exhausted), kSpawned, kCrash, ask(kExit, Verdict::Exhausted),
        kHealthy, kCrash, ask(kExit, Verdict::Exhausted)},
       0,
       "The backend stopped after 1 crash; start it from the Status page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh policy for each case, so counts and crashes start at zero.
    RestartPolicy policy(c.max);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      // Names the step by its index from 0 in a failure message, as one case may hold several
      // identical requests.
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      switch (s.op) {
        case Step::Ask: {
          auto d = policy.Request(s.cause, s.portHeld);
          EXPECT_EQ(d.verdict, s.verdict);
          if (s.verdict == Verdict::Restart) {
            EXPECT_EQ(d.backoff, s.backoff);
            EXPECT_EQ(d.attempt, s.attempt);
            // From here until Finish further requests are answered Busy, so a script must finish a
            // granted restart before it can expect another.
            EXPECT_TRUE(policy.InProgress());
          }
          break;
        }
        case Step::Finish:
          EXPECT_EQ(policy.Finish(s.spent), s.again);
          EXPECT_FALSE(policy.InProgress());
          break;
        case Step::Crash:
          policy.Crashed();
          break;
        case Step::Healthy:
          policy.Healthy();
          break;
        case Step::Spawned:
          policy.Spawned();
          break;
      }
    }
    EXPECT_EQ(policy.Count(), c.count);
    // Being exhausted follows from the numbers alone: with a budget of 0 it is true before any
    // event.
    EXPECT_EQ(policy.Exhausted(), c.count >= c.max);
    // Giving up takes more than an empty budget: an exit must have been refused for it. Two failed
    // checks on a budget of 0 leave the policy exhausted but not given up.
    EXPECT_EQ(policy.GaveUp(), !c.gaveUp.empty());
    // The text counts crashes, not restarts: with a budget of 1, the first crash is restarted and
    // the second ends it, giving "after 2 crashes".
    if (!c.gaveUp.empty()) EXPECT_EQ(policy.GaveUpText(), c.gaveUp);
  }
}

}  // namespace
}  // namespace velmo::services
