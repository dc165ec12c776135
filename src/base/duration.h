// Duration texts: "45s", "1.5h", "2h45m", "-1m30s", "250ms". One reader and one writer so that
// settings, logs and messages all agree on the form.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::base {

// An optional sign, then one or more decimal numbers (with an optional fraction), each followed
// by a unit among ns, us, µs, ms, s, m and h; "0" alone is zero. A number without a unit, an
// unknown unit or a value beyond the nanosecond range gives nullopt.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// "0s", "1.5s", "1m5s", "2h0m0s", "-3s"; below one second the largest fitting unit of ns, µs
// and ms with its fraction ("250ms", "1.5µs").
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace velmo::base
