/*
 * Checks how a log record becomes one line of text and how a point in time becomes an RFC 3339
 * stamp. The TextLine tests compare the complete line, so spacing and field order count as much as
 * the values. The Rfc3339Local test changes the time zone of the whole process and has to put it
 * back before it ends.
 */
#include "logging/record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace velmo::logging;

TEST(TextLine, QuotesValuesWithBlanksQuotesBackslashesAndControls) {
  const struct {
    nlohmann::ordered_json value;
    const char* want;
  } cases[] = {
      {"plain", "k=plain"},
      {"", "k="},
      {"two words", R"(k="two words")"},
      {"say \"hi\"", R"(k="say \"hi\"")"},
      {"C:\\dir", R"(k="C:\\dir")"},
      {"tab\there", R"(k="tab\there")"},
      {"line\n", R"(k="line\n")"},
      {"caf\xC3\xA9", "k=caf\xC3\xA9"},
      {42, "k=42"},
      {true, "k=true"},
      {nlohmann::ordered_json{{"a", 1}}, R"(k={"a":1})"},
  };
  for (const auto& c : cases) {
    nlohmann::ordered_json record{
        {"level", "info"}, {"k", c.value}, {"time", "2026-01-02T03:04:05Z"}};
    EXPECT_EQ(TextLine(record, false), std::string("2026-01-02 03:04:05 INF ") + c.want + "\n");
  }
}

TEST(TextLine, ErrorFirstThenFieldsSortedAndEveryLevelAbbreviated) {
  nlohmann::ordered_json record{{"level", "error"}, {"b", 1},
                                {"service", "s"},   {"a", 2},
                                {"error", "e"},     {"time", "2026-01-02T03:04:05+01:00"},
                                {"message", "msg"}};
  // The +01:00 offset is dropped, not applied: 03:04:05 stays 03:04:05. The record keeps insertion
  // order, so the sorting of a, b and service is TextLine's work.
  EXPECT_EQ(TextLine(record, false), "2026-01-02 03:04:05 ERR msg error=e a=2 b=1 service=s\n");

  const std::pair<const char*, const char*> levels[] = {
      {"trace", "TRC"}, {"debug", "DBG"}, {"info", "INF"}, {"warn", "WRN"},
      {"error", "ERR"}, {"fatal", "FTL"}, {"panic", "PNC"}};
  for (const auto& [name, abbrev] : levels) {
    nlohmann::ordered_json r{{"level", name}, {"time", "2026-01-02T03:04:05Z"}, {"message", "m"}};
    EXPECT_EQ(TextLine(r, false), std::string("2026-01-02 03:04:05 ") + abbrev + " m\n");
  }
}

TEST(Rfc3339Local, WritesTheLocalZoneOffset) {
  const char* saved = std::getenv("TZ");
  // Copied because setenv below may invalidate the pointer getenv returned.
  std::string saved_value = saved ? saved : "";
  const auto when = std::chrono::system_clock::from_time_t(1767236645);  // 2026-01-01T03:04:05Z
  // POSIX zone strings count hours west of Greenwich as positive, so EST5 yields -05:00 and lands
  // on the previous day, while IST-5:30 yields +05:30.
  const std::pair<const char*, const char*> zones[] = {
      {"UTC0", "2026-01-01T03:04:05Z"},
      {"EST5", "2025-12-31T22:04:05-05:00"},
      {"IST-5:30", "2026-01-01T08:34:05+05:30"},
  };
  for (const auto& [zone, want] : zones) {
    setenv("TZ", zone, 1);
    tzset();
    EXPECT_EQ(Rfc3339Local(when), want) << zone;
  }
  // An unset TZ and an empty one both leave saved_value empty; only the pointer tells them apart.
  if (saved) {
    setenv("TZ", saved_value.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}
