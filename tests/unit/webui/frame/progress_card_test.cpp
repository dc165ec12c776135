// The job progress card: polling only while the job runs, stages, failure box and retry,
// completion note, and the text helpers it shows.
#include <gtest/gtest.h>

#include <string>

#include "support/text.h"
#include "webui/frame/progress_card_view.h"

namespace velmo::webui::views {
namespace {

using jobs::IngestionJob;
using jobs::TimePoint;
using std::chrono::milliseconds;
using std::chrono::seconds;
using velmo::testing::Contains;

// Fills in job records by hand, renders them as progress cards and searches the HTML for exact
// fragments; the last tests call the text helpers directly. job() supplies a baseline that each
// test then alters, and render() draws it at a fixed moment five seconds after this start time.
// Because the fragments are compared as literal text, a changed class name, attribute order or
// escape in the view shows up here.
const TimePoint kStart = TimePoint{} + seconds(1'800'000'000);

// Error, EndTime and Counts keep their defaults, so a test that needs them must set them itself.
// Progress is 40 whatever the status, which lets a test tell a card that shows real progress from
// one that shows the end. The fixed ID appears inside the expected htmx addresses and element ids,
// so changing it breaks those literals.
IngestionJob job(std::string type, std::string status, std::string stage = "preparing") {
  IngestionJob j;
  j.ID = "job-1800000000-7";
  j.Type = std::move(type);
  j.Status = std::move(status);
  j.Stage = std::move(stage);
  j.FileName = "report.pdf";
  j.Message = "Extracting text content...";
  j.Progress = 40;
  j.TotalFiles = 1;
  j.StartTime = kStart;
  return j;
}

// Passing the time in keeps the result independent of the machine's clock. No ranking is passed,
// so the card uses the default one.
std::string render(const IngestionJob& j) {
  Html w;
  ProgressBar(w, j, kStart + seconds(5));
  return std::move(w).str();
}

TEST(ProgressCard, PollsOnlyWhileProcessing) {
  // The card asks for itself and replaces its whole element with the answer. Polling therefore
  // ends as soon as an answer comes back without these attributes, with no script to stop it.
  const std::string polling =
      R"(hx-get="/ui/progress/job-1800000000-7" hx-trigger="every 2s" hx-swap="outerHTML")";
  struct Case {
    const char* status;
    // Also decides whether the shimmer is expected and whether the bar stands at 40 or 100.
    bool polls;
    const char* fill;
    const char* icon;
  } cases[] = {
      {"processing", true, "progress-fill progress-fill-processing", "icon-spin"},
      {"completed", false, "progress-fill progress-fill-completed", "<polyline points=\"8 12"},
      {"failed", false, "progress-fill progress-fill-failed", "<line x1=\"15\" y1=\"9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto html = render(job("file", c.status, "extracting"));
    EXPECT_TRUE(html.starts_with(R"(<div class="progress-container")"));
    EXPECT_EQ(Contains(html, polling), c.polls);
    EXPECT_EQ(Contains(html, "progress-shimmer"), c.polls);
    // A running job shows its progress; a finished one (a failure at 40 % too) its end.
    const std::string width = c.polls ? "40" : "100";
    EXPECT_TRUE(
        Contains(html, std::string("class=\"") + c.fill + "\" style=\"width: " + width + "%\""));
    EXPECT_TRUE(Contains(html, c.icon));
    EXPECT_TRUE(Contains(html, ">" + width + "%</span>"));
  }
  // A status outside the three looks like a running job but neither polls nor shows an icon.
  const auto odd = render(job("file", "paused"));
  EXPECT_FALSE(Contains(odd, "hx-get"));
  EXPECT_TRUE(Contains(odd, "status-message status-message-processing"));
  EXPECT_FALSE(Contains(odd, "<svg class=\"icon-spin\""));
}

// A restore whose backend stopped is failed, but its next start still decides how it ended:
// its card keeps asking for a while, showing the failure meanwhile.
TEST(ProgressCard, ARestoreAwaitingItsNextStartKeepsPolling) {
  // Text after the known prefix shows that the cause is recognised even when details of the stop
  // follow it.
  const std::string interrupted = std::string(jobs::kRestoreInterrupted) + " (signal: killed)";
  struct Case {
    const char* name;
    std::string type, error;
    // How long before the moment of rendering the job ended, which is the age the card measures
    // against the wait.
    std::chrono::seconds failedBefore;
    bool polls;
  } cases[] = {
      {"interrupted restore", "restore", interrupted, seconds(5), true},
      {"past the wait", "restore", interrupted, jobs::kRestoreOutcomeWait + seconds(5), false},
      {"other restore failure", "restore", "Restore failed: bad key", seconds(5), false},
      {"a backup", "backup", interrupted, seconds(5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = job(c.type, "failed", "failed");
    j.Error = c.error;
    // render() draws at start plus 5 s, so a value of 5 s puts the end exactly at the start time.
    // The second row ends 5 s further back than the wait allows, so its card has stopped asking.
    // That end lies before the job's start, which does not matter to this check.
    j.EndTime = kStart + seconds(5) - c.failedBefore;
    const auto html = render(j);
    EXPECT_EQ(Contains(html, R"(hx-get="/ui/progress/job-1800000000-7")"), c.polls);
    EXPECT_TRUE(Contains(html, "progress-fill progress-fill-failed"));
    // Polling and shimmer part ways here: a waiting restore polls like a running job but must
    // still look failed.
    EXPECT_FALSE(Contains(html, "progress-shimmer"));
  }
}

TEST(ProgressCard, StagesByCurrentStage) {
  const std::string done = "progress-stage progress-stage-completed";
  const std::string active = "progress-stage progress-stage-active";
  const std::string pending = "progress-stage progress-stage-pending";
  // The order matters, since each expected list below is matched to these steps by index.
  const char* steps[] = {"preparing", "extracting", "chunking", "embedding", "storing", "complete"};
  struct Case {
    const char* current;
    std::vector<std::string> want;
    // Counts the joins drawn as done. With "embedding" current, at index 3, the joins after steps
    // 0, 1 and 2 are done, which gives 3; "complete" gives all 5.
    int doneConnectors;
  } cases[] = {
      {"embedding", {done, done, done, active, pending, pending}, 3},
      {"complete", {done, done, done, done, done, done}, 5},
      {"failed", {pending, pending, pending, pending, pending, pending}, 0},
      {"", {pending, pending, pending, pending, pending, pending}, 0},
      {"weird", {pending, pending, pending, pending, pending, pending}, 0},
  };
  // The final stage counts as done and not active once reached, while an empty, failed or unknown
  // stage leaves every step pending instead of guessing a position.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    int connectors = 0;
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(stageStepClass(steps[i], c.current), c.want[i]) << steps[i];
      // Six steps have five joins between them, so the last step is not asked for one.
      if (i < 5 && stageConnectorClass(steps[i], c.current) ==
                       "progress-stage-connector progress-stage-connector-done") {
        ++connectors;
      }
    }
    EXPECT_EQ(connectors, c.doneConnectors);
  }

  // "complete" while still processing: all done, yet the card still spins and shimmers.
  const auto html = render(job("batch", "processing", "complete"));
  EXPECT_FALSE(Contains(html, "progress-stage-active"));
  EXPECT_TRUE(Contains(html, "progress-shimmer"));
  EXPECT_TRUE(Contains(html, "icon-spin"));
  // The last stage is stored as "complete" but labelled differently on the card.
  EXPECT_TRUE(Contains(html, R"(<span class="progress-stage-label">Done</span>)"));

  for (const char* type : {"directory", "backup", "restore"}) {
    SCOPED_TRACE(type);
    // The stage is a valid one, so the missing stage row is due to the job type alone.
    const auto other = render(job(type, "processing", "extracting"));
    EXPECT_FALSE(Contains(other, "progress-stages"));
  }
  EXPECT_TRUE(Contains(render(job("backup", "processing")),
                       R"(<span class="job-type-badge job-type-backup">Backup</span>)"));
  EXPECT_TRUE(Contains(render(job("directory", "processing")),
                       R"(<span class="job-type-badge job-type-directory">Directory</span>)"));
}

TEST(ProgressCard, FailureBoxAndRetryOnlyWithAnError) {
  auto failed = job("file", "failed", "failed");
  failed.Message = "Ingestion failed";
  // The failed status alone is not enough: without error text there is neither a box nor a button.
  failed.Error = "";
  auto html = render(failed);
  EXPECT_FALSE(Contains(html, "progress-error"));
  EXPECT_FALSE(Contains(html, "retry-button"));

  // The quotes and the tag exercise escaping, while the opening words select the category and its
  // suggestion.
  failed.Error = "Unsupported file type '.png': <img>.png";
  failed.OriginalFilePath = "/srv/velmo/data/temp/upload-1.png";  // an upload can be retried
  html = render(failed);
  EXPECT_TRUE(Contains(
      html,
      R"(<span class="error-category-label">Unsupported Format</span> <span>Unsupported file type &#39;.png&#39;: &lt;img&gt;.png</span> <span class="error-suggestion">Try a supported format (PDF, DOCX, MD, TXT)</span>)"));
  // The job id travels as JSON inside an attribute, so its quotes are written as &#34;. The
  // browser turns them back, and htmx reads {"job_id":"job-1800000000-7"}. The answer replaces the
  // whole card, which is why the target is the closest container.
  EXPECT_TRUE(Contains(
      html,
      R"(class="retry-button" hx-post="/ui/ingest/retry" hx-vals="{&#34;job_id&#34;:&#34;job-1800000000-7&#34;}" hx-target="closest .progress-container" hx-swap="outerHTML")"));
  EXPECT_TRUE(Contains(html, "</svg> Retry</button>"));
  EXPECT_FALSE(Contains(html, "progress-completion"));
}

TEST(ProgressCard, RetryOnlyForJobsThatCanBeRetried) {
  // Only an upload keeps its file; a folder, batch, MCP, backup or restore job has nothing to
  // resubmit, so its card offers no button that can only fail again.
  struct Case {
    const char* type;
    // Type and path both count: a file job without a path gets no button, and neither does a
    // restore that has one.
    const char* originalPath;
    bool retry;
  } cases[] = {
      {"file", "/data/temp/upload-1.md", true},
      {"file", "", false},
      {"batch", "", false},
      {"directory", "", false},
      {"backup", "", false},
      {"restore", "/backups/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto failed = job(c.type, "failed", "failed");
    failed.Error = "boom";
    failed.OriginalFilePath = c.originalPath;
    const auto html = render(failed);
    EXPECT_TRUE(Contains(html, "progress-error"));
    EXPECT_EQ(Contains(html, "retry-button"), c.retry);
    // Looking for the address as well as the class catches a retry action left behind under
    // another look.
    EXPECT_EQ(Contains(html, "/ui/ingest/retry"), c.retry);
  }
}

TEST(ProgressCard, BackupsAndRestoresInTheirOwnWords) {
  struct Case {
    const char* type;
    const char* badge;
    const char* complete;
    const char* failed;
  } cases[] = {
      {"backup", R"(<span class="job-type-badge job-type-backup">Backup</span>)", "Backup Complete",
       "Backup Failed"},
      {"restore", R"(<span class="job-type-badge job-type-restore">Restore</span>)",
       "Restore Complete", "Restore Failed"},
      {"file", R"(<span class="job-type-badge job-type-file">File</span>)", "Ingestion Complete",
       "Ingestion Failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto done = job(c.type, "completed", "complete");
    const auto html = render(done);
    EXPECT_TRUE(Contains(html, c.badge));
    const bool ingestion = std::string(c.type) == "file";
    // Only ingested files can be searched for, so the link must not appear on a finished backup or
    // restore.
    EXPECT_EQ(Contains(html, "/ui/search"), ingestion);
    EXPECT_EQ(Contains(html, "Successfully processed"), ingestion);
    // Fails only when a backup or restore card draws the stage row; for the file row the condition
    // holds either way.
    EXPECT_FALSE(Contains(html, "progress-stages") && !ingestion);
    EXPECT_EQ(JobOutcomeTitle(done), c.complete);
    auto failed = job(c.type, "failed", "failed");
    EXPECT_EQ(JobOutcomeTitle(failed), c.failed);
  }
  EXPECT_EQ(CompletionText(job("backup", "completed")), "Backup complete");
  EXPECT_EQ(CompletionText(job("restore", "completed")), "Restore complete");
}

TEST(ProgressCard, CompletedWithFailuresHasItsOwnLookAndListsTheFailedFiles) {
  auto batch = job("batch", "completed", "complete");
  batch.Progress = 100;
  batch.TotalFiles = 312;
  batch.Message = "Processed 312 files: 260 ingested, 5 skipped, 47 failed";
  // The values are ingested, skipped, failed, the list of failed files, and how many failures are
  // not listed. 260 + 5 + 47 makes the total of 312, and 47 failures less the 2 listed below leave
  // 45.
  jobs::FileCounts counts{260, 5, 47, {}, 45};
  counts.FailedFiles = {{"a<b>.py", "cannot read a<b>.py: bad bytes"}, {"c.h", ""}};
  batch.Counts = counts;
  const auto html = render(batch);
  EXPECT_TRUE(
      Contains(html, R"(<span class="job-outcome-badge job-outcome-partial">Partial</span>)"));
  EXPECT_TRUE(Contains(html, R"(class="progress-fill progress-fill-partial" style="width: 100%")"));
  EXPECT_TRUE(Contains(html, "status-icon status-icon-warning"));
  // The counts are said once, in the completion note; the status line names the outcome.
  EXPECT_TRUE(Contains(
      html,
      R"(<span class="status-message status-message-warning">Completed with failures</span>)"));
  EXPECT_TRUE(Contains(html, "progress-percentage progress-percentage-warning"));
  EXPECT_FALSE(Contains(html, "Successfully"));
  EXPECT_TRUE(Contains(
      html,
      R"(<span class="completion-text completion-text-partial">Processed 312 files: 260 ingested, 5 skipped, 47 failed</span>)"));
  // Folded by default (no open attribute), its items fetched when it is first opened: one line
  // per file, escaped, the rest counted.
  EXPECT_TRUE(Contains(
      html,
      R"(<details id="failed-files-job-1800000000-7" hx-preserve="true" class="failed-files-panel" hx-get="/ui/ingest/jobs/job-1800000000-7/failed" hx-trigger="toggle once" hx-target="find .failed-file-items" hx-swap="innerHTML"><summary)"));
  // The heading takes the full count of failures and not the length of the list, which is 2 here.
  EXPECT_TRUE(Contains(html, "47 files failed</summary>"));
  // Only the count is in the card, so its size does not grow with the list.
  EXPECT_FALSE(Contains(html, "failed-file-name"));
  Html items;
  FailedFileItems(items, batch);
  EXPECT_TRUE(Contains(
      items.str(),
      R"(<li class="failed-file-item"><span class="failed-file-name">a&lt;b&gt;.py</span><span class="failed-file-reason">cannot read a&lt;b&gt;.py: bad bytes</span></li>)"));
  EXPECT_TRUE(Contains(items.str(), R"(<span class="failed-file-reason">no reason given</span>)"));
  EXPECT_TRUE(items.str().ends_with("and 45 more not listed</li>"));
  // A final notice, shown once, lists them in place.
  Html notice;
  FailedFilesList(notice, batch);
  // The notice must contain exactly the markup that FailedFileItems wrote, so the two ways of
  // showing the list cannot drift apart.
  EXPECT_TRUE(Contains(notice.str(), items.str()));
  // With no htmx attributes the notice does not depend on a later request for its items.
  EXPECT_FALSE(Contains(notice.str(), "hx-"));
  EXPECT_EQ(JobOutcomeTitle(batch), "Ingestion Completed with Failures");

  // Skipped files only: completed in the success look, but not "Successfully processed".
  auto skipped = job("directory", "completed", "complete");
  // The failed count is left at zero. The job still has a TotalFiles of 1, so the 5 in the note
  // below can only come from adding 2 and 3.
  skipped.Counts = jobs::FileCounts{.Ingested = 2, .Skipped = 3};
  const auto calm = render(skipped);
  EXPECT_TRUE(Contains(calm, "progress-fill progress-fill-completed"));
  EXPECT_FALSE(Contains(calm, "job-outcome-partial"));
  EXPECT_FALSE(Contains(calm, "failed-files-panel"));
  EXPECT_TRUE(Contains(calm, ">Processed 5 files: 2 ingested, 3 skipped, 0 failed</span>"));

  // A job where every file failed stays failed, and still lists why.
  auto allFailed = job("batch", "failed", "failed");
  allFailed.Error = "All 1 files failed: x.bin";
  // One failure also tests the singular wording of the heading.
  allFailed.Counts = jobs::FileCounts{.Failed = 1, .FailedFiles = {{"x.bin", "binary"}}};
  const auto red = render(allFailed);
  EXPECT_TRUE(Contains(red, "progress-fill progress-fill-failed"));
  EXPECT_TRUE(Contains(red, "1 file failed</summary>"));
  // The failed status outranks the counts: failed files give the partial look only to a job that
  // completed.
  EXPECT_FALSE(Contains(red, "job-outcome-partial"));
}

TEST(ProgressCard, CompletionNoteCountsFiles) {
  // No counts are set here, so the note falls back on its general wording, and a single file is
  // not given a number.
  auto single = job("file", "completed", "complete");
  EXPECT_TRUE(Contains(
      render(single),
      R"(<span class="completion-text">Successfully processed file</span> <a class="completion-link" href="/ui/search">)"));
  auto batch = job("batch", "completed", "complete");
  // Without counts, the number in the note is taken from this field.
  batch.TotalFiles = 5;
  EXPECT_TRUE(Contains(render(batch), "Successfully processed 5 files</span>"));
}

// The index stage is named as the backend does it: embeddings only for a vector store. Names on
// the card show their controls escaped.
TEST(ProgressCard, TheIndexStageInTheBackendsWordsAndNamesShownEscaped) {
  struct Case {
    const char* name;
    BackendRanking ranking;
    const char* label;
  };
  // The last row stands for a backend that has given no ranking; it gets the keyword wording, so
  // the card does not claim embeddings it cannot confirm.
  const Case cases[] = {
      {"vector store", rankingFrom("all-MiniLM-L6-v2", 384), "Embed"},
      {"keyword index", rankingFrom("SQLite FTS5 BM25", 0), "Index"},
      {"not said", {}, "Index"},
  };
  auto file = job("file", "processing", "embedding");
  // The character U+202E makes the text after it display right to left, so this name would look
  // like "invoicedm.jpg" and hide its real extension.
  file.FileName = "invoice\u202egpj.md";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Html w;
    // Called directly because render() cannot pass a ranking. The current time is harmless here,
    // since nothing below depends on the duration.
    ProgressBar(w, file, jobs::Clock::now(), c.ranking);
    const std::string html = w.str();
    EXPECT_TRUE(Contains(
        html, std::string(R"(<span class="progress-stage-label">)") + c.label + "</span>"));
    // Searches the whole card for the capitalised word, so a keyword index must not mention it
    // anywhere. The lowercase stage name "embedding" does not match.
    EXPECT_EQ(Contains(html, "Embed"), std::string(c.label) == "Embed");
    // In a raw string the escape stays as six ordinary characters, which is the visible form the
    // card should show. The next check uses a normal literal, where the same spelling is the
    // control character itself.
    EXPECT_TRUE(Contains(html, R"(title="invoice\u202egpj.md">invoice\u202egpj.md</span>)"));
    EXPECT_FALSE(Contains(html, "\u202e"));
  }
}

TEST(ProgressCard, BatchListAndEscapedTexts) {
  auto batch = job("batch", "processing", "chunking");
  batch.FileName = "2 files";
  batch.FileNames = {"a<b>.md", "c&d.txt"};
  auto html = render(batch);
  // While the job runs, the card is replaced every two seconds. hx-preserve keeps the element with
  // this id through each swap, so a list the user has opened stays open and is not fetched again;
  // the id therefore has to be the same in every render.
  EXPECT_TRUE(Contains(
      html,
      R"(<details id="batch-files-job-1800000000-7" hx-preserve="true" class="batch-file-panel" hx-get="/ui/ingest/jobs/job-1800000000-7/files" hx-trigger="toggle once" hx-target="find .batch-file-items" hx-swap="innerHTML">)"));
  EXPECT_TRUE(Contains(html, "2 files in batch</summary>"));
  EXPECT_FALSE(Contains(html, "a&lt;b&gt;.md"));
  Html items;
  // Draws the names on their own, which is where their escaping has to be checked, as the card
  // holds none of them.
  BatchFileItems(items, batch);
  EXPECT_TRUE(Contains(items.str(), "a&lt;b&gt;.md</li>"));
  EXPECT_TRUE(Contains(items.str(), "c&amp;d.txt</li>"));

  // However many files a batch has, its card stays the same small size.
  for (int i = 0; i < 1100; ++i)
    batch.FileNames.push_back("notes/file-" + std::to_string(i) + ".md");
  batch.Status = "completed";
  // 950 + 152 is 1102, matching the two names set first plus the 1100 added.
  batch.Counts = jobs::FileCounts{.Ingested = 950, .Failed = 152};
  for (int i = 0; i < 152; ++i) {
    batch.Counts->FailedFiles.push_back(
        {"bad-" + std::to_string(i) + ".py", std::string(200, 'r')});
  }
  // The failure reasons alone come to 152 times 200, or 30400 bytes, so the limit cannot be met if
  // the card includes either list.
  EXPECT_LT(render(batch).size(), 6000u);

  // A batch of one gets no list panel, although its counts from above are still set.
  batch.FileNames = {"only.md"};
  EXPECT_FALSE(Contains(render(batch), "batch-file-panel"));

  auto hostile = job("file", "processing");
  // The leading quote and bracket would close the title attribute and open a script element if the
  // name were written unescaped.
  hostile.FileName = R"("><script>x</script>.md)";
  hostile.Message = "<b>step</b>";
  html = render(hostile);
  EXPECT_FALSE(Contains(html, "<script>"));
  EXPECT_FALSE(Contains(html, "<b>step"));
  // Checks the attribute separately, since a quote matters there even when angle brackets are
  // escaped.
  EXPECT_TRUE(Contains(html, R"(title="&#34;&gt;&lt;script&gt;x&lt;/script&gt;.md")"));
}

TEST(ProgressCardText, FileNamesAreCutAtCharacterBoundaries) {
  const std::string fifty(50, 'a');
  // Fifty bytes is the longest name left whole.
  EXPECT_EQ(truncateFileName(fifty), fifty);
  const std::string fiftyOne = std::string(30, 'h') + std::string(6, 'm') + std::string(15, 't');
  // The first 30 and last 15 bytes stay and the 6 between them go, giving 30 + 3 + 15 = 48.
  EXPECT_EQ(truncateFileName(fiftyOne), std::string(30, 'h') + "..." + std::string(15, 't'));
  EXPECT_EQ(truncateFileName(fiftyOne).size(), 48u);

  // "é" (two bytes) straddles both cuts: it is left out rather than split.
  const std::string wide =
      std::string(29, 'h') + "\xC3\xA9" + std::string(20, 'm') + "\xC3\xA9" + std::string(14, 't');
  // The name has 67 bytes. The cut after byte 30 and the one before the last 15 each fall inside a
  // two-byte letter, so the head shrinks to 29 and the tail to 14.
  EXPECT_EQ(truncateFileName(wide), std::string(29, 'h') + "..." + std::string(14, 't'));
}

// Seconds are rounded before the unit is chosen by elapsed time, so 59.6 s reads "60s" and not "1m
// 0s". From one hour on the seconds are dropped: 3 h 25 min 40 s reads "3h 25m".
TEST(ProgressCardText, DurationsOfRunningAndEndedJobs) {
  struct Case {
    milliseconds elapsed;
    const char* text;
  } cases[] = {
      {milliseconds(12'400), "12s"},
      {milliseconds(59'600), "60s"},
      {milliseconds(61'000), "1m 1s"},
      {milliseconds(125'000), "2m 5s"},
      {milliseconds(3'600'000), "1h 0m"},
      {milliseconds((3 * 3600 + 25 * 60 + 40) * 1000), "3h 25m"},
  };
  for (const auto& c : cases) {
    auto ended = job("file", "completed");
    ended.EndTime = kStart + c.elapsed;
    // The distant current time must have no effect, because an ended job is measured up to its
    // EndTime.
    EXPECT_EQ(formatJobDuration(ended, kStart + seconds(99'999)), c.text) << c.text;
    auto running = job("file", "processing");
    // A running job has no end yet, so the same span is given through the current time instead.
    EXPECT_EQ(formatJobDuration(running, kStart + c.elapsed), c.text) << c.text;
  }
}

// Matching ignores case and the order of the rows decides: "bad FORMAT and a timeout" fits two
// rows and takes the format one. The match is on literal words, so "timed out" is not "timeout"
// and falls through to the general category, as does an empty error.
TEST(ProgressCardText, ErrorCategoriesFirstRowWins) {
  struct Case {
    const char* error;
    const char* label;
    const char* suggestion;
  } cases[] = {
      {"Unsupported file type", "Unsupported Format",
       "Try a supported format (PDF, DOCX, MD, TXT)"},
      {"bad FORMAT and a timeout", "Unsupported Format",
       "Try a supported format (PDF, DOCX, MD, TXT)"},
      {"File too large", "File Too Large", "Consider splitting the file into smaller parts"},
      {"request timeout", "Timeout", "Try a smaller file or check the Status page"},
      {"Connection refused", "Service Unavailable", "Check the Status page for service health"},
      {"service UNAVAILABLE", "Service Unavailable", "Check the Status page for service health"},
      {"Ingestion timed out", "Processing Error", "Check service logs for details"},
      // The cause wins over the step that met it, and over words that name other rows.
      {"Backup failed: [Errno 28] No space left on device: '/b/velmo.db' (size 63 KB)", "Disk Full",
       "Free space on the disk that holds the data or backup folder, then try again"},
      {"Backup failed: database or disk is full", "Disk Full",
       "Free space on the disk that holds the data or backup folder, then try again"},
      {"write failed: ENOSPC", "Disk Full",
       "Free space on the disk that holds the data or backup folder, then try again"},
      {"received initial metadata size exceeds limit", "Reply Too Large",
       "The backend's full error is in its log on the Status page"},
      {"", "Processing Error", "Check service logs for details"},
  };
  for (const auto& c : cases) {
    // Label and suggestion come from separate calls, so both are checked to confirm that they
    // settle on the same row for the same text.
    EXPECT_EQ(categorizeErrorLabel(c.error), c.label) << c.error;
    EXPECT_EQ(categorizeErrorSuggestion(c.error), c.suggestion) << c.error;
  }
}

}  // namespace
}  // namespace velmo::webui::views
