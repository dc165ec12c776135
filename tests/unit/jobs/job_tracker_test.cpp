/*
 * Takes jobs through their whole life in the tracker: creation, progress, ending, retry, timeout,
 * clean-up, eviction and listing. The create calls hand out the stored job itself, whose fields
 * are written under its Mu, while GetJob and the lists give copies. Changes go by job ID and
 * report an unknown one as an error. Most tests run on a clock moved by hand, so ages, deadlines
 * and the order of jobs are exact. An internal flag takes batch members out of the lists and out
 * of the limit of 1,000 jobs.
 */
#include "jobs/job_tracker.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace velmo::jobs {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// A tracker whose clock only moves when the test moves it.
struct FixedClock {
  // 438,000 hours after the epoch. It must not be zero, because TimePoint{} means "no deadline",
  // and it leaves room to subtract days from the reading.
  TimePoint t = TimePoint{} + hours(24 * 365 * 50);
  JobTracker::NowFn fn() {
    // The lambda holds a pointer to this object, so the clock must stay in place for as long as a
    // tracker uses it.
    return [this] { return t; };
  }
};

class JobTrackerTest : public ::testing::Test {
 protected:
  // Declared before the tracker, which takes its function from it: members are built in this order
  // and destroyed in reverse.
  FixedClock clock;
  JobTracker tracker{clock.fn()};

  // A job that finished `ago` before the current clock reading.
  std::string finished(std::string_view id, std::string_view status, Clock::duration ago,
                       bool internal = false) {
    // The end state is written straight into the stored job, past CompleteJob and FailJob. That
    // allows any end time, but the release hook does not run and the stage stays as created. While
    // the job is being created it still counts as running, so an eviction set off by that creation
    // cannot pick it.
    auto job = tracker.CreateJobWithID(id, "file", "f", 1, TimePoint{});
    std::lock_guard lock(job->Mu);
    job->Status = std::string(status);
    job->EndTime = clock.t - ago;
    job->Internal = internal;
    return job->ID;
  }
};

TEST_F(JobTrackerTest, CreateJobFillsNewJobAndNumbersIds) {
  const auto deadline = clock.t + seconds(600);
  auto a = tracker.CreateJob("batch", "2 files", 2, deadline);
  auto b = tracker.CreateJob("file", "x.pdf", 1, TimePoint{});
  // The ID joins the clock's whole seconds and a counter that starts at 1 in each tracker, here
  // "job-1576800000-1". Both jobs are created at the same reading, so only the counter tells them
  // apart.
  const auto unix = std::chrono::duration_cast<seconds>(clock.t.time_since_epoch()).count();
  EXPECT_EQ(a->ID, "job-" + std::to_string(unix) + "-1");
  EXPECT_EQ(b->ID, "job-" + std::to_string(unix) + "-2");

  auto got = tracker.GetJob(a->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Type, "batch");
  EXPECT_EQ(got->Status, "processing");
  EXPECT_EQ(got->Stage, "preparing");
  EXPECT_EQ(got->Message, "Starting ingestion...");
  EXPECT_EQ(got->FileName, "2 files");
  EXPECT_EQ(got->TotalFiles, 2);
  EXPECT_EQ(got->DeadlineAt, deadline);
  EXPECT_EQ(got->StartTime, clock.t);
  EXPECT_FALSE(got->EndTime);
}

TEST_F(JobTrackerTest, CreateJobWithIDReplacesAnEarlierJob) {
  tracker.CreateJobWithID("same", "file", "old", 1, TimePoint{});
  ASSERT_TRUE(tracker.FailJob("same", "boom"));
  tracker.CreateJobWithID("same", "directory", "new", 0, TimePoint{});
  // The second create takes the place of the failed job under that ID: the count stays 1 and the
  // status starts over.
  EXPECT_EQ(tracker.GetJobCount(), 1);
  EXPECT_EQ(tracker.GetJob("same")->FileName, "new");
  EXPECT_EQ(tracker.GetJob("same")->Status, "processing");
}

TEST(JobTrackerIds, ConcurrentCreatesGetDistinctIds) {
  JobTracker tracker;
  std::vector<std::jthread> threads;
  std::mutex mu;
  std::set<std::string> ids;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto id = tracker.CreateJob("file", "f", 1, TimePoint{})->ID;
        // The mutex guards only the set. The job is created before it is taken, so that the eight
        // threads really overlap inside the tracker.
        std::lock_guard lock(mu);
        ids.insert(id);
      }
    });
  }
  // Destroying a jthread joins it, so the set can be read without the lock afterwards. 8 threads
  // with 50 jobs each must give 400 different IDs.
  threads.clear();
  EXPECT_EQ(ids.size(), 400u);
}

TEST_F(JobTrackerTest, ProgressUpdatesClampOrNot) {
  using Act = std::function<base::Status(JobTracker&, const std::string&)>;
  struct Case {
    const char* name;
    int64_t startTotal;
    Act act;
    int64_t progress;
    int64_t total;
    int64_t processed;
    std::string message;
  };
  // A percentage given directly is held to 0..100, but one worked out from files is not: 15 of 10
  // gives 150, and 1 of 3 rounds down to 33. With a total of 0 there is nothing to divide by, so
  // only the processed count changes, and progress and message stay. A negative total is stored as
  // 0.
  const std::vector<Case> cases = {
      {"progress below 0", 10, [](auto& t, auto& id) { return t.UpdateProgress(id, -5, "m"); }, 0,
       10, 0, "m"},
      {"progress above 100", 10, [](auto& t, auto& id) { return t.UpdateProgress(id, 150, "m"); },
       100, 10, 0, "m"},
      {"files beyond total", 10,
       [](auto& t, auto& id) { return t.UpdateProgressWithFiles(id, 15); }, 150, 10, 15,
       "Processed 15/10 files"},
      {"files round down", 3, [](auto& t, auto& id) { return t.UpdateProgressWithFiles(id, 1); },
       33, 3, 1, "Processed 1/3 files"},
      {"files without total", 0, [](auto& t, auto& id) { return t.UpdateProgressWithFiles(id, 4); },
       0, 0, 4, "Starting ingestion..."},
      {"negative total", 10, [](auto& t, auto& id) { return t.UpdateTotalFiles(id, -3); }, 0, 0, 0,
       "Starting ingestion..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = tracker.CreateJob("directory", "d", c.startTotal, TimePoint{})->ID;
    ASSERT_TRUE(c.act(tracker, id));
    auto job = tracker.GetJob(id);
    EXPECT_EQ(job->Progress, c.progress);
    EXPECT_EQ(job->TotalFiles, c.total);
    EXPECT_EQ(job->ProcessedFiles, c.processed);
    EXPECT_EQ(job->Message, c.message);
  }
}

TEST_F(JobTrackerTest, CompleteAndFailSetEndStateRegardlessOfStatus) {
  auto id = tracker.CreateJob("file", "f", 1, TimePoint{})->ID;
  ASSERT_TRUE(tracker.UpdateStage(id, "embedding"));
  ASSERT_TRUE(tracker.FailJob(id, "disk full"));
  // A copy of the job as it stood after the failure; the completion further down does not alter
  // it.
  auto failed = tracker.GetJob(id);
  EXPECT_EQ(failed->Status, "failed");
  EXPECT_EQ(failed->Stage, "failed");
  EXPECT_EQ(failed->Message, "Ingestion failed");
  EXPECT_EQ(failed->Error, "disk full");
  auto restore = tracker.CreateJob("restore", "r", 1, TimePoint{})->ID;
  ASSERT_TRUE(tracker.FailJob(restore, "bad key"));
  // The wording follows the job's type: a restore is not reported as an ingestion.
  EXPECT_EQ(tracker.GetJob(restore)->Message, "Restore failed");
  EXPECT_EQ(failed->EndTime, clock.t);

  // A late completion still wins over the failure.
  ASSERT_TRUE(tracker.CompleteJob(id, "done"));
  auto done = tracker.GetJob(id);
  EXPECT_EQ(done->Status, "completed");
  EXPECT_EQ(done->Stage, "complete");
  EXPECT_EQ(done->Progress, 100);
  EXPECT_EQ(done->Message, "done");
}

TEST_F(JobTrackerTest, UnknownIdIsReportedAndChangesNothing) {
  tracker.CreateJobWithID("known", "file", "f", 1, TimePoint{});
  // All the calls run while this list is built, before the first check. The known job is there so
  // that a call which changed the wrong job would show at the end.
  const std::vector<std::pair<const char*, base::Status>> results = {
      {"MarkInternal", tracker.MarkInternal("nope")},
      {"SetFileNames", tracker.SetFileNames("nope", {"a"})},
      {"UpdateStage", tracker.UpdateStage("nope", "chunking")},
      {"UpdateProgress", tracker.UpdateProgress("nope", 5, "m")},
      {"UpdateProgressWithFiles", tracker.UpdateProgressWithFiles("nope", 5)},
      {"UpdateTotalFiles", tracker.UpdateTotalFiles("nope", 5)},
      {"CompleteJob", tracker.CompleteJob("nope", "m")},
      {"FailJob", tracker.FailJob("nope", "e")},
      {"DeleteJob", tracker.DeleteJob("nope")},
  };
  for (const auto& [name, status] : results) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "job not found: nope");
  }
  // Kept out of the list because its result carries the retried job, not a plain status.
  auto retry = tracker.ResetJobForRetry("nope");
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().message, "job not found: nope");
  EXPECT_FALSE(tracker.GetJob("nope"));
  EXPECT_EQ(tracker.GetJobCount(), 1);
  EXPECT_EQ(tracker.GetJob("known")->Status, "processing");
}

TEST_F(JobTrackerTest, RetryOnlyFromFailed) {
  auto id = tracker.CreateJob("file", "f", 1, TimePoint{})->ID;
  ASSERT_TRUE(tracker.UpdateProgress(id, 40, "half"));
  ASSERT_TRUE(tracker.CompleteJob(id, "done"));
  auto refused = tracker.ResetJobForRetry(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "job " + id + " is not in failed status (current: completed)");
  EXPECT_EQ(tracker.GetJob(id)->Status, "completed");

  // FailJob does not look at the current status, so even a completed job can be turned into a
  // failed one, which is the only state a retry accepts.
  ASSERT_TRUE(tracker.FailJob(id, "boom"));
  auto retried = tracker.ResetJobForRetry(id);
  ASSERT_TRUE(retried);
  // The job handed back and the stored one must agree on every reset field. The retry count is 1
  // because the refused attempt above did not add to it.
  for (const auto& job : {*retried, *tracker.GetJob(id)}) {
    EXPECT_EQ(job.Status, "processing");
    EXPECT_EQ(job.Stage, "preparing");
    EXPECT_EQ(job.Progress, 0);
    EXPECT_EQ(job.Error, "");
    EXPECT_EQ(job.Message, "Retrying...");
    EXPECT_EQ(job.RetryCount, 1);
    EXPECT_FALSE(job.EndTime);
  }
}

TEST_F(JobTrackerTest, RetryWithADeadlineRestartsTheClock) {
  const auto first = clock.t + seconds(10);
  auto id = tracker.CreateJob("file", "f", 1, first)->ID;
  ASSERT_TRUE(tracker.FailJob(id, "boom"));
  clock.t += hours(1);
  // Without a deadline argument the old one is kept, even though it now lies 3,590 seconds in the
  // past.
  auto kept = tracker.ResetJobForRetry(id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->DeadlineAt, first);

  // The first retry set the job back to processing, so it has to fail again before another retry
  // is accepted.
  ASSERT_TRUE(tracker.FailJob(id, "boom"));
  const auto fresh = clock.t + seconds(600);
  auto retried = tracker.ResetJobForRetry(id, fresh);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->DeadlineAt, fresh);
  // The new deadline is 600 seconds ahead, so the timeout pass finds nothing. With the kept one it
  // would have failed the job at once.
  EXPECT_EQ(tracker.TimeoutExpiredJobs(), 0);
  EXPECT_EQ(tracker.GetJob(id)->Status, "processing");
}

TEST_F(JobTrackerTest, ProgressIfProcessingLeavesEndedJobsAlone) {
  auto id = tracker.CreateJob("file", "f", 1, TimePoint{})->ID;
  auto moved = tracker.UpdateProgressIfProcessing(id, 20, "Processing in background...");
  // The result has two layers: the outer one tells whether the job exists, the inner one whether
  // the update was applied. An ended job is therefore no error, just false.
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_EQ(tracker.GetJob(id)->Progress, 20);

  // The watcher ended the job before the late report arrived.
  ASSERT_TRUE(tracker.CompleteJob(id, "Successfully ingested f"));
  auto late = tracker.UpdateProgressIfProcessing(id, 20, "Processing in background...");
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  auto job = tracker.GetJob(id);
  EXPECT_EQ(job->Progress, 100);
  EXPECT_EQ(job->Message, "Successfully ingested f");

  // An unknown ID fails in the outer layer, unlike the ended job above.
  EXPECT_FALSE(tracker.UpdateProgressIfProcessing("nope", 1, "x"));
}

TEST_F(JobTrackerTest, EndIfProcessingLetsTheFirstEndDecide) {
  std::vector<std::string> released;
  // Runs for the whole table, so the list also shows which ends did not release a job.
  tracker.SetReleaseHook([&](const IngestionJob& job) { released.push_back(job.Status); });
  struct Case {
    bool completeFirst, completeSecond;
    const char* status;
    const char* message;
    const char* error;
  } cases[] = {
      {true, false, "completed", "done", ""},
      // A backup's failure is not called an ingestion's.
      {false, true, "failed", "Backup failed", "Backup failed: refused"},
      {false, false, "failed", "Backup failed", "Backup failed: refused"},
  };
  for (const auto& c : cases) {
    auto id = tracker.CreateJob("backup", "b", 1, TimePoint{})->ID;
    // The failure text goes into Error unchanged, while Message is made from the job type
    // "backup".
    auto first = c.completeFirst ? tracker.CompleteJobIfProcessing(id, "done")
                                 : tracker.FailJobIfProcessing(id, c.error);
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
    auto second = c.completeSecond ? tracker.CompleteJobIfProcessing(id, "late")
                                   : tracker.FailJobIfProcessing(id, "late");
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    auto job = tracker.GetJob(id);
    EXPECT_EQ(job->Status, c.status);
    EXPECT_EQ(job->Message, c.message);
    EXPECT_EQ(job->Error, c.error);
  }
  // A completion is released once; the refused second end releases nothing.
  EXPECT_EQ(released, std::vector<std::string>{"completed"});
  EXPECT_FALSE(tracker.CompleteJobIfProcessing("nope", "x"));
  EXPECT_FALSE(tracker.FailJobIfProcessing("nope", "x"));
}

TEST_F(JobTrackerTest, ReleaseHookSeesEveryJobThatCompletesOrLeaves) {
  std::vector<std::string> seen;
  tracker.SetReleaseHook(
      [&](const IngestionJob& job) { seen.push_back(job.ID + ":" + job.Status); });

  auto completed = tracker.CreateJobWithID("completed", "file", "f", 1, TimePoint{})->ID;
  ASSERT_TRUE(tracker.CompleteJob(completed, "ok"));
  auto failed = tracker.CreateJobWithID("failed", "file", "f", 1, TimePoint{})->ID;
  ASSERT_TRUE(tracker.FailJob(failed, "boom"));  // kept for a retry: not released
  auto deleted = tracker.CreateJobWithID("deleted", "file", "f", 1, TimePoint{})->ID;
  ASSERT_TRUE(tracker.DeleteJob(deleted));
  // Creating a job under an ID in use pushes the earlier one out, so the hook sees it with the
  // status it had then, "processing".
  tracker.CreateJobWithID("replaced", "file", "old", 1, TimePoint{});
  tracker.CreateJobWithID("replaced", "file", "new", 1, TimePoint{});
  finished("old-failure", "failed", hours(25));
  // Only "old-failure" is beyond 24 hours; the other ended jobs finished at the current reading
  // and stay. Its removal releases it at last, which a failure alone does not do.
  EXPECT_EQ(tracker.CleanupOldJobs(hours(24), hours(24)), 1);

  EXPECT_EQ(seen, (std::vector<std::string>{"completed:completed", "deleted:processing",
                                            "replaced:processing", "old-failure:failed"}));
}

TEST_F(JobTrackerTest, CopiesAreIndependentOfTheStoredJob) {
  auto stored = tracker.CreateJob("batch", "2 files", 2, TimePoint{});
  ASSERT_TRUE(tracker.SetFileNames(stored->ID, {"a.pdf", "b.md"}));
  auto copy = tracker.GetJob(stored->ID);
  // A plain field, a list and an optional are each changed in the copy, so a member shared with
  // the stored job would show up.
  copy->Message = "changed";
  copy->FileNames.push_back("c.txt");
  copy->EndTime = clock.t;
  auto again = tracker.GetJob(stored->ID);
  EXPECT_EQ(again->Message, "Starting ingestion...");
  EXPECT_EQ(again->FileNames, (std::vector<std::string>{"a.pdf", "b.md"}));
  EXPECT_FALSE(again->EndTime);

  // The full listing holds copies as well, so changing an entry leaves the tracker as it was.
  auto listed = tracker.ListAllJobs();
  listed.at(0).Status = "failed";
  EXPECT_EQ(tracker.GetJob(stored->ID)->Status, "processing");
}

TEST_F(JobTrackerTest, TimeoutFailsOnlyProcessingJobsPastTheirDeadline) {
  const auto past = clock.t - seconds(1);
  auto expired = tracker.CreateJob("file", "f", 1, past)->ID;
  ASSERT_TRUE(tracker.UpdateProgress(expired, 45, "chunking"));
  ASSERT_TRUE(tracker.UpdateStage(expired, "chunking"));
  // A deadline equal to the current reading has not passed yet; the comparison is strict.
  auto atDeadline = tracker.CreateJob("file", "f", 1, clock.t)->ID;
  // TimePoint{} lies far before the clock's reading, yet it must not count as expired, since it
  // stands for no deadline.
  auto noDeadline = tracker.CreateJob("file", "f", 1, TimePoint{})->ID;
  auto finished = tracker.CreateJob("file", "f", 1, past)->ID;
  ASSERT_TRUE(tracker.CompleteJob(finished, "ok"));

  EXPECT_EQ(tracker.TimeoutExpiredJobs(), 1);
  auto job = tracker.GetJob(expired);
  EXPECT_EQ(job->Status, "failed");
  EXPECT_EQ(job->Message, "Ingestion timed out");
  EXPECT_EQ(job->Error, "Ingestion timed out");
  EXPECT_EQ(job->EndTime, clock.t);
  // Progress and stage stay at the point where the job was cut off, whereas FailJob sets the stage
  // to "failed".
  EXPECT_EQ(job->Progress, 45);
  EXPECT_EQ(job->Stage, "chunking");
  EXPECT_EQ(tracker.GetJob(atDeadline)->Status, "processing");
  EXPECT_EQ(tracker.GetJob(noDeadline)->Status, "processing");
  EXPECT_EQ(tracker.GetJob(finished)->Status, "completed");
}

TEST_F(JobTrackerTest, CleanupRemovesOnlyOldFinishedJobs) {
  // The pairs sit on either side of the default limits, about an hour for completed jobs and about
  // a day for failed ones.
  finished("completed-61m", "completed", std::chrono::minutes(61));
  finished("completed-59m", "completed", std::chrono::minutes(59));
  finished("failed-25h", "failed", hours(25));
  finished("failed-23h", "failed", hours(23));
  auto old = tracker.CreateJobWithID("processing-old", "file", "f", 1, TimePoint{});
  {
    std::lock_guard lock(old->Mu);
    // A start 30 days back shows that age alone does not remove a job; one that is still
    // processing stays.
    old->StartTime = clock.t - hours(24 * 30);
  }
  // Zero durations select the default limits. Taken literally they would have removed all four
  // finished jobs instead of two.
  EXPECT_EQ(tracker.CleanupOldJobs({}, {}), 2);
  EXPECT_FALSE(tracker.GetJob("completed-61m"));
  EXPECT_FALSE(tracker.GetJob("failed-25h"));
  EXPECT_TRUE(tracker.GetJob("completed-59m"));
  EXPECT_TRUE(tracker.GetJob("failed-23h"));
  EXPECT_TRUE(tracker.GetJob("processing-old"));

  // Explicit limits: 24 h for both, as the periodic sweep uses.
  finished("completed-25h", "completed", hours(25));
  // With 24 hours for both, the completed job of 59 minutes and the failed one of 23 hours stay,
  // and only the job added last goes.
  EXPECT_EQ(tracker.CleanupOldJobs(hours(24), hours(24)), 1);
  EXPECT_FALSE(tracker.GetJob("completed-25h"));
  EXPECT_TRUE(tracker.GetJob("failed-23h"));
}

TEST_F(JobTrackerTest, ActiveJobsWindowAndOrder) {
  tracker.CreateJobWithID("run-old", "file", "f", 1, TimePoint{});
  // Without this step both running jobs would have the same start time, and their order could not
  // be checked.
  clock.t += seconds(5);
  tracker.CreateJobWithID("run-new", "file", "f", 1, TimePoint{});
  finished("done-59s", "completed", seconds(59));
  finished("failed-59s", "failed", seconds(59));
  // The window is open at its far end: a job that ended 59 seconds ago is listed, one that ended
  // exactly 60 seconds ago is not.
  finished("done-60s", "completed", seconds(60));
  // Still processing, so only the internal flag can keep it out of the list. The next job gets the
  // same flag through MarkInternal.
  finished("internal", "processing", seconds(0), /*internal=*/true);
  tracker.CreateJobWithID("member", "file", "f", 1, TimePoint{});
  ASSERT_TRUE(tracker.MarkInternal("member"));

  std::vector<std::string> ids;
  for (const auto& j : tracker.ListActiveJobs()) ids.push_back(j.ID);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], "run-new");
  EXPECT_EQ(ids[1], "run-old");
  // Running jobs come first. These two ended at the same moment, so they are compared as a set and
  // not by position.
  EXPECT_EQ((std::set<std::string>{ids[2], ids[3]}),
            (std::set<std::string>{"done-59s", "failed-59s"}));
}

TEST_F(JobTrackerTest, HistoryKeepsTheTwentyLatestFinishedJobs) {
  for (int i = 0; i < 30; ++i) {
    // Job h0 ended just now and h29 ended 29 minutes ago, so the numbers run from the latest end
    // to the earliest. Completed and failed jobs alternate, and both belong to the history.
    finished("h" + std::to_string(i), i % 2 ? "failed" : "completed", std::chrono::minutes(i));
  }
  finished("internal", "completed", seconds(1), /*internal=*/true);
  finished("too-old", "completed", hours(25));
  tracker.CreateJobWithID("running", "file", "f", 1, TimePoint{});

  auto history = tracker.ListRecentHistory(hours(24));
  ASSERT_EQ(history.size(), 20u);
  // All 30 lie within the 24 hours, so it is the limit of 20 that cuts the list after h19.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(history[i].ID, "h" + std::to_string(i));

  // Internal jobs are hidden from the lists but not from the full listing or status query.
  auto all = tracker.ListAllJobs();
  // 30 numbered jobs plus the internal, the too old and the running one.
  EXPECT_EQ(all.size(), 33u);
  auto internal = std::find_if(all.begin(), all.end(), [](auto& j) { return j.ID == "internal"; });
  EXPECT_NE(internal, all.end());
  // 15 even-numbered jobs, the internal one and the too old one. The status is compared with case,
  // so "Completed" finds nothing.
  EXPECT_EQ(tracker.GetJobsByStatus("completed").size(), 17u);
  EXPECT_EQ(tracker.GetJobsByStatus("Completed").size(), 0u);
}

TEST_F(JobTrackerTest, ListAllJobsNewestFirst) {
  tracker.CreateJobWithID("a", "file", "f", 1, TimePoint{});
  // Jobs are ordered by start time, so each needs a reading of its own.
  clock.t += seconds(1);
  tracker.CreateJobWithID("b", "file", "f", 1, TimePoint{});
  clock.t += seconds(1);
  tracker.CreateJobWithID("c", "file", "f", 1, TimePoint{});
  auto all = tracker.ListAllJobs();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ID, "c");
  EXPECT_EQ(all[2].ID, "a");
}

TEST_F(JobTrackerTest, EvictionRemovesOldestFinishedAboveLimit) {
  // 999 running jobs plus one finished long ago and one finished recently: the 1001st store
  // evicts exactly the older finished job.
  for (int i = 0; i < 998; ++i) tracker.CreateJob("file", "f", 1, TimePoint{});
  finished("oldest", "failed", hours(2));
  finished("recent", "completed", seconds(1));
  // 998 running and 2 finished jobs fill the limit exactly, and nothing has been evicted so far.
  ASSERT_EQ(tracker.GetJobCount(), 1000);
  tracker.CreateJob("file", "f", 1, TimePoint{});
  EXPECT_EQ(tracker.GetJobCount(), 1000);
  // The choice goes by end time and not by status: the failed job ended two hours ago, the
  // completed one a second ago.
  EXPECT_FALSE(tracker.GetJob("oldest"));
  EXPECT_TRUE(tracker.GetJob("recent"));
}

TEST_F(JobTrackerTest, BatchMembersNeitherCountNorAreEvicted) {
  // An earlier finished job, then a batch of 1,100 members that all end (a third failed)
  // before the batch sums them: neither the earlier job nor any member is evicted.
  finished("earlier-batch", "completed", hours(1));
  std::vector<std::string> members;
  for (int i = 0; i < 1100; ++i) {
    // The flag is given at creation, so a member does not count towards the limit even for a
    // moment, as it would if it were marked afterwards.
    members.push_back(tracker.CreateJob("file", "m", 1, TimePoint{}, /*internal=*/true)->ID);
  }
  for (size_t i = 0; i < members.size(); ++i) {
    // Gives each member its own end time, so an eviction by age would have a clear order to
    // follow.
    clock.t += seconds(1);
    ASSERT_TRUE(i % 3 == 0 ? tracker.FailJob(members[i], "binary content")
                           : tracker.CompleteJob(members[i], "ok"));
  }
  tracker.CreateJob("batch", "1100 files", 1100, TimePoint{});
  // 1,100 members, the earlier job and the batch itself. Only the last two count towards the
  // limit.
  EXPECT_EQ(tracker.GetJobCount(), 1102);
  EXPECT_TRUE(tracker.GetJob("earlier-batch"));
  // Indexes 0, 3, ... 1098 fail, which makes 367.
  EXPECT_EQ(tracker.GetJobsByStatus("failed").size(), 367u);

  // Listed jobs are still bounded: the 1,001st listed job pushes the earliest finished out.
  for (int i = 0; i < 998; ++i) finished("done-" + std::to_string(i), "completed", seconds(0));
  // The earlier job, the batch and 998 finished ones make exactly 1,000 listed jobs, so nothing
  // has to go yet.
  EXPECT_TRUE(tracker.GetJob("earlier-batch"));
  finished("done-last", "completed", seconds(0));
  EXPECT_FALSE(tracker.GetJob("earlier-batch"));
  EXPECT_EQ(tracker.GetJobCount(), 1100 + 1000);
}

TEST_F(JobTrackerTest, MemberMadeListedAgain) {
  auto id = tracker.CreateJob("file", "only.md", 1, TimePoint{}, /*internal=*/true)->ID;
  EXPECT_TRUE(tracker.ListActiveJobs().empty());
  // The flag can be taken back: with false the job counts as an ordinary one again and appears in
  // the lists.
  ASSERT_TRUE(tracker.MarkInternal(id, false));
  ASSERT_EQ(tracker.ListActiveJobs().size(), 1u);
}

TEST_F(JobTrackerTest, FirstMessageSaysWhatStarts) {
  // Backup and restore have words of their own; both "file" and "batch" start as an ingestion.
  for (auto [type, message] : {std::pair{"backup", "Starting backup..."},
                               {"restore", "Starting restore..."},
                               {"file", "Starting ingestion..."},
                               {"batch", "Starting ingestion..."}}) {
    EXPECT_EQ(tracker.CreateJob(type, "x", 1, TimePoint{})->Message, message) << type;
  }
}

TEST_F(JobTrackerTest, EvictionNeverRemovesRunningJobs) {
  for (int i = 0; i < 1001; ++i) tracker.CreateJob("file", "f", 1, TimePoint{});
  // The limit gives way when there is nothing finished to evict: 1,001 running jobs all stay.
  EXPECT_EQ(tracker.GetJobCount(), 1001);
  EXPECT_EQ(tracker.GetJobsByStatus("processing").size(), 1001u);
}

TEST_F(JobTrackerTest, CountsKeepReasonsShortAndOnOneLine) {
  auto id = tracker.CreateJob("batch", "3 files", 3, TimePoint{})->ID;
  // 503 failures match the entries added below: three special ones and 500 plain ones.
  FileCounts counts{.Ingested = 1, .Failed = 503};
  // 299 bytes then a two-byte character that the 300-byte cut must not split.
  counts.FailedFiles.push_back({"long.md", std::string(298, 'x') + "\xC3\xA9tail"});
  counts.FailedFiles.push_back({"multi.md", "line one\n  line\ttwo\r\n"});
  counts.FailedFiles.push_back({"bad.md", "bytes \xFF here"});
  for (int i = 0; i < 500; ++i) counts.FailedFiles.push_back({"f", "r"});
  ASSERT_TRUE(tracker.SetCounts(id, counts));
  auto job = tracker.GetJob(id);
  ASSERT_TRUE(job && job->Counts);
  const auto& got = *job->Counts;
  EXPECT_LE(got.FailedFiles[0].Reason.size(), jobs::kMaxFailureReasonBytes);
  // The reason has 304 bytes. The mark "…" takes three of the 300 allowed, which leaves 297 for
  // text, so the "é" at byte 298 is dropped whole.
  EXPECT_EQ(got.FailedFiles[0].Reason, std::string(297, 'x') + "…");
  // Each run of spaces, tabs and line breaks becomes one space, and the break at the end
  // disappears.
  EXPECT_EQ(got.FailedFiles[1].Reason, "line one line two");
  // A byte that is not valid UTF-8 is replaced by the three-byte replacement character U+FFFD.
  EXPECT_EQ(got.FailedFiles[2].Reason, "bytes \xEF\xBF\xBD here");
  EXPECT_EQ(got.FailedFiles.size(), jobs::kMaxListedFailures);
  // The list stops at its limit and the rest is only counted: 503 entries less the 500 kept leave
  // 3.
  EXPECT_EQ(got.FailedNotListed, 3);
  // Failed files alone are not enough; the job must also have the status "completed", which it
  // reaches just below.
  EXPECT_FALSE(job->CompletedWithFailures());
  ASSERT_TRUE(tracker.CompleteJob(id, "done"));
  EXPECT_TRUE(tracker.GetJob(id)->CompletedWithFailures());

  // A retry starts the count afresh.
  ASSERT_TRUE(tracker.FailJob(id, "x"));
  auto retried = tracker.ResetJobForRetry(id);
  ASSERT_TRUE(retried);
  EXPECT_FALSE(retried->Counts);
  EXPECT_FALSE(tracker.SetCounts("nope", {}));
}

TEST_F(JobTrackerTest, DeleteRemovesTheJob) {
  auto id = tracker.CreateJob("file", "f", 1, TimePoint{})->ID;
  ASSERT_TRUE(tracker.DeleteJob(id));
  EXPECT_FALSE(tracker.GetJob(id));
  EXPECT_EQ(tracker.GetJobCount(), 0);
}

}  // namespace
}  // namespace velmo::jobs
