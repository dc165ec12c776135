// The progress route: a card while the job runs, a final notice once it has ended, the time-out
// of a job past its deadline, and the error boxes for bad or unknown ids.
#include <gtest/gtest.h>

#include "ingestion/job_state.h"
#include "support/text.h"
#include "webui/console_fixture.h"
#include "webui/ingest/progress_handlers.h"

namespace velmo::webui {
namespace {

using std::chrono::seconds;
using velmo::testing::Contains;

// Tests drive the progress routes through serve() and prepare the jobs straight in the tracker.
// Since that tracker belongs to the whole process, jobs outlive their test, and assertions go by
// job id and not by what the tracker holds in total.
class ProgressRoute : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    // The base SetUp must run first, as the routes are added to the console it prepares.
    addRoutes(addProgressRoutes);
  }
  jobs::JobTracker& tracker = ingestion::globalJobTracker();

  // The default, unset deadline is used here only for a job that is ended before its page is
  // fetched. A job that must still be running when polled is given a real one.
  std::string newJob(jobs::TimePoint deadline = {}) {
    return tracker.CreateJob("file", "notes.md", 1, deadline)->ID;
  }
};

TEST_F(ProgressRoute, BadOrUnknownIdsGetAnErrorBox) {
  for (const char* target : {"/ui/progress/", "/ui/progress/no-such-job"}) {
    SCOPED_TRACE(target);
    auto res = serve("GET", target);
    // Errors come with status 200 because htmx, by default, does not swap in the body of an error
    // response, and the box would never be seen.
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/html; charset=utf-8");
    // The target with nothing after the slash has no id at all, and the other has a well-formed id
    // that no job has.
    EXPECT_TRUE(Contains(res.body,
                         std::string(target).ends_with("/") ? "Invalid job ID" : "Job not found"));
  }
}

TEST_F(ProgressRoute, RunningJobGetsAPollingCard) {
  // The deadline lies ten minutes ahead because a poll of an overdue job ends it, and no card
  // would come back.
  auto id = newJob(jobs::Clock::now() + seconds(600));
  ASSERT_TRUE(tracker.UpdateProgress(id, 40, "Extracting text content..."));
  auto res = serve("GET", "/ui/progress/" + id);
  EXPECT_EQ(res.status, 200);
  // The card polls its own address, so each answer replaces the card and asks again for the same
  // id.
  EXPECT_TRUE(
      res.body.starts_with(R"(<div class="progress-container" hx-get="/ui/progress/)" + id));
  EXPECT_TRUE(Contains(res.body, "Extracting text content..."));
}

TEST_F(ProgressRoute, EndedJobsGetTheirFinalNotice) {
  // The stored job itself is needed here, not only its id, because its start is moved by hand
  // below.
  auto stored = tracker.CreateJob("file", "notes.md", 1, {});
  {
    // The job is shared with the tracker, so its fields are changed under its mutex. The block
    // releases it before CompleteJob is called on the same job.
    std::lock_guard lock(stored->Mu);
    // Moving the start back 65.4 s gives a known duration without waiting: it prints as 1m5s, with
    // a little room for the time the test itself takes.
    stored->StartTime -= std::chrono::milliseconds(65'400);
  }
  const auto done = stored->ID;
  ASSERT_TRUE(tracker.CompleteJob(done, "Successfully ingested notes.md"));
  auto res = serve("GET", "/ui/progress/" + done);
  EXPECT_TRUE(Contains(res.body, "Ingestion Complete"));
  EXPECT_TRUE(Contains(res.body, "Successfully ingested notes.md in 1m5s</p>"));
  // A final notice without hx-get is what stops the polling, since htmx has nothing left to
  // repeat.
  EXPECT_FALSE(Contains(res.body, "hx-get"));

  auto failed = newJob();
  // A failure with an empty message must still say something, so the notice falls back to "Unknown
  // error".
  ASSERT_TRUE(tracker.FailJob(failed, ""));
  res = serve("GET", "/ui/progress/" + failed);
  EXPECT_TRUE(Contains(res.body, "Ingestion Failed"));
  EXPECT_TRUE(Contains(res.body, "<strong>Error:</strong> Unknown error</p>"));
  EXPECT_FALSE(Contains(res.body, "hx-get"));
}

TEST_F(ProgressRoute, ACardsFoldedListsAreFetchedWhenOpened) {
  auto batch = tracker.CreateJob("batch", "2 files", 2, {})->ID;
  ASSERT_TRUE(tracker.SetFileNames(batch, {"a<1>.md", "b.py"}));
  // The counts add up to the job's two files, and the failed one is kept with its reason for the
  // second list.
  ASSERT_TRUE(tracker.SetCounts(
      batch, {.Ingested = 1, .Failed = 1, .FailedFiles = {{"b.py", "binary content"}}}));
  ASSERT_TRUE(tracker.CompleteJob(batch, "Processed 2 files: 1 ingested, 0 skipped, 1 failed"));
  // A job that is gone answers 200 with a message to show in place of the list. A list name the
  // route does not know, or none at all, is a plain 404.
  struct Case {
    std::string target;
    int status;
    std::vector<std::string> holds;
  } cases[] = {
      {"/ui/ingest/jobs/" + batch + "/files",
       200,
       {"a&lt;1&gt;.md</li>", "b.py</li>", R"(<li class="batch-file-item">)"}},
      {"/ui/ingest/jobs/" + batch + "/failed",
       200,
       {R"(<span class="failed-file-name">b.py</span><span class="failed-file-reason">binary content</span>)"}},
      {"/ui/ingest/jobs/gone-job/files", 200, {"This job is no longer known"}},
      {"/ui/ingest/jobs/" + batch + "/other", 404, {}},
      {"/ui/ingest/jobs/" + batch, 404, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = serve("GET", c.target);
    EXPECT_EQ(res.status, c.status);
    for (const auto& piece : c.holds) EXPECT_TRUE(Contains(res.body, piece)) << res.body;
  }
}

// The status page reloads its backup list on this event; only an ended backup raises it.
TEST_F(ProgressRoute, AnEndedBackupTellsThePageItsListChanged) {
  struct Case {
    const char* type;
    const char* end;  // "completed", "failed" or "" (still running)
    bool raised;
  } cases[] = {
      {"backup", "completed", true},   {"backup", "failed", true},   {"backup", "", false},
      {"restore", "completed", false}, {"file", "completed", false},
  };
  for (const auto& c : cases) {
    // The deadline keeps the still-running case from being timed out by the poll, which would end
    // the backup and raise the event.
    const auto id = tracker.CreateJob(c.type, "x", 1, jobs::Clock::now() + seconds(600))->ID;
    if (std::string_view(c.end) == "completed") ASSERT_TRUE(tracker.CompleteJob(id, "done"));
    if (std::string_view(c.end) == "failed") ASSERT_TRUE(tracker.FailJob(id, "disk full"));
    auto res = serve("GET", "/ui/progress/" + id);
    // The comparison works both ways: the header must carry exactly this event for an ended
    // backup, successful or failed, and must not for the other jobs.
    EXPECT_EQ(res.get_header_value("HX-Trigger") == R"({"backupsChanged": true})", c.raised)
        << c.type << " " << c.end;
    // The tracker is the process's one: leave no running backup for other tests to find.
    if (std::string_view(c.end).empty()) ASSERT_TRUE(tracker.CompleteJob(id, "done"));
  }
}

TEST_F(ProgressRoute, FinalNoticesInEachJobsOwnWords) {
  // The title depends on the job's type and outcome. The link to the search is offered only after
  // an ingestion that completed, even a partial one, since a backup or restore adds nothing to
  // look up.
  struct Case {
    const char* type;
    bool fail;
    bool partial;
    const char* title;
    const char* look;
    bool searchLink;
  } cases[] = {
      {"backup", false, false, "Backup Complete", "alert success", false},
      {"backup", true, false, "Backup Failed", "alert error", false},
      {"restore", false, false, "Restore Complete", "alert success", false},
      {"restore", true, false, "Restore Failed", "alert error", false},
      {"directory", false, true, "Ingestion Completed with Failures", "alert warning", true},
      {"batch", false, false, "Ingestion Complete", "alert success", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.fail ? " failed" : " ended"));
    const auto id = tracker.CreateJob(c.type, "x", 1, {})->ID;
    // A partial job is completed, not failed: its failed count alone turns the notice into a
    // warning. Here 295 + 2705 makes 3000 files, with one failed name kept as a sample.
    if (c.partial) {
      ASSERT_TRUE(tracker.SetCounts(
          id, {.Ingested = 295, .Failed = 2705, .FailedFiles = {{"a.bin", "binary content"}}}));
    }
    if (c.fail) {
      // The error text is what yields the "Disk Full" label, for backup and restore jobs alike.
      ASSERT_TRUE(tracker.FailJob(id, "Backup failed: [Errno 28] No space left on device"));
    } else {
      ASSERT_TRUE(tracker.CompleteJob(id, "done"));
    }
    const auto res = serve("GET", "/ui/progress/" + id);
    EXPECT_TRUE(Contains(res.body, std::string(">") + c.title + "</span>")) << res.body;
    EXPECT_TRUE(Contains(res.body, std::string("class=\"") + c.look + "\""));
    EXPECT_EQ(Contains(res.body, "Search Documents"), c.searchLink);
    // The word must be absent from the entire body of a backup or restore notice, not just from
    // its title.
    EXPECT_EQ(Contains(res.body, "Ingestion"), std::string(c.title).starts_with("Ingestion"));
    if (c.fail) {
      EXPECT_TRUE(Contains(res.body, R"(<span class="error-category-label">Disk Full</span>)"));
    }
    // The list of failed files is shown for the partial job and must be missing from the others.
    EXPECT_EQ(Contains(res.body, "<span class=\"failed-file-name\">a.bin</span>"), c.partial);
  }
}

TEST_F(ProgressRoute, AJobPastItsDeadlineIsTimedOut) {
  // The deadline is already past when the job is made, so the first poll finds it overdue and no
  // waiting is needed.
  auto id = newJob(jobs::Clock::now() - seconds(1));
  auto res = serve("GET", "/ui/progress/" + id);
  EXPECT_TRUE(Contains(res.body, "Ingestion Failed"));
  EXPECT_TRUE(Contains(res.body, ">Ingestion failed</p>"));
  EXPECT_TRUE(Contains(res.body, "<strong>Error:</strong> Ingestion timed out</p>"));
  // The time-out is stored in the tracker and not merely drawn: the request itself moved the job
  // to "failed".
  EXPECT_EQ(tracker.GetJob(id)->Status, "failed");
}

}  // namespace
}  // namespace velmo::webui
