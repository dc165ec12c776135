/*
 * Checks the job hooks against real JobTracker objects: what becomes of running jobs when the
 * server stops, when a sweep comes round or when the backend ends, and how a job follows the
 * backend's log. Most tests build jobs by hand, call one hook, then read the jobs back through
 * GetJob and the log records through a capturing output. Time is steered by a clock the test owns
 * or by a wait callback, so most cases need no real delay. The TrackMCPJob test works on the
 * process-wide tracker instead, with a watcher polling a real file.
 */
#include "ingestion/job_hooks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "ingestion/job_state.h"
#include "ingestion/job_uuid.h"
#include "ingestion/log_watcher.h"

namespace velmo::ingestion {
namespace {

namespace fs = std::filesystem;
using jobs::JobTracker;
using jobs::TimePoint;

// Keeps every JSON record the logger writes.
class Capture : public logging::Output {
 public:
  // The parse throws on text that is not JSON, so this output relies on receiving JSON lines even
  // though the fixture turns cfg.json off. The lock keeps the vector whole should records be
  // written and read on different threads.
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    records_.push_back(nlohmann::json::parse(line));
    return {};
  }
  // Matches the message exactly and returns copies in the order written, so warnings[0] is the
  // first one logged and the caller needs no lock. A record without a message field compares as
  // empty text.
  std::vector<nlohmann::json> records(std::string_view message) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& r : records_) {
      if (r.value("message", "") == message) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> records_;
};

class LoggedTest : public ::testing::Test {
 protected:
  // The process id in the folder name keeps test processes running side by side from deleting each
  // other's logs in TearDown. A failed ASSERT here makes gtest skip the test body, so no test runs
  // with a logger that was not set up.
  void SetUp() override {
    folder_ = fs::path(::testing::TempDir()) / ("velmo-hooks-" + std::to_string(::getpid()));
    logging::LogConfig cfg;
    cfg.folder = folder_.string();
    cfg.console = false;
    cfg.json = false;
    auto made = logging::Setup("velmo-go", &cfg, {capture});
    ASSERT_TRUE(made) << made.error().message;
    logger = *made;
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  logging::Logger logger;

 private:
  fs::path folder_;
};

using DrainTest = LoggedTest;

TEST_F(DrainTest, NothingRunningReturnsAtOnceWithoutLogging) {
  JobTracker tracker;
  // The tracker holds a job that has already ended, so the drain must look at job states and not
  // merely at whether the tracker is empty.
  ASSERT_TRUE(tracker.CompleteJob(tracker.CreateJob("file", "f", 1, {})->ID, "ok"));
  int waits = 0;
  EXPECT_EQ(drainJobs(tracker, std::chrono::seconds(30), &logger, [&](auto) { ++waits; }), 0);
  EXPECT_EQ(waits, 0);
  EXPECT_TRUE(
      capture->records("Waiting for in-flight ingestion jobs to complete before shutdown").empty());
}

// Two jobs are in flight when the drain starts, one of them marked internal, and one has ended.
// Both running jobs are counted and failed, and the completed one keeps its status.
TEST_F(DrainTest, JobThatStaysRunningIsAbortedAtTheLimit) {
  JobTracker tracker;
  auto stuck = tracker.CreateJob("file", "f", 1, {})->ID;
  auto member = tracker.CreateJob("file", "g", 1, {})->ID;
  ASSERT_TRUE(tracker.MarkInternal(member));
  auto finished = tracker.CreateJob("file", "h", 1, {})->ID;
  ASSERT_TRUE(tracker.CompleteJob(finished, "ok"));

  // The callback really sleeps, so the three second limit runs out in real time and the drain goes
  // through several rounds before it gives up.
  const auto failedCount = drainJobs(tracker, std::chrono::seconds(3), &logger,
                                     [](auto d) { std::this_thread::sleep_for(d); });
  EXPECT_EQ(failedCount, 2);
  for (const auto& id : {stuck, member}) {
    auto job = tracker.GetJob(id);
    EXPECT_EQ(job->Status, "failed");
    EXPECT_EQ(job->Message, "Ingestion failed");
    EXPECT_EQ(job->Error, "Aborted: server shutting down");
  }
  EXPECT_EQ(tracker.GetJob(finished)->Status, "completed");

  auto warnings =
      capture->records("Waiting for in-flight ingestion jobs to complete before shutdown");
  // The number of rounds depends on scheduling, so a range is accepted. At least two are needed
  // because the second record is read below.
  ASSERT_GE(warnings.size(), 2u);
  ASSERT_LE(warnings.size(), 4u);
  EXPECT_EQ(warnings[0]["level"], "warn");
  EXPECT_EQ(warnings[0]["in_flight_jobs"], 2);
  EXPECT_TRUE(
      std::regex_match(warnings[0]["timeout_remaining"].get<std::string>(), std::regex("[0-3]s")));
  EXPECT_EQ(warnings[0]["active_job_ids"].size(), 2u);
  // The ids are listed in the first warning only; the next one must leave the field out.
  EXPECT_FALSE(warnings[1].contains("active_job_ids"));
}

// The wait callback completes the job, as a worker might during shutdown. The drain must look
// again after that single wait, find nothing running and return 0. It also runs without a logger
// here.
TEST_F(DrainTest, JobsEndingDuringTheDrainAreNotFailed) {
  JobTracker tracker;
  auto id = tracker.CreateJob("directory", "d", 0, {})->ID;
  int waits = 0;
  const auto failedCount = drainJobs(tracker, std::chrono::seconds(30), nullptr, [&](auto) {
    ++waits;
    (void)tracker.CompleteJob(id, "done");
  });
  EXPECT_EQ(failedCount, 0);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(tracker.GetJob(id)->Status, "completed");
}

using SweepTest = LoggedTest;

TEST_F(SweepTest, TimesOutAndForgetsAfterADay) {
  TimePoint now = jobs::Clock::now();
  // The tracker reads the test's own clock, so the ages below are exact and no time passes between
  // creating the jobs and sweeping them.
  JobTracker tracker([&] { return now; });
  // Writes the status and end time straight into the job, under its own mutex, because the test
  // needs end times hours in the past.
  auto finish = [&](const std::string& id, const std::string& status, std::chrono::hours ago) {
    auto job = tracker.CreateJobWithID(id, "file", "f", 1, {});
    std::lock_guard lock(job->Mu);
    job->Status = status;
    job->EndTime = now - ago;
  };
  finish("failed-23h", "failed", std::chrono::hours(23));
  finish("failed-25h", "failed", std::chrono::hours(25));
  finish("completed-25h", "completed", std::chrono::hours(25));
  finish("completed-2h", "completed", std::chrono::hours(2));
  // This deadline is one second behind the clock, so the sweep fails the job. It is still there
  // afterwards, since it has only just ended and is not a day old.
  tracker.CreateJobWithID("expired", "file", "f", 1, now - std::chrono::seconds(1));

  sweepJobs(tracker, &logger);
  EXPECT_TRUE(tracker.GetJob("failed-23h"));
  EXPECT_TRUE(tracker.GetJob("completed-2h"));
  EXPECT_FALSE(tracker.GetJob("failed-25h"));
  EXPECT_FALSE(tracker.GetJob("completed-25h"));
  EXPECT_EQ(tracker.GetJob("expired")->Status, "failed");

  auto timedOut = capture->records("Timed out stale ingestion jobs");
  ASSERT_EQ(timedOut.size(), 1u);
  EXPECT_EQ(timedOut[0]["timed_out_jobs"], 1);
  auto removed = capture->records("Cleaned up old ingestion jobs");
  ASSERT_EQ(removed.size(), 1u);
  // The two removed are the jobs that ended 25 hours ago, one failed and one completed. Those at
  // 23 and 2 hours stay.
  EXPECT_EQ(removed[0]["removed_jobs"], 2);
  EXPECT_EQ(removed[0]["level"], "info");

  // A sweep with nothing to do logs nothing.
  sweepJobs(tracker, &logger);
  EXPECT_EQ(capture->records("Timed out stale ingestion jobs").size(), 1u);
  EXPECT_EQ(capture->records("Cleaned up old ingestion jobs").size(), 1u);
}

using EndedBackendTest = LoggedTest;

// A job is failed when it was still running and had started no later than the backend's end. Five
// jobs cover the choices: three in flight, one already completed, and one started after the end.
TEST_F(EndedBackendTest, JobsHandedToTheEndedBackendFailAtOnceAndCanBeRetried) {
  TimePoint now = jobs::Clock::now();
  JobTracker tracker([&] { return now; });
  // With deadlines an hour away, a failure seen below can't have come from a time-out.
  const TimePoint later = now + std::chrono::hours(1);  // deadlines far off
  auto upload = tracker.CreateJobWithID("upload", "file", "a.md", 1, later);
  {
    std::lock_guard lock(upload->Mu);
    upload->OriginalFilePath = "/tmp/upload-1.md";
    upload->OriginalSource = "docs";
  }
  tracker.CreateJobWithID("backup", "backup", "backup", 0, later);
  tracker.CreateJobWithID("restore", "restore", "b1", 1, later);
  ASSERT_TRUE(
      tracker.CompleteJob(tracker.CreateJobWithID("done", "file", "b", 1, later)->ID, "ok"));
  // Copies the clock before it moves on. The tracker's lambda holds now by reference, so the job
  // created after the five second step starts later than ended and must be left alone.
  const TimePoint ended = now;
  now += std::chrono::seconds(5);
  tracker.CreateJobWithID("next", "file", "c.md", 1, later);  // handed to the next backend

  EXPECT_EQ(failJobsOfEndedBackend(tracker, "signal: killed", ended, &logger), 3);
  for (const char* id : {"upload", "backup"}) {
    auto job = tracker.GetJob(id);
    EXPECT_EQ(job->Status, "failed") << id;
    EXPECT_EQ(job->Error, "Aborted: Python service exited (signal: killed)") << id;
  }
  // The next start finishes or undoes a restore, and tells its job which.
  auto restore = tracker.GetJob("restore");
  EXPECT_EQ(restore->Status, "failed");
  EXPECT_EQ(restore->Error,
            "Restore failed: the backend stopped during the restore (Python service exited "
            "(signal: killed)); its next start completes the restore or puts the previous data "
            "back, and this job then says which");
  EXPECT_TRUE(awaitsRestoreOutcome(*restore, jobs::Clock::now()));
  EXPECT_EQ(tracker.GetJob("done")->Status, "completed");
  EXPECT_EQ(tracker.GetJob("next")->Status, "processing");
  auto logged = capture->records("Failed the in-flight jobs of the ended Python service");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["failed_jobs"], 3);
  EXPECT_EQ(logged[0]["exit"], "signal: killed");

  // The retry still has what it needs.
  auto retried = tracker.ResetJobForRetry("upload");
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->OriginalFilePath, "/tmp/upload-1.md");
  EXPECT_EQ(retried->OriginalSource, "docs");
  // With an end two hours back, both the retried upload and the job of the next backend started
  // later, so nothing is failed.
  EXPECT_EQ(
      failJobsOfEndedBackend(tracker, "exit status 0", ended - std::chrono::hours(2), &logger), 0);
}

// The backend ended, or the server stops, right after the backend wrote lines that no round has
// read yet: a job it reported finished ends finished, and a job cut short shows its last count.
TEST_F(EndedBackendTest, AJobFailedFromOutsideFirstTakesTheBackendsLastLines) {
  const fs::path log =
      fs::path(::testing::TempDir()) / ("velmo-settle-" + std::to_string(::getpid()) + ".log");
  // Both ways of failing jobs from outside take the same settler, so one body checks them and only
  // the error text differs.
  struct Case {
    const char* name;
    std::function<int64_t(JobTracker&, const JobSettler&)> failRest;
    const char* error;
  } cases[] = {
      {"backend ended",
       [](JobTracker& t, const JobSettler& settle) {
         return failJobsOfEndedBackend(t, "signal: killed", jobs::Clock::now(), nullptr, settle);
       },
       "Aborted: Python service exited (signal: killed)"},
      {"server stopping",
       [](JobTracker& t, const JobSettler& settle) {
         return drainJobs(
             t, std::chrono::seconds(0), nullptr, [](auto) {}, settle);
       },
       "Aborted: server shutting down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case without a log, otherwise the second case's watchers could read the lines
    // left by the first.
    fs::remove(log);
    JobTracker tracker;
    std::map<std::string, std::unique_ptr<IngestionLogWatcher>> watchers;
    for (const std::string id : {"finished", "cut"}) {
      tracker.CreateJobWithID(id, "directory", "/data/" + id, 0, {});
      watchers[id] = std::make_unique<IngestionLogWatcher>(
          tracker, WatchTarget{id, "directory", "/data/" + id, id}, std::nullopt,
          std::vector<std::string>{log.string()});
      // This round runs before the log exists and must leave the job running. The lines are
      // appended afterwards, so only CatchUp can deliver them.
      ASSERT_TRUE(watchers[id]->RunRound());
    }
    std::ofstream(log, std::ios::app)
        << "[job=finished] File 2400/2400 - z.md\n"
           "Directory ingestion completed [job=finished]: /data/finished (2400 ingested, 0 "
           "skipped, 0 failed, 2400 chunks)\n"
           "[job=cut] File 90/100 - y.md\n";
    const auto failed =
        c.failRest(tracker, [&](const std::string& id) { return watchers.at(id)->CatchUp(); });
    // Only the cut job counts as failed: the settler let the other one complete from its own end
    // line first. The cut job keeps the count it reached, 90 of 100 files, which is 90 percent.
    EXPECT_EQ(failed, 1);
    auto finished = tracker.GetJob("finished");
    EXPECT_EQ(finished->Status, "completed");
    EXPECT_EQ(finished->Message, "Successfully ingested directory /data/finished");
    auto cut = tracker.GetJob("cut");
    EXPECT_EQ(cut->Status, "failed");
    EXPECT_EQ(cut->Error, c.error);
    EXPECT_EQ(cut->ProcessedFiles, 90);
    EXPECT_EQ(cut->Progress, 90);
  }
  fs::remove(log);
}

// Works on the global tracker, which outlives the test, so the ids must not be used by other tests
// in the same process and the folder job is ended explicitly at the bottom.
TEST(TrackMCPJob, RegistersTheJobAndFollowsTheBackendLog) {
  const fs::path root =
      fs::path(::testing::TempDir()) / ("velmo-track-" + std::to_string(::getpid()));
  fs::create_directories(root / "logs");
  ::unsetenv("LOGGING_LOG_DIRECTORY");
  config::Config cfg;
  cfg.RootDir = root.string();
  cfg.PythonGRPCIngestionTimeout = std::chrono::seconds(120);

  const auto before = jobs::Clock::now();
  TrackMCPJob("mcp-0000000a-0000000b", "directory", "/data/docs", cfg, logging::Logger());
  TrackMCPJob("mcp-0000000c-0000000d", "file", "/data/a.md", cfg, logging::Logger());
  auto dir = globalJobTracker().GetJob("mcp-0000000a-0000000b");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->Type, "directory");
  EXPECT_EQ(dir->FileName, "/data/docs");
  EXPECT_EQ(dir->TotalFiles, 0);
  EXPECT_EQ(dir->Status, "processing");
  // The deadline lies 420 seconds after creation: the configured 120 plus 300 more. The clock is
  // read before and after the calls because the exact moment of creation isn't known.
  EXPECT_GE(dir->DeadlineAt, before + std::chrono::seconds(420));
  EXPECT_LE(dir->DeadlineAt, jobs::Clock::now() + std::chrono::seconds(420));
  EXPECT_EQ(globalJobTracker().GetJob("mcp-0000000c-0000000d")->TotalFiles, 1);

  // The watcher follows the backend's job id, which is the MCP job id itself.
  std::ofstream(root / "logs" / "velmo-python.log", std::ios::app)
      << "ingest completed [job=mcp-0000000c-0000000d]\n";
  std::optional<jobs::IngestionJob> file;
  // Polls for about ten seconds at most, since the watcher reads the file in its own time. The
  // loop stops as soon as the status changes.
  for (int i = 0; i < 100; ++i) {
    file = globalJobTracker().GetJob("mcp-0000000c-0000000d");
    if (file->Status != "processing") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(file->Status, "completed");
  EXPECT_EQ(file->Message, "Successfully ingested /data/a.md");
  // Both jobs follow the same log, so this shows that a line tagged for one does not end the
  // other.
  EXPECT_EQ(globalJobTracker().GetJob("mcp-0000000a-0000000b")->Status, "processing");

  (void)globalJobTracker().FailJob("mcp-0000000a-0000000b", "test over");
  fs::remove_all(root);
}

TEST(NewJobUUID, FormAndUniqueness) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = newJobUUID();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so 100 entries mean that no id came twice.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace velmo::ingestion
