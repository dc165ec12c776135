// Relative age texts for the backend's time stamps ("just now", "5 minutes ago", ..., then the
// date). Accepts RFC 3339 with or without a zone (also with a blank for the T) and RFC 1123
// with a zone abbreviation, each with an optional fraction of a second; a time without a zone
// is UTC. Any other text comes back unchanged.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace velmo::webui {

std::string formatTimestamp(std::string_view text, std::chrono::system_clock::time_point now =
                                                       std::chrono::system_clock::now());

}  // namespace velmo::webui
