/*
 * Turns a time stamp into an age text, or a date once it is 30 days old. formatTimestamp tries the
 * RFC 3339 parser, then the RFC 1123 one; both hand their fields to makeMoment, which checks them
 * and yields a Moment in UTC. The zone's offset travels along because only the final date needs
 * it.
 */
#include "webui/documents/timestamp.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <optional>

namespace velmo::webui {

namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Moment {
  sys_time<nanoseconds> utc;
  seconds offset{0};  // of the moment's own zone, for showing its date
};

// digits: the fraction of a second as written after the point (any length).
nanoseconds fraction(std::string_view digits) {
  int64_t ns = 0;
  // Exactly nine digits are read, padded with zeros or cut: "5" gives 500000000 ns, and a tenth
  // digit is dropped.
  for (size_t i = 0; i < 9; ++i) ns = ns * 10 + (i < digits.size() ? digits[i] - '0' : 0);
  return nanoseconds{ns};
}

std::optional<Moment> makeMoment(int y, int mo, int d, int h, int mi, int s, std::string_view frac,
                                 seconds offset) {
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  // The patterns check only digit counts, so ranges are checked here: February 30, hour 24 and
  // second 60 give no moment. No value can be negative, as the patterns take no sign.
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const auto local = sys_days{date} + hours{h} + minutes{mi} + seconds{s} + fraction(frac);
  // Local time minus offset is UTC: 12:00 at +02:00 is 10:00.
  return Moment{local - offset, offset};
}

std::optional<Moment> parseRFC3339(std::string_view text) {
  // The T form may carry a zone; the blank form never does.
  static const RE2 kT(
      R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(Z|[+-]\d{2}:\d{2})?)");
  static const RE2 kBlank(R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?)");
  int y, mo, d, h, mi, s;
  std::string frac, zone;
  if (!RE2::FullMatch(text, kT, &y, &mo, &d, &h, &mi, &s, &frac, &zone) &&
      !RE2::FullMatch(text, kBlank, &y, &mo, &d, &h, &mi, &s, &frac)) {
    return std::nullopt;
  }
  seconds offset{0};
  // Six characters means "+hh:mm" or "-hh:mm". "Z" and a missing zone are shorter and keep the
  // offset at zero.
  if (zone.size() == 6) {
    const int oh = std::stoi(zone.substr(1, 2));
    const int om = std::stoi(zone.substr(4, 2));
    if (oh > 23 || om > 59) return std::nullopt;
    offset = hours{oh} + minutes{om};
    if (zone[0] == '-') offset = -offset;
  }
  return makeMoment(y, mo, d, h, mi, s, frac, offset);
}

std::optional<Moment> parseRFC1123(std::string_view text) {
  // A zone abbreviation names no offset we could trust; like UTC it counts as zero.
  static const RE2 kForm(
      R"((?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\d{2}) ([A-Z][a-z]{2}) (\d{4}) (\d{2}):(\d{2}):(\d{2})(?:\.(\d+))? [A-Z]{3,5})");
  int d, y, h, mi, s;
  std::string mon, frac;
  if (!RE2::FullMatch(text, kForm, &d, &mon, &y, &h, &mi, &s, &frac)) return std::nullopt;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == mon) {
      return makeMoment(y, static_cast<int>(i) + 1, d, h, mi, s, frac, seconds{0});
    }
  }
  // The pattern takes any capital and two small letters as a month, so "Foo" gets this far and is
  // refused.
  return std::nullopt;
}

std::string plural(int64_t n, std::string_view unit) {
  if (n == 1) return fmt::format("1 {} ago", unit);
  return fmt::format("{} {}s ago", n, unit);
}

}  // namespace

std::string formatTimestamp(std::string_view text, system_clock::time_point now) {
  auto moment = parseRFC3339(text);
  if (!moment) moment = parseRFC1123(text);
  if (!moment) return std::string(text);

  const auto age = now - moment->utc;
  // A stamp in the future has a negative age and also ends here. The checks run from the smallest
  // limit up, so each may assume the earlier ones failed.
  if (age < minutes{1}) return "just now";
  // The cast cuts off the remainder: 119 seconds is "1 minute ago". The same holds below, where 13
  // days is "1 week ago".
  if (age < hours{1}) return plural(duration_cast<minutes>(age).count(), "minute");
  if (age < days{1}) return plural(duration_cast<hours>(age).count(), "hour");
  if (age < days{7}) return plural(duration_cast<days>(age).count(), "day");
  if (age < days{30}) return plural(duration_cast<weeks>(age).count(), "week");
  // The offset is added back so the date is the one in the stamp's own zone:
  // 2024-03-01T01:00:00+02:00 shows "Mar 1, 2024", though it is still February 29 in UTC.
  const year_month_day date{floor<days>(moment->utc + moment->offset)};
  return fmt::format("{} {}, {:04}", kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<unsigned>(date.day()), static_cast<int>(date.year()));
}

}  // namespace velmo::webui
