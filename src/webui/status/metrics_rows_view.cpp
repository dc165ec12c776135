/*
 * Formats the per-tool timing rows and the words and classes for a success rate. ToolStatRow
 * scales its bar against the largest value handed to it, which getMaxDuration can work out from
 * the same list, so that value has to be known before the first row is drawn.
 */
#include <fmt/format.h>

#include <algorithm>

#include "webui/frame/format.h"
#include "webui/status/status_view.h"

namespace velmo::webui::views {

namespace {
constexpr double kSlowMs = 1000;
}

// Numbers below 1000, negative ones included, need no separators and skip formatWithCommas.
std::string formatInt64(int64_t n) { return n < 1000 ? std::to_string(n) : formatWithCommas(n); }

// The bounds are inclusive and repeated in getSuccessRateLabel; change both together, or colour
// and wording will disagree.
std::string_view getSuccessRateClass(double rate) {
  if (rate >= 95) return "success-rate-excellent";
  if (rate >= 90) return "success-rate-good";
  return "success-rate-poor";
}

std::string_view getSuccessRateLabel(double rate) {
  if (rate >= 95) return "Excellent";
  if (rate >= 90) return "Good";
  return "Needs Attention";
}

// The zero check prevents a division by zero when no tool has taken measurable time. An average of
// 250 against 1000 gives "width: 25.0%;", and a larger average than the given maximum stops at
// 100%.
std::string getDurationBarWidth(double average, double largest) {
  if (largest == 0) return "width: 0%;";
  return fmt::format("width: {:.1f}%;", std::min(average / largest * 100, 100.0));
}

// The largest average, not the largest MaxDuration, so the slowest tool on average fills its bar.
// An empty list gives 0, which getDurationBarWidth accepts.
double getMaxDuration(const std::vector<ToolStat>& stats) {
  double largest = 0;
  for (const auto& t : stats) largest = std::max(largest, t.AvgDuration);
  return largest;
}

void ToolStatRow(Html& w, const ToolStat& t, double largest) {
  // Compares the unrounded average, and strictly: exactly 1000 ms is not slow, while 1000.04 ms
  // is, though it prints as "1000.0 ms".
  const bool slow = t.AvgDuration > kSlowMs;
  // The data attributes hold bare numbers without separators or units; the visible cells hold the
  // formatted text.
  w.put(R"~(
<tr class="tool-row" data-name="{}" data-count="{}" data-avg="{}" data-min="{}" data-max="{}">
<td><span class="tool-name">{}</span></td>
<td class="text-right"><span class="monospace">{}</span></td>
<td class="text-right"><span class="{}">{}</span></td>
<td class="text-right"><span class="monospace">{}</span></td>
<td class="text-right"><span class="monospace">{}</span></td>
<td><div class="duration-bar"><div class="{}" style="{}" title="{}"></div></div></td>
</tr>)~",
        t.Name, t.Count, fmt::format("{:.2f}", t.AvgDuration), fmt::format("{:.2f}", t.MinDuration),
        fmt::format("{:.2f}", t.MaxDuration), t.Name, formatInt64(t.Count),
        slow ? "monospace slow-warning" : "monospace", fmt::format("{:.1f} ms", t.AvgDuration),
        fmt::format("{:.1f} ms", t.MinDuration), fmt::format("{:.1f} ms", t.MaxDuration),
        slow ? "bar-fill bar-fill-warning" : "bar-fill",
        getDurationBarWidth(t.AvgDuration, largest),
        fmt::format("Average: {:.1f} ms (Range: {:.1f} - {:.1f} ms)", t.AvgDuration, t.MinDuration,
                    t.MaxDuration));
}

}  // namespace velmo::webui::views
