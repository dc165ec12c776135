// The ingest page and its fragments, the folder route (its refusals, the started job, the
// request guard) and counting a folder's files; the batch monitor's sums.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ingestion/batch_monitor.h"
#include "ingestion/job_state.h"
#include "support/net.h"
#include "support/text.h"
#include "webui/console_fixture.h"
#include "webui/ingest/background.h"
#include "webui/ingest/ingest_handlers.h"

namespace velmo::webui {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Callers pass paths such as docs/sub/b.txt without making the folders first, so they count on
// WriteText to create the parents.
void touch(const fs::path& path) { velmo::testing::WriteText(path, "x"); }

// Serves the ingest routes against a fake backend that accepts a folder by default; a test that
// wants a refusal sets another reply before it posts. Jobs live in the tracker the routes use,
// which outlasts a single test, so each test notes the jobs it starts and TearDown deletes them.
class IngestRoutes : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    addRoutes(addIngestRoutes);
    velmo::v1::ToolResponse ok;
    ok.set_text("Ingestion of folder started.");
    backend.SetReply("IngestDocumentsDirectory", ok);
  }
  void TearDown() override {
    for (const auto& id : created) (void)tracker.DeleteJob(id);
    // Folder ingestion goes on after the reply is sent. Its tasks must end before the base fixture
    // is taken down, since they still use the backend it provides; one that hangs fails the test
    // after 15 seconds.
    EXPECT_TRUE(waitForBackgroundTasks(std::chrono::seconds(15)));
    ConsoleFixture::TearDown();
  }

  // Posts the folder form and records the job it started. The job is looked up in the tracker by
  // type and by a name beginning with docs, so a test folder that is meant to start a job must be
  // named that way, or it is neither recorded nor deleted.
  http::Response postFolder(const std::string& body,
                            std::map<std::string, std::string> headers = {}) {
    // emplace leaves an existing entry alone, so a caller can still send another content type.
    headers.emplace("Content-Type", "application/x-www-form-urlencoded");
    auto res = serve("POST", "/ui/ingest/directory", headers, body);
    for (const auto& job : tracker.ListAllJobs()) {
      if (job.Type == "directory" && job.FileName.starts_with("docs")) created.push_back(job.ID);
    }
    return res;
  }

  jobs::JobTracker& tracker = ingestion::globalJobTracker();
  std::vector<std::string> created;
};

TEST_F(IngestRoutes, PageAndFragments) {
  // Created straight in the tracker, with no upload, so the job stays running until the test
  // completes it.
  auto running = tracker.CreateJob("file", "running.md", 1, {});
  created.push_back(running->ID);
  auto page = serve("GET", "/ui/ingest");
  EXPECT_EQ(page.status, 200);
  for (
      const char* part :
      {"<title>Ingest Files - Velmo</title>", R"(<h1 class="page-title">Ingest Files</h1>)",
       R"(<div id="active-jobs-container" hx-get="/ui/ingest/active" hx-trigger="every 3s" hx-swap="innerHTML">)",
       R"(<div id="ingest-history-container" hx-get="/ui/ingest/history" hx-trigger="every 10s" hx-swap="innerHTML")",
       R"(hx-post="/ui/ingest/file" hx-encoding="multipart/form-data" hx-target="#file-ingest-result")",
       R"(hx-target="#directory-ingest-result")", "webkitdirectory",
       R"(<input type="hidden" name="relative_paths" value="true">)", "maxBytes: 2147483648",
       "Drop files anywhere to upload", "Ingestion Help"}) {
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
  }
  auto active = serve("GET", "/ui/ingest/active");
  EXPECT_NE(active.body.find("running.md"), std::string::npos);
  // The polled reply is swapped into a container on the page, so it must be a bare fragment
  // without the page shell.
  EXPECT_EQ(active.body.find("<html"), std::string::npos);

  // Completing the job is what brings it into the history fragment.
  ASSERT_TRUE(tracker.CompleteJob(running->ID, "Successfully ingested running.md"));
  auto history = serve("GET", "/ui/ingest/history");
  EXPECT_NE(history.body.find(R"(<span class="history-status history-status-ok">OK</span>)"),
            std::string::npos);
  EXPECT_NE(history.body.find("running.md"), std::string::npos);
  // A trailing slash is a different path and gives 404, like an unknown name. A known path with
  // the wrong method gives 405 instead.
  for (const char* target : {"/ui/ingest/", "/ui/ingest/activity"}) {
    EXPECT_EQ(serve("GET", target).status, 404) << target;
  }
  EXPECT_EQ(serve("DELETE", "/ui/ingest/file").status, 405);
}

TEST_F(IngestRoutes, FolderRequestsThatAreRefused) {
  // Folders nested in folders, with no file at any depth: the path exists, yet there is nothing to
  // ingest.
  fs::create_directories(root / "only-folders" / "a" / "b");
  struct Case {
    // The body is sent as it stands, so decoding is tested too: %20%20 is two spaces and is
    // trimmed to nothing, %zz is no valid escape, and +nope+ decodes to " nope " and is reported
    // trimmed.
    std::string body;
    std::string message;
  } cases[] = {
      {"directory_path=", "Directory path is required"},
      {"directory_path=%20%20", "Directory path is required"},
      {"directory_path=%zz", "Invalid form data"},
      {"directory_path=+nope+", "Directory does not exist: nope"},
      {"directory_path=only-folders", "No files found in directory"},
  };
  const auto jobsBefore = tracker.GetJobCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = postFolder(c.body);
    // A refusal is still a 200 with the message in the fragment. By default htmx does not swap in
    // 4xx or 5xx replies, so the user would not see the message otherwise.
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find(c.message), std::string::npos) << res.body;
  }
  EXPECT_EQ(tracker.GetJobCount(), jobsBefore);
}

TEST_F(IngestRoutes, FolderIngestionStartsAJobWithItsFileCount) {
  touch(root / "docs" / "a.md");
  touch(root / "docs" / "sub" / "b.txt");
  // The empty folder must not add to the count of two files.
  fs::create_directories(root / "docs" / "empty");
  auto res = postFolder("directory_path=docs&force=true&file_type=any");
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("Ingestion Started"), std::string::npos);
  // The reply shows the path as the user typed it, while the backend is sent the full path under
  // the root, as checked further down.
  EXPECT_NE(res.body.find("Processing directory: docs (2 files)"), std::string::npos);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(res.body.find(R"(hx-get="/ui/progress/)" + created[0] + R"(" hx-trigger="every 2s")"),
            std::string::npos);
  auto job = tracker.GetJob(created[0]);
  EXPECT_EQ(job->TotalFiles, 2);

  // The backend is called from a background task, so the test polls. Progress 20 is the sign that
  // the backend has taken the folder, and the recorded calls are read only after it.
  ASSERT_TRUE(velmo::testing::WaitUntil([&] { return tracker.GetJob(created[0])->Progress == 20; },
                                        seconds(10)));
  EXPECT_EQ(tracker.GetJob(created[0])->Message, "Processing in background...");
  auto calls = backend.calls();
  ASSERT_EQ(calls.back().method, "IngestDocumentsDirectory");
  EXPECT_EQ(calls.back().request["directory_path"], (root / "docs").string());
  EXPECT_EQ(calls.back().request["force"], true);
  // The backend is asked not to finish the ingestion within the call, which is why the job stays
  // at 20 with a background message.
  EXPECT_EQ(calls.back().request["sync"], false);
  EXPECT_EQ(calls.back().request["job_id"].get<std::string>().size(), 36u);
}

TEST_F(IngestRoutes, ABackendRefusalFailsTheFolderJob) {
  touch(root / "docs-refused" / "a.md");
  // The call itself succeeds and the refusal is inside the reply, so the task has to look at
  // is_error and not just at the call's status.
  velmo::v1::ToolResponse refused;
  refused.set_is_error(true);
  refused.set_error("Not a directory: docs-refused");
  backend.SetReply("IngestDocumentsDirectory", refused);
  postFolder("directory_path=docs-refused");
  ASSERT_EQ(created.size(), 1u);
  // The refusal arrives after the page has its answer, so the job is created first and turns to
  // failed later.
  ASSERT_TRUE(velmo::testing::WaitUntil(
      [&] { return tracker.GetJob(created[0])->Status == "failed"; }, seconds(10)));
  EXPECT_EQ(tracker.GetJob(created[0])->Error, "Not a directory: docs-refused");
}

TEST_F(IngestRoutes, ACrossSiteFolderRequestIsRefusedAndStartsNothing) {
  // The folder is real and holds a file, so the same request without these headers would start a
  // job.
  touch(root / "docs" / "a.md");
  const auto jobsBefore = tracker.GetJobCount();
  // Each sign is sent alone and must be enough by itself: an Origin that does not match the Host,
  // or a Sec-Fetch-Site of cross-site.
  for (const auto& headers : std::vector<std::map<std::string, std::string>>{
           {{"Host", "127.0.0.1:3235"}, {"Origin", "http://evil.example"}},
           {{"Host", "127.0.0.1:3235"}, {"Sec-Fetch-Site", "cross-site"}}}) {
    auto res = postFolder("directory_path=docs", headers);
    EXPECT_EQ(res.status, 403);
  }
  EXPECT_EQ(tracker.GetJobCount(), jobsBefore);
  EXPECT_TRUE(backend.calls().empty());
}

TEST(CountFiles, EntriesThatAreNotFolders) {
  // The process id keeps test processes running at the same time out of each other's folder; the
  // removal below clears what an earlier run with the same id left.
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("velmo-count-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  touch(dir / "a.md");
  touch(dir / "deep" / "er" / "b.md");
  fs::create_directories(dir / "empty");
  fs::create_symlink(dir / "deep", dir / "link-to-folder");  // a link counts, is not followed
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // The four are a.md, deep/er/b.md and the two links. The folders deep, er and empty do not
  // count, and following link-to-folder would count b.md a second time.
  EXPECT_EQ(countFilesInDirectory(dir.string()), 4);
  // A path to a file counts as one, and a missing path gives zero instead of an error.
  EXPECT_EQ(countFilesInDirectory((dir / "a.md").string()), 1);
  EXPECT_EQ(countFilesInDirectory((dir / "missing").string()), 0);
  EXPECT_EQ(countFilesInDirectory((dir / "empty").string()), 0);
  fs::remove_all(dir);
}

// Drives the monitor by hand: a test puts member jobs into some state, calls check() and reads the
// batch job. The tracker is the fixture's own, so no route or background task changes the jobs in
// between.
class BatchMonitor : public ::testing::Test {
 protected:
  jobs::JobTracker tracker;
  logging::Logger logger;
  std::vector<std::string> names;
  // Runs parallel to names: ids[i] is the job of names[i], and the monitor takes its file names
  // for failures from there.
  std::vector<std::string> ids;
  std::string batch;
  // Carries outcomes from one check to the next, so it must be kept for the whole life of a batch
  // and cleared for a new one.
  ingestion::BatchTally tally;

  void SetUp() override { startBatch({"a.md", "b.txt"}); }
  // A new batch over new member jobs of these names, hidden as an upload's members are, and a
  // monitor that has seen nothing yet.
  void startBatch(std::vector<std::string> memberNames) {
    names = std::move(memberNames);
    ids.clear();
    for (const auto& name : names) ids.push_back(tracker.CreateJob("file", name, 1, {}, true)->ID);
    const auto n = static_cast<int64_t>(names.size());
    batch = tracker.CreateJob("batch", fmt::format("{} files", n), n, {})->ID;
    tally = {};
  }
  // Makes one pass over the members and returns true once all of them have ended, which is also
  // when the batch job is closed.
  bool check() { return ingestion::checkBatch(tracker, batch, ids, names, logger, tally); }
};

// f0<extension>, f1<extension>, ...
std::vector<std::string> numberedNames(int count, std::string_view extension) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(fmt::format("f{}{}", i, extension));
  return names;
}

TEST_F(BatchMonitor, SumsRunningMembers) {
  // One of two members has ended, so the batch stands at 50 even though this one reports 40. Its
  // message is passed on after the count.
  ASSERT_TRUE(tracker.UpdateProgress(ids[0], 40, "Extracting text content..."));
  ASSERT_TRUE(tracker.CompleteJob(ids[1], "ok"));
  EXPECT_FALSE(check());
  auto job = tracker.GetJob(batch);
  // The share of files done, whatever the running member's own progress.
  EXPECT_EQ(job->Progress, 50);
  EXPECT_EQ(job->Message, "Processed 1 of 2 files — Extracting text content...");
  // Members stay while the batch runs; the check that ends the batch deletes them.
  EXPECT_TRUE(tracker.GetJob(ids[0]));
}

TEST_F(BatchMonitor, ProgressIsTheShareOfFilesDone) {
  // 1037 members of which 0, 104, 648, 1036 and all have ended.
  startBatch(numberedNames(1037, ".md"));
  int ended = 0;
  // Shares are rounded down: 104 of 1037 is 10.03 and gives 10, 648 is 62.49 and gives 62, and
  // 1036 is 99.9 and gives 99, so a batch with one file left does not show 100.
  for (auto [upTo, percent] : {std::pair{0, 0}, {104, 10}, {648, 62}, {1036, 99}}) {
    // The count carries over between steps, so each step ends only the members added since the
    // last one, in the same batch and with the same tally.
    for (; ended < upTo; ++ended) {
      // Running members report high progress of their own; only ended files count.
      if (ended % 3 == 0) {
        // Every third member fails, as a failed file counts as done just like an ingested one.
        ASSERT_TRUE(tracker.FailJob(ids[ended], "bad"));
      } else {
        ASSERT_TRUE(tracker.CompleteJob(ids[ended], "ok"));
      }
    }
    for (int i = ended; i < 1037; ++i) ASSERT_TRUE(tracker.UpdateProgress(ids[i], 92, "Stored"));
    SCOPED_TRACE(upTo);
    EXPECT_FALSE(check());
    auto job = tracker.GetJob(batch);
    EXPECT_EQ(job->Progress, percent);
    EXPECT_TRUE(job->Message.starts_with(fmt::format("Processed {} of 1037 files", upTo)))
        << job->Message;
  }
}

TEST_F(BatchMonitor, KeepsAnOutcomeOnceSeen) {
  // A failed member seen once stays failed in the sum even when its job is gone by the end.
  ASSERT_TRUE(tracker.FailJob(ids[1], "binary content, not a text file"));
  EXPECT_FALSE(check());
  // The job goes only after a check has seen it fail. From here the failure and its reason can
  // come from the tally alone.
  ASSERT_TRUE(tracker.DeleteJob(ids[1]));
  ASSERT_TRUE(tracker.CompleteJob(ids[0], "ok"));
  EXPECT_TRUE(check());
  auto job = tracker.GetJob(batch);
  ASSERT_TRUE(job && job->Counts);
  EXPECT_EQ(job->Counts->Ingested, 1);
  EXPECT_EQ(job->Counts->Failed, 1);
  EXPECT_EQ(job->Message, "Processed 2 files: 1 ingested, 0 skipped, 1 failed");
  EXPECT_EQ(job->Counts->FailedFiles,
            (std::vector<jobs::FailedFile>{{"b.txt", "binary content, not a text file"}}));
}

TEST_F(BatchMonitor, AFailedBatchNamesAFewFilesAndCountsTheRest) {
  startBatch(numberedNames(25, ".bin"));
  for (const auto& id : ids) ASSERT_TRUE(tracker.FailJob(id, "bad"));
  EXPECT_TRUE(check());
  auto job = tracker.GetJob(batch);
  EXPECT_EQ(job->Status, "failed");
  EXPECT_TRUE(job->Error.starts_with("All 25 files failed: f0.bin, f1.bin, ")) << job->Error;
  // Twenty names are listed, f0 to f19, and 25 - 20 = 5 are left to the count. The list in Counts
  // is not shortened.
  EXPECT_TRUE(job->Error.ends_with(", f19.bin and 5 more")) << job->Error;
  ASSERT_TRUE(job->Counts);
  EXPECT_EQ(job->Counts->FailedFiles.size(), 25u);
}

TEST_F(BatchMonitor, EndsWhenEveryMemberHasEnded) {
  struct Case {
    const char* name;
    const char* first;  // "completed", "skipped", "unread", "failed" or "gone"
    // A member that is gone before any check saw it counts as ingested, which is how the first
    // case reaches two ingested files with one completed job.
    const char* second;
    const char* status;
    const char* text;  // Message when completed, Error when failed
    // The first three numbers are ingested, skipped and failed, followed by the failed files; the
    // skipped files with their reasons come last.
    jobs::FileCounts counts;
  } cases[] = {
      {"all done", "completed", "gone", "completed", "Successfully ingested 2 files", {2, 0, 0}},
      {"one failed",
       "completed",
       "failed",
       "completed",
       "Processed 2 files: 1 ingested, 0 skipped, 1 failed",
       {1, 0, 1, {{"b.txt", "Unsupported file type '.txt'"}}}},
      {"one skipped",
       "skipped",
       "completed",
       "completed",
       "Processed 2 files: 1 ingested, 1 skipped, 0 failed",
       {1, 1, 0}},
      // A folder's file of a kind that is not read: skipped with its reason, no partial batch.
      {"one passed over unread",
       "unread",
       "completed",
       "completed",
       "Processed 2 files: 1 ingested, 1 skipped, 0 failed",
       {1, 1, 0, {}, 0, {{"a.md", "binary content, not a text file"}}}},
      {"skipped and failed",
       "skipped",
       "failed",
       "completed",
       "Processed 2 files: 0 ingested, 1 skipped, 1 failed",
       {0, 1, 1, {{"b.txt", "Unsupported file type '.txt'"}}}},
      {"all failed",
       "failed",
       "failed",
       "failed",
       "All 2 files failed: a.md, b.txt",
       {0, 0, 2, {{"a.md", "bad"}, {"b.txt", "Unsupported file type '.txt'"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new batch also clears the tally, so outcomes of the previous case do not leak into this
    // one.
    startBatch({"a.md", "b.txt"});
    for (auto [id, end] : {std::pair{ids[0], c.first}, std::pair{ids[1], c.second}}) {
      const std::string e = end;
      if (e == "completed") ASSERT_TRUE(tracker.CompleteJob(id, "ok"));
      if (e == "skipped") {
        // A skipped member ends as completed, so its status alone would read as ingested; the
        // Skipped count is what tells the two apart. With no file listed, the batch lists none
        // either.
        ASSERT_TRUE(tracker.SetCounts(id, {.Skipped = 1}));
        ASSERT_TRUE(tracker.CompleteJob(id, "Skipped (already ingested) a.md"));
      }
      if (e == "unread") {
        // Here the skip names its file and reason, and the batch must pass both on in
        // SkippedFiles.
        ASSERT_TRUE(tracker.SetCounts(
            id, {.Skipped = 1, .SkippedFiles = {{"a.md", "binary content, not a text file"}}}));
        ASSERT_TRUE(tracker.CompleteJob(id, "Skipped a.md: binary content, not a text file"));
      }
      // This member has no counts of its own, so its error text, "bad", becomes the reason listed
      // under its name.
      if (e == "failed" && id == ids[0]) ASSERT_TRUE(tracker.FailJob(id, "bad"));
      if (e == "failed" && id == ids[1]) {
        // The watcher keeps the backend's own reason; the monitor lists that, not the wrapper.
        ASSERT_TRUE(tracker.SetCounts(
            id, {.Failed = 1, .FailedFiles = {{"b.txt", "Unsupported file type '.txt'"}}}));
        ASSERT_TRUE(tracker.FailJob(id, "Ingestion failed for b.txt: [job=x] ..."));
      }
      if (e == "gone") ASSERT_TRUE(tracker.DeleteJob(id));
    }
    EXPECT_TRUE(check());
    auto job = tracker.GetJob(batch);
    EXPECT_EQ(job->Status, c.status);
    EXPECT_EQ(std::string(c.status) == "failed" ? job->Error : job->Message, c.text);
    // A batch in which every file failed shows 0, although all its members have ended.
    EXPECT_EQ(job->Progress, std::string(c.status) == "failed" ? 0 : 100);
    ASSERT_TRUE(job->Counts);
    EXPECT_EQ(job->Counts->Ingested, c.counts.Ingested);
    EXPECT_EQ(job->Counts->Skipped, c.counts.Skipped);
    EXPECT_EQ(job->Counts->Failed, c.counts.Failed);
    EXPECT_EQ(job->Counts->FailedFiles, c.counts.FailedFiles);
    EXPECT_EQ(job->Counts->SkippedFiles, c.counts.SkippedFiles);
    // True only for a batch that completed with at least one failure; when all files failed the
    // batch itself is failed and this is false.
    EXPECT_EQ(job->CompletedWithFailures(),
              c.counts.Failed > 0 && std::string(c.status) == "completed");
    // The final check removes the members and leaves the batch job as the one record. A member
    // that was already gone must cause no trouble there.
    EXPECT_FALSE(tracker.GetJob(ids[0]));
    EXPECT_FALSE(tracker.GetJob(ids[1]));
  }
}

}  // namespace
}  // namespace velmo::webui
