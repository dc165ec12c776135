// The two written forms of one log record. A record is a JSON object whose members are, in
// order: level, service, the record's own fields, time, message (when there is one).
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "logging/logger.h"

namespace velmo::logging {

std::string_view LevelName(Level level);  // "trace" ... "panic"
// Local time with seconds and zone offset: "2026-01-02T15:04:05+01:00", "...Z" at UTC.
std::string Rfc3339Local(std::chrono::system_clock::time_point time);

// "<time> <LVL> <message> error=<e> <other fields sorted by key>", one line with its '\n';
// colour adds ANSI escape sequences around the parts.
std::string TextLine(const nlohmann::ordered_json& record, bool colour);

}  // namespace velmo::logging
