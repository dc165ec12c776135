/*
 * Tests whether a connection is admitted by the uid that owns its other end, and how often a
 * refusal is logged. Fixture supplies what PeerAdmission takes from outside, a log, an owner
 * lookup and a clock, so a test sets the owner and the time by hand and reads back the warnings.
 * No socket is opened.
 */
#include "http/peer_admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo::http {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kOwner = 1000;

struct Fixture {
  std::vector<std::string> warnings;
  std::chrono::steady_clock::time_point now{};
  base::Result<uid_t> peer_owner = kOwner;
  int lookups = 0;

  PeerAdmission Make() {
    // The callbacks keep a pointer to this Fixture, so it must outlive the PeerAdmission and stay
    // in place; in return, changes to now and peer_owner take effect at the next Admit.
    return PeerAdmission([this](const std::string& line) { warnings.push_back(line); }, kOwner,
                         [this](const platform::TcpEndpoint&, const platform::TcpEndpoint&) {
                           ++lookups;
                           return peer_owner;
                         },
                         [this] { return now; });
  }
};

const platform::TcpEndpoint kPeer{"127.0.0.1", 40000};
const platform::TcpEndpoint kLocal{"127.0.0.1", 3235};

TEST(PeerAdmissionTest, AdmitsTheOwnerAndRootOnly) {
  struct Case {
    base::Result<uid_t> owner;
    bool admitted;
  } cases[] = {
      {kOwner, true},
      {0, true},
      {1001, false},
      {65534, false},
      {base::Fail("socket diagnostics: lookup: No such file or directory"), false},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each row, so that no warning is held back by the limit from an earlier
    // row.
    Fixture f;
    f.peer_owner = c.owner;
    auto admission = f.Make();
    EXPECT_EQ(admission.Admit(kPeer, kLocal), c.admitted)
        << (c.owner ? std::to_string(*c.owner) : c.owner.error().message);
    EXPECT_EQ(f.lookups, 1);
    EXPECT_EQ(f.warnings.size(), c.admitted ? 0u : 1u);
  }
}

TEST(PeerAdmissionTest, WarnsNamingTheUidAtMostOnceAMinutePerUid) {
  Fixture f;
  auto admission = f.Make();
  f.peer_owner = 1001;
  EXPECT_FALSE(admission.Admit(kPeer, kLocal));
  ASSERT_EQ(f.warnings.size(), 1u);
  EXPECT_NE(f.warnings[0].find("uid 1001"), std::string::npos) << f.warnings[0];
  EXPECT_NE(f.warnings[0].find("127.0.0.1 port 40000"), std::string::npos) << f.warnings[0];

  f.now += 59s;
  EXPECT_FALSE(admission.Admit(kPeer, kLocal));
  EXPECT_EQ(f.warnings.size(), 1u);  // same uid within the minute: refused quietly

  f.peer_owner = 1002;  // another uid has its own minute
  EXPECT_FALSE(admission.Admit(kPeer, kLocal));
  ASSERT_EQ(f.warnings.size(), 2u);
  EXPECT_NE(f.warnings[1].find("uid 1002"), std::string::npos);

  f.peer_owner = base::Fail("socket diagnostics: no answer");
  EXPECT_FALSE(admission.Admit(kPeer, kLocal));
  ASSERT_EQ(f.warnings.size(), 3u);
  EXPECT_NE(f.warnings[2].find("owner is unknown"), std::string::npos);

  f.peer_owner = 1001;
  // The clock now stands at 59 s + 1 s = 60 s: exactly a minute is enough for a new warning, and
  // the quiet refusal at 59 s did not restart the minute.
  f.now += 1s;  // a minute after the first warning for 1001
  EXPECT_FALSE(admission.Admit(kPeer, kLocal));
  EXPECT_EQ(f.warnings.size(), 4u);
}

}  // namespace
}  // namespace velmo::http
