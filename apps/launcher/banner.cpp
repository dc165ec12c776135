/*
 * Builds the start banner as one string and prints nothing itself. Each line goes through a helper
 * that pads it to the inside width of the frame, measured in characters and not bytes, so the
 * right border stays aligned beside multi-byte box characters.
 */
#include "banner.h"

#include <array>

namespace velmo::launcher {

namespace {

constexpr size_t kInside = 58;

std::string repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string row(const std::string& content) {
  size_t width = displayWidth(content);
  // Content wider than the box gets no padding, as the unsigned subtraction would wrap round.
  // "Version 0.9.52" with its indent takes 20 columns and gets 38 spaces.
  return "║" + content + std::string(kInside > width ? kInside - width : 0, ' ') + "║\n";
}

}  // namespace

size_t displayWidth(const std::string& text) {
  size_t width = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++width;  // count lead bytes, not continuation bytes
  }
  return width;
}

std::string launcherBanner() {
  static const std::array<const char*, 6> kWord = {
      "██╗   ██╗███████╗██╗     ███╗   ███╗ ██████╗ ",
      "██║   ██║██╔════╝██║     ████╗ ████║██╔═══██╗",
      "██║   ██║█████╗  ██║     ██╔████╔██║██║   ██║",
      "╚██╗ ██╔╝██╔══╝  ██║     ██║╚██╔╝██║██║   ██║",
      " ╚████╔╝ ███████╗███████╗██║ ╚═╝ ██║╚██████╔╝",
      "  ╚═══╝  ╚══════╝╚══════╝╚═╝     ╚═╝ ╚═════╝ ",
  };
  const std::string indent(6, ' ');
  std::string out = "\n╔" + repeat("═", kInside) + "╗\n";
  out += row("");
  for (const char* line : kWord) out += row(indent + line);
  out += row("");
  out += row(indent + "Your Personal Knowledge Vault");
  out += row(indent + "Version " + kLauncherVersion);
  out += row("");
  out += "╚" + repeat("═", kInside) + "╝\n\n";
  return out;
}

}  // namespace velmo::launcher
