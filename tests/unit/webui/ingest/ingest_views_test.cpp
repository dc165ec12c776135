// The ingest page's lists and replies: which section a job lands in, the history table and its
// batch modal data, the time texts, and the notices of an upload and a folder ingestion.
#include <gtest/gtest.h>

#include <string>

#include "support/text.h"
#include "webui/ingest/ingest_replies_view.h"
#include "webui/ingest/ingest_view.h"

namespace velmo::webui::views {
namespace {

using jobs::IngestionJob;
using jobs::TimePoint;
using std::chrono::milliseconds;
using std::chrono::seconds;
using velmo::testing::CountOf;

// The views take the current time as an argument, so this fixed instant makes ages and durations
// come out the same on every run.
const TimePoint kNow = TimePoint{} + seconds(1'800'000'000);

// Builds a job that started 30 s before kNow. One that is not processing also ended 5 s before it,
// so it reads as 25.0s long and "5s ago" in the history table.
IngestionJob job(std::string id, std::string status, std::string name = "a.md") {
  IngestionJob j;
  j.ID = std::move(id);
  j.Type = "file";
  j.Status = std::move(status);
  j.FileName = std::move(name);
  j.StartTime = kNow - seconds(30);
  // A running job keeps its EndTime unset, and the missing end is what makes its duration print as
  // "-".
  if (j.Status != "processing") j.EndTime = kNow - seconds(5);
  return j;
}

// Each case checks both headings for presence and absence, so a job landing in the wrong section
// fails as surely as one that is lost.
TEST(ActiveJobsList, RunningAndJustFinishedJobsInTheirSections) {
  struct Case {
    const char* name;
    std::vector<IngestionJob> jobs;
    bool active;
    bool finished;
    size_t cards;
  } cases[] = {
      {"none", {}, false, false, 0},
      {"only running", {job("r1", "processing"), job("r2", "processing")}, true, false, 2},
      {"only finished", {job("c", "completed"), job("f", "failed")}, false, true, 2},
      {"both", {job("r", "processing"), job("c", "completed")}, true, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Html w;
    ActiveJobsList(w, c.jobs, kNow);
    const auto& html = w.str();
    EXPECT_EQ(html.find(">Active Jobs</h2>") != std::string::npos, c.active);
    EXPECT_EQ(html.find(">Recently Completed</h2>") != std::string::npos, c.finished);
    // One card is drawn per job whichever section holds it: "both" has one running and one
    // completed job, hence 2.
    EXPECT_EQ(CountOf(html, R"(<div class="progress-container")"), c.cards);
    // With no jobs the list must be truly empty, without even a blank, because the upload reply
    // puts this same output into the page's container.
    if (c.jobs.empty()) EXPECT_EQ(html, "");
  }
  // Only running jobs: the running section and the blank after it, nothing more.
  Html w;
  ActiveJobsList(w, {job("r", "processing")}, kNow);
  EXPECT_TRUE(w.str().ends_with("</div></section> "));
}

TEST(IngestHistory, RowsAndTheBatchModal) {
  Html empty;
  // An empty history draws nothing at all, not a table with headings and no rows.
  IngestHistory(empty, {}, kNow);
  EXPECT_EQ(empty.str(), "");

  auto batch = job("b", "completed", "3 files");
  batch.Type = "batch";
  // The markup in the second name matters: the list goes into a JavaScript call inside an
  // attribute, and base64 keeps quotes and angle brackets out of it.
  batch.FileNames = {"a.md", "b <x>.md", "c.md"};
  auto failedFolder = job("d", "failed", "docs");
  failedFolder.Type = "directory";
  Html w;
  IngestHistory(w, {batch, failedFolder, job("f", "completed", "<i>.md")}, kNow);
  const auto& html = w.str();
  // One row per job, and each row has one status: two OK and one FAIL make up the three.
  EXPECT_EQ(CountOf(html, "<tr><td>"), 3u);
  EXPECT_EQ(CountOf(html, "history-status-ok\">OK</span>"), 2u);
  EXPECT_EQ(CountOf(html, "history-status-err\">FAIL</span>"), 1u);
  EXPECT_NE(html.find("&lt;i&gt;.md"), std::string::npos);
  // A batch's name opens the modal. The expected call is built with batchFilesB64 itself, so this
  // checks the wiring, while the encoding has its own test below.
  EXPECT_NE(html.find("@click=\"openBatchModal('" + batchFilesB64(batch.FileNames) +
                      "', '3 files')\">3 files"),
            std::string::npos);
  EXPECT_NE(html.find("batchModalTitle + ' in batch'"), std::string::npos);
  // The times set by job() give these cells: 30 - 5 = 25.0 s of work, ended 5 s before kNow.
  EXPECT_NE(html.find("<td>25.0s</td><td>5s ago</td>"), std::string::npos);
}

TEST(IngestHistory, PartlyFailedJobsArePartialWithTheirCounts) {
  auto partial = job("p", "completed", "312 files");
  // The job's status is "completed", so only the failed count can turn the row into PARTIAL. The
  // total shown is the sum of the counts: 265 + 0 + 47 = 312.
  partial.Counts = jobs::FileCounts{.Ingested = 265, .Failed = 47};
  auto skippedOnly = job("s", "completed", "docs");
  // Skipped files alone do not make a job partial: 1 ingested, 4 skipped and 0 failed still reads
  // OK.
  skippedOnly.Counts = jobs::FileCounts{.Ingested = 1, .Skipped = 4};
  auto allFailed = job("f", "failed", "2 files");
  // A job whose own status is "failed" stays FAIL; its failed count does not soften it to PARTIAL.
  allFailed.Counts = jobs::FileCounts{.Failed = 2};
  Html w;
  IngestHistory(w, {partial, skippedOnly, allFailed}, kNow);
  const auto& html = w.str();
  EXPECT_EQ(CountOf(html, "history-status-partial"), 1u);
  EXPECT_NE(
      html.find(
          R"(<span class="history-status history-status-partial" title="Processed 312 files: 265 ingested, 0 skipped, 47 failed">PARTIAL</span> <span class="history-counts">47 of 312 failed</span>)"),
      std::string::npos);
  EXPECT_EQ(CountOf(html, "history-status-ok\">OK</span>"), 1u);
  EXPECT_EQ(CountOf(html, "history-status-err\">FAIL</span>"), 1u);
}

TEST(IngestPage, FormatsFromTheBackendInThePickerHintAndHelp) {
  IngestPageData d;
  d.AcceptList = ".md,.py";
  // The angle brackets show whether the help text is escaped wherever it is printed.
  d.FormatsHelp = "Documents: .md. Code: .py. <Up to 5 MB per file.>";
  Html w;
  Ingest(w, d);
  const auto& html = w.str();
  EXPECT_NE(html.find(R"(accept=".md,.py")"), std::string::npos);
  // The text appears twice, in the picker's hint and in the help, and both copies must be escaped.
  EXPECT_EQ(CountOf(html, "Documents: .md. Code: .py. &lt;Up to 5 MB per file.&gt;"), 2u);
  EXPECT_EQ(html.find("<Up to"), std::string::npos);
  EXPECT_EQ(html.find("20+ more languages"), std::string::npos);
}

TEST(IngestPage, HelpStatesTheBackendsFileSizeLimit) {
  // A limit of 5 is named in the help with its setting, while 0 means there is no figure to state,
  // so the general advice about large files stands instead.
  for (auto [mb, says] : {std::pair<int64_t, std::string>{
                              5, "Files above 5 MB (INGEST_MAX_FILE_SIZE_MB) are refused"},
                          {0, "<p>Very large files may take several minutes"}}) {
    IngestPageData d;
    d.MaxFileSizeMB = mb;
    Html w;
    Ingest(w, d);
    EXPECT_NE(w.str().find(says), std::string::npos) << mb;
    EXPECT_EQ(w.str().find("no hard file size limits"), std::string::npos);
  }
}

TEST(IngestHistory, BatchFileListsAsBase64Json) {
  EXPECT_EQ(batchFilesB64({}), "W10=");                              // []
  EXPECT_EQ(batchFilesB64({"a.md"}), "WyJhLm1kIl0=");                // ["a.md"]
  EXPECT_EQ(batchFilesB64({"\xC3\xA9.md"}), "WyLDqS5tZCJd");         // ["é.md"]
  // The lone 0xFF byte becomes U+FFFD, which is three bytes in UTF-8, so one bad name cannot spoil
  // the whole list.
  EXPECT_EQ(batchFilesB64({"bad\xFF.md"}), "WyJiYWTvv70ubWQiXQ==");  // invalid UTF-8 replaced
}

TEST(IngestHistory, DurationsAndAges) {
  // Below 1000 ms the duration is in whole milliseconds, and from 1000 ms on in seconds with one
  // decimal: 12'340 ms gives 12.3s.
  struct Duration {
    milliseconds took;
    const char* text;
  } durations[] = {{milliseconds(0), "0ms"},
                   {milliseconds(999), "999ms"},
                   {milliseconds(1000), "1.0s"},
                   {milliseconds(12'340), "12.3s"}};
  for (const auto& d : durations) {
    auto j = job("x", "completed");
    j.StartTime = kNow;
    j.EndTime = kNow + d.took;
    EXPECT_EQ(formatHistoryDuration(j), d.text);
  }
  auto ended = job("x", "completed");
  ended.StartTime = kNow;
  // 999.9 ms is cut down, not rounded. Rounding would print "1000ms", a value the millisecond form
  // should not reach.
  ended.EndTime = kNow + std::chrono::microseconds(999'900);
  EXPECT_EQ(formatHistoryDuration(ended), "999ms");
  EXPECT_EQ(formatHistoryDuration(job("r", "processing")), "-");

  // Seconds are rounded (59.4 gives 59) but the unit is picked before rounding, so 59.5 s reads
  // "60s ago" and not "1m ago". Minutes and hours are cut down: 90 s is 1m, and 2 h 59 min is 2h.
  // Hours are the largest unit, so three days read 72h.
  struct Age {
    milliseconds ago;
    const char* text;
  } ages[] = {{milliseconds(0), "0s ago"},
              {milliseconds(59'400), "59s ago"},
              {milliseconds(59'500), "60s ago"},
              {milliseconds(90'000), "1m ago"},
              {milliseconds(3'599'000), "59m ago"},
              {milliseconds((2 * 3600 + 59 * 60) * 1000), "2h ago"},
              {milliseconds(3 * 86'400'000LL), "72h ago"}};
  for (const auto& a : ages) EXPECT_EQ(formatTimeAgo(kNow - a.ago, kNow), a.text) << a.text;
  EXPECT_EQ(formatTimeAgo(std::nullopt, kNow), "-");
}

TEST(IngestReplies, UploadNoticeNotesAndOutOfBandList) {
  // The members are, in order, the started names, the error lines and the jobs for the refreshed
  // list.
  UploadReplyData one{{"<b>e&.md"}, {}, {job("r", "processing", "<b>e&.md")}};
  Html w;
  UploadReply(w, one);
  const auto& html = w.str();
  EXPECT_NE(
      html.find("Ingestion started for &lt;b&gt;e&amp;.md — see Active Jobs above for progress."),
      std::string::npos);
  EXPECT_EQ(html.find("<b>e"), std::string::npos);
  // The reply carries a second fragment that htmx swaps into the element with this id, so the job
  // list is refreshed along with the notice.
  EXPECT_NE(html.find(R"(<div id="active-jobs-container" hx-swap-oob="innerHTML"><section)"),
            std::string::npos);

  // From two files on, the notice gives their number instead of a name, and a file that could not
  // be written is reported beside those that started.
  UploadReplyData some{{"a.md", "b.md"}, {"c<x>.md: write error"}, {}};
  Html w2;
  UploadReply(w2, some);
  EXPECT_NE(w2.str().find("Ingestion started for 2 files"), std::string::npos);
  EXPECT_NE(w2.str().find("c&lt;x&gt;.md: write error</div>"), std::string::npos);
  // With no jobs the container is still sent, empty, so that cards already on the page are
  // cleared.
  EXPECT_TRUE(
      w2.str().ends_with(R"(<div id="active-jobs-container" hx-swap-oob="innerHTML"></div>)"));

  Html w3;
  DirectoryIngestStarted(w3, "docs/<x>", 7, "job-1-2");
  EXPECT_NE(w3.str().find("Processing directory: docs/&lt;x&gt; (7 files)"), std::string::npos);
  // The notice holds only an empty element that fetches the job's progress after 2 s and is
  // replaced by the answer, which then carries its own polling.
  EXPECT_NE(
      w3.str().find(
          R"(<div hx-get="/ui/progress/job-1-2" hx-trigger="every 2s" hx-swap="outerHTML"></div>)"),
      std::string::npos);
}

}  // namespace
}  // namespace velmo::webui::views
