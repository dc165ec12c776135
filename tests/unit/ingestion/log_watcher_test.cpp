// The watcher's sources: log files read from a tail window onwards, the line buffer, and the
// rounds that end with the job.
#include "ingestion/log_watcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "jobs/job_tracker.h"

namespace velmo::ingestion {
namespace {

namespace fs = std::filesystem;
using jobs::JobTracker;
using jobs::TimePoint;

// Gives each test a folder of its own and deletes it with the object. Process id plus counter form
// the name, so two test processes side by side, or two instances in one process, do not share
// files.
class TempDir {
 public:
  TempDir() {
    path_ = fs::path(::testing::TempDir()) /
            ("velmo-watch-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // A process id can come round again, so a folder left by a run that died before its destructor
    // is emptied first; old lines would shift every position the tests expect.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  // Shared by all instances and raised by each constructor, so the second TempDir of a process
  // ends in 1 where the first ended in 0.
  static inline int counter_ = 0;
  fs::path path_;
};

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before the next read. Binary mode keeps "\n" one byte, which the expected positions count on.
void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

TEST(ReadNewLogLines, FollowsAGrowingFileLineByWholeLine) {
  TempDir dir;
  const auto path = dir.file("a.log");
  append(path, "one\n\n  two  \nthr");
  auto first = readNewLogLines(path, 0);
  ASSERT_TRUE(first);
  // The last line has no line end yet: it is left for the next call.
  EXPECT_EQ(first->lines, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(first->position, 13);
  auto unchanged = readNewLogLines(path, first->position);
  ASSERT_TRUE(unchanged);
  EXPECT_TRUE(unchanged->lines.empty());
  EXPECT_EQ(unchanged->position, 13);

  append(path, "ee\nfour\n");
  // Going on from 13 reads "thr" again together with its ending, so "three" comes out whole.
  // "three\n" and "four\n" add 6 and 5 bytes: 13 + 11 = 24.
  auto second = readNewLogLines(path, first->position);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->lines, (std::vector<std::string>{"three", "four"}));
  EXPECT_EQ(second->position, 24);
}

TEST(ReadNewLogLines, AFullReadWithoutALineEndIsTakenWhole) {
  TempDir dir;
  const auto path = dir.file("endless.log");
  // Ten bytes more than one read takes, with no line end anywhere. Were such a read held back as
  // an unfinished line, the position would stay at 0 and every later call would read the same
  // bytes again.
  append(path, std::string(kMaxLogReadBytes + 10, 'z'));
  auto chunk = readNewLogLines(path, 0);
  ASSERT_TRUE(chunk);
  ASSERT_EQ(chunk->lines.size(), 1u);
  EXPECT_EQ(chunk->position, kMaxLogReadBytes);
}

TEST(ReadNewLogLines, ShrunkFileIsReadFromItsStart) {
  TempDir dir;
  const auto path = dir.file("a.log");
  append(path, std::string(100, 'x') + "\n");
  std::ofstream(path, std::ios::trunc) << "new\n";
  // 101 was the end of the old content (100 bytes and a line end). The file now holds 4 bytes, so
  // the position lies past its end, which is how the replacement shows.
  auto chunk = readNewLogLines(path, 101);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->lines, (std::vector<std::string>{"new"}));
  EXPECT_EQ(chunk->position, 4);
}

TEST(ReadNewLogLines, ReadsAtMostTheCapPerCall) {
  TempDir dir;
  const auto path = dir.file("big.log");
  // With its line end each line is 1024 bytes, so the cap falls exactly on a line boundary: 256
  // lines in the first read, the other 44 in the second, none cut.
  const std::string line(1023, 'y');
  std::string text;
  for (int i = 0; i < 300; ++i) text += line + "\n";  // 300 KiB
  append(path, text);
  auto first = readNewLogLines(path, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->position, kMaxLogReadBytes);
  EXPECT_EQ(first->lines.size(), 256u);
  auto rest = readNewLogLines(path, first->position);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->position, 300 * 1024);
  EXPECT_EQ(rest->lines.size(), 44u);
}

TEST(ReadNewLogLines, MissingFileIsAnError) {
  TempDir dir;
  // A missing file gives a false result, unlike an unchanged file, which gives a true one with no
  // lines and the old position.
  auto chunk = readNewLogLines(dir.file("absent.log"), 5);
  EXPECT_FALSE(chunk);
}

// Holds the tracker, the two log paths and helpers for a job and its watcher. gtest builds a new
// fixture for each test, so jobs and files do not carry over. dir must stay declared before the
// paths, as their initialisers call it. Neither log file exists until a test writes it.
class WatcherTest : public ::testing::Test {
 protected:
  TempDir dir;
  JobTracker tracker;
  std::string logFile = dir.file("velmo-python.log");
  std::string jsonFile = dir.file("velmo-python.json");

  // The default TimePoint stands for no deadline: rounds on such a job go on without timing out.
  std::string fileJob(const std::string& id, TimePoint deadline = {}) {
    tracker.CreateJobWithID(id, "file", "doc.pdf", 1, deadline);
    return id;
  }
  // The log lines name the file by the last part of the target's path, upload-1.pdf, while the job
  // was created as doc.pdf; the tests thereby show which name is matched and which is reported.
  // Without a buffer only the two files are read.
  IngestionLogWatcher watcher(const std::string& id, std::optional<LineSource> buffer = {}) {
    return IngestionLogWatcher(tracker, WatchTarget{id, "file", "/tmp/upload-1.pdf", id},
                               std::move(buffer), {logFile, jsonFile});
  }
};

TEST_F(WatcherTest, LargeFileIsFollowedFromItsTailWindow) {
  // A completion far before the window must not count; a progress line inside it must.
  append(logFile, "Successfully ingested file: upload-1.pdf\n");
  append(logFile, std::string(1 << 20, '.') + "\n");
  append(logFile, "Generating embeddings: chunks=3\n");
  auto id = fileJob("j1");
  auto w = watcher(id);
  // True means the job is still open and wants another round; false means watching is over.
  EXPECT_TRUE(w.RunRound());
  auto job = tracker.GetJob(id);
  EXPECT_EQ(job->Status, "processing");
  EXPECT_EQ(job->Progress, 78);

  // The JSON file appears only after the first round and is still picked up. Its line counts
  // through the text in its message field, and either file can finish the job.
  append(jsonFile, R"({"message":"Successfully ingested file: upload-1.pdf"})"
                   "\n");
  EXPECT_FALSE(w.RunRound());
  EXPECT_EQ(tracker.GetJob(id)->Status, "completed");
}

TEST_F(WatcherTest, ALineCutByTheTailWindowIsNotRead) {
  // The window's edge falls right after another job's tag: what is left of that line names no
  // job and must move none. A line that starts exactly at the edge is read whole.
  struct Case {
    const char* name;
    std::string before;  // the part of the line before the edge
    std::string after;   // the part after it, the line end included
    int64_t progress;
  } cases[] = {
      {"cut line", "2026-12-17 23:08:45,981 [INFO] velmo: [job=other-job] ",
       "Qdrant insert complete: chunks=1, duration_ms=0.4\n", 0},
      {"whole line at the edge", "", "Generating embeddings: chunks=1\n", 78},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // append() adds to what is there, so the file of the previous case has to go or its bytes
    // would move the edge.
    std::filesystem::remove(logFile);
    append(logFile, std::string(4096, '.') + "\n" + c.before + c.after);
    // Filler and line end take the window's size less after.size(), so the last kLogTailWindow
    // bytes begin exactly with c.after. For the second case that is 32 bytes of text, then window
    // - 33 dashes and a line end. The 4096 dots before it make the file larger than the window, so
    // reading cannot simply start at 0.
    append(logFile, std::string(kLogTailWindow - c.after.size() - 1, '-') + "\n");
    auto id = fileJob(c.name);
    auto w = watcher(id);
    EXPECT_TRUE(w.RunRound());
    EXPECT_EQ(tracker.GetJob(id)->Progress, c.progress);
  }
}

TEST_F(WatcherTest, SmallFileIsReadFromItsStart) {
  append(logFile, std::string(10 * 1024, '.') + "\nSuccessfully ingested file: upload-1.pdf\n");
  auto id = fileJob("j2");
  auto w = watcher(id);
  // The file is smaller than the tail window, so the first round already sees the completion and
  // ends the watch.
  EXPECT_FALSE(w.RunRound());
  EXPECT_EQ(tracker.GetJob(id)->Message, "Successfully ingested doc.pdf");
}

TEST_F(WatcherTest, FileReplacedByAShorterOneIsReadAgain) {
  append(logFile, std::string(2000, '.') + "\n");
  auto id = fileJob("j3");
  auto w = watcher(id);
  EXPECT_TRUE(w.RunRound());
  // The first round left the position at 2001; the new content is 27 bytes, so the watcher has to
  // start over to see it. Steps 1, 2 and 3 give 26, 30 and 34 in these tests, four points a step.
  std::ofstream(logFile, std::ios::trunc) << "Docling converting: step=2\n";
  EXPECT_TRUE(w.RunRound());
  EXPECT_EQ(tracker.GetJob(id)->Progress, 30);
}

TEST_F(WatcherTest, ALineWrittenInTwoHalvesIsReadOnce) {
  auto id = fileJob("halves");
  auto w = watcher(id);
  append(logFile, "Docling page processed: 1");
  EXPECT_TRUE(w.RunRound());
  EXPECT_EQ(tracker.GetJob(id)->Progress, 0);  // not "page 1" of a line still being written
  // The two halves join to "12/20". Had the first round moved past the half line, this one would
  // see only "2/20", which names no stage.
  append(logFile, "2/20\n");
  EXPECT_TRUE(w.RunRound());
  auto job = tracker.GetJob(id);
  EXPECT_EQ(job->Progress, 69);
  EXPECT_EQ(job->Message, "Splitting into chunks (page 12/20)...");
}

TEST_F(WatcherTest, MissingFilesAreRetriedFromTheSamePosition) {
  auto id = fileJob("j4");
  auto w = watcher(id);
  // With both files missing the round does nothing and asks for another. It must not end the
  // watch, since the backend may not have written its log yet.
  EXPECT_TRUE(w.RunRound());
  append(logFile, "Docling converting: step=1\n");
  EXPECT_TRUE(w.RunRound());
  EXPECT_EQ(tracker.GetJob(id)->Progress, 26);
}

TEST_F(WatcherTest, LineBufferStartsAtTheLast200Lines) {
  std::vector<std::pair<int64_t, std::string>> lines;
  for (int64_t i = 0; i < 300; ++i) lines.emplace_back(i, "noise");
  lines[50].second = "Successfully ingested file: upload-1.pdf";  // before the window
  lines[150].second = "Docling converting: step=3";               // inside it
  std::vector<int64_t> asked;
  // Both callbacks capture by reference, so lines added between rounds are seen. The first gives
  // the number of the next line, the second up to max lines from since on, and nothing when since
  // is at the end. Line numbers must equal indexes here, as the lookup is lines[i].
  LineSource source{[&] { return static_cast<int64_t>(lines.size()); },
                    [&](int64_t since, int max) {
                      asked.push_back(since);
                      std::vector<std::pair<int64_t, std::string>> out;
                      for (int64_t i = since; i < static_cast<int64_t>(lines.size()) && max > 0;
                           ++i, --max) {
                        out.push_back(lines[i]);
                      }
                      return out;
                    }};
  auto id = fileJob("j5");
  auto w = watcher(id, source);
  EXPECT_TRUE(w.RunRound());
  EXPECT_EQ(tracker.GetJob(id)->Progress, 34);
  lines.emplace_back(300, "Background ingestion completed for 'upload-1.pdf'");
  EXPECT_FALSE(w.RunRound());
  // A full window is followed by a further read in the same round: the buffer may hold more.
  EXPECT_EQ(asked, (std::vector<int64_t>{100, 300, 300}));
  EXPECT_EQ(tracker.GetJob(id)->Status, "completed");
}

TEST_F(WatcherTest, AFolderJobShowsTheBackendsCountOfNowNotABacklog) {
  // The backend wrote far more than one read holds since the last round (9,655 of 10,000 files
  // begun): one round shows that count, from the file and from the line buffer alike.
  std::vector<std::pair<int64_t, std::string>> buffered;
  LineSource source{[&] { return static_cast<int64_t>(buffered.size()); },
                    [&](int64_t since, int max) {
                      std::vector<std::pair<int64_t, std::string>> out;
                      for (int64_t i = since; i < static_cast<int64_t>(buffered.size()) && max > 0;
                           ++i, --max) {
                        out.push_back(buffered[i]);
                      }
                      return out;
                    }};
  for (const bool fromBuffer : {false, true}) {
    SCOPED_TRACE(fromBuffer ? "line buffer" : "log file");
    std::filesystem::remove(logFile);
    buffered.clear();
    const std::string id = fromBuffer ? "big-buffer" : "big-file";
    // Created with a total of 0; the 10000 in the expected message can come only from the lines.
    tracker.CreateJobWithID(id, "directory", "/data/big", 0, {});
    // In the buffer case the file named does not exist, and in the file case there is no buffer,
    // so each pass proves one source alone.
    IngestionLogWatcher w(tracker, WatchTarget{id, "directory", "/data/big", id},
                          fromBuffer ? std::optional(source) : std::nullopt,
                          {fromBuffer ? dir.file("none.log") : logFile});
    // A round before anything is written fixes the starting point at the beginning. Without it the
    // next round would be a first one and start near the end, with no backlog to work through.
    EXPECT_TRUE(w.RunRound());
    for (int n = 1; n <= 9655; ++n) {
      const std::string line = "[job=" + id + "] File " + std::to_string(n) +
                               "/10000 - notes/file-" + std::to_string(n) + ".md";
      if (fromBuffer) {
        // Numbers start at 0 to match the index the source looks up.
        buffered.emplace_back(n - 1, line);
      } else {
        append(logFile, line + "\n");
      }
    }
    // The lines with four-digit numbers alone take 8656 * 52 = 450,112 bytes in the file, more
    // than the 256 KiB of one read, so a single read would stop at a much older count.
    EXPECT_TRUE(w.RunRound());
    auto job = tracker.GetJob(id);
    EXPECT_EQ(job->ProcessedFiles, 9655);
    // 9655 / 10000 is 96.55 percent, cut down to 96, not rounded up.
    EXPECT_EQ(job->Progress, 96);
    EXPECT_EQ(job->Message, "Processed 9655/10000 files");
  }
}

TEST_F(WatcherTest, StopsWhenTheJobEndsOrIsGone) {
  auto done = fileJob("done");
  ASSERT_TRUE(tracker.CompleteJob(done, "ok"));
  EXPECT_FALSE(watcher(done).RunRound());

  auto gone = fileJob("gone");
  auto w = watcher(gone);
  ASSERT_TRUE(tracker.DeleteJob(gone));
  EXPECT_FALSE(w.RunRound());
  // A round on a deleted job must not bring it back.
  EXPECT_FALSE(tracker.GetJob(gone));
}

TEST_F(WatcherTest, PassedDeadlineFailsTheJob) {
  auto id = fileJob("late", jobs::Clock::now() - std::chrono::seconds(1));
  append(logFile, "Successfully ingested file: upload-1.pdf\n");
  // The log already holds the completion, yet the job fails: a passed deadline wins over lines not
  // read so far.
  EXPECT_FALSE(watcher(id).RunRound());
  auto job = tracker.GetJob(id);
  EXPECT_EQ(job->Status, "failed");
  EXPECT_EQ(job->Error, "Ingestion timed out waiting for background completion");
}

// A restore failed because its backend stopped during the call; the backend's next start
// then finishes it or puts the previous data back and says so in a line with the job's id.
TEST_F(WatcherTest, ARestoreWhoseBackendStoppedIsToldItsOutcomeByTheNextStart) {
  // The constant is followed by a reason that can vary, so the watcher has to recognise the
  // interruption by part of the error, not by equality with the whole.
  const std::string interrupted = std::string(kRestoreInterrupted) + " (rpc error: Unavailable)";
  const std::string done =
      "Restore completed at the next start of the backend: 2 documents, 4 chunks";
  struct Case {
    const char* name;
    std::string error;
    std::chrono::minutes failedAgo;
    // "@" stands for the job id, which is made only in the loop below.
    std::vector<std::string> lines;
    std::string status, message, jobError;
  } cases[] = {
      {"finished after its swap",
       interrupted,
       std::chrono::minutes(0),
       {"Restore progress: 80% - Replacing live data [job=@]",
        "Restore progress: 100% - " + done + " [job=@]"},
       "completed",
       done,
       ""},
      {"undone before its swap",
       interrupted,
       std::chrono::minutes(0),
       {"Restore progress: 80% - Replacing live data [job=@]",
        "Restore failed [job=@]: the backend stopped during the restore, before its database "
        "swap; its next start put the previous data back"},
       "failed",
       "Restore failed",
       "Restore failed: the backend stopped during the restore, before its database swap; its "
       "next start put the previous data back"},
      {"another failure is final",
       "Restore failed: bad key",
       std::chrono::minutes(0),
       {"Restore progress: 100% - " + done + " [job=@]"},
       "failed",
       "Restore failed",
       "Restore failed: bad key"},
      {"too late",
       interrupted,
       kRestoreOutcomeWait + std::chrono::minutes(1),
       {"Restore progress: 100% - " + done + " [job=@]"},
       "failed",
       "Restore failed",
       interrupted},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failedAt = jobs::Clock::now() - c.failedAgo;
    // The tracker's clock is fixed at failedAt, so FailJob dates the failure there, and "too late"
    // lies a minute beyond the wait. failedAt is captured by reference and must outlive the
    // tracker.
    JobTracker restores([&] { return failedAt; });
    const std::string id = "0123abcd-0000-4000-8000-00000000000" + std::to_string(n++);
    // The deadline is an hour ahead so that it plays no part in the outcome.
    restores.CreateJobWithID(id, "restore", "b1", 1, jobs::Clock::now() + std::chrono::hours(1));
    ASSERT_TRUE(restores.FailJob(id, c.error));
    const std::string log = dir.file("restore-" + id + ".log");
    // Creates the log empty, so the first round starts at 0 and the lines below count as new.
    append(log, "");
    IngestionLogWatcher w(restores, WatchTarget{id, "restore", "/backups/b1", id}, std::nullopt,
                          {log});
    bool watching = w.RunRound();
    // Only an interrupted restore still within the wait is watched on although its job has failed:
    // true for the first two cases, false for the last two.
    EXPECT_EQ(watching, c.failedAgo < kRestoreOutcomeWait && c.error == interrupted);
    // A copy, because the cases are const and replace() edits the text. Each line must hold an
    // "@": without one, find() gives npos and replace() throws.
    for (auto line : c.lines) {
      line.replace(line.find('@'), 1, id);
      append(log, line + "\n");
      // One round per line: the 80% line must leave the watch open, or the outcome after it would
      // go unread. Where watching has ended the lines are still written but not read, so the job
      // keeps its first error.
      if (watching) watching = w.RunRound();
    }
    EXPECT_FALSE(watching);
    auto job = restores.GetJob(id);
    EXPECT_EQ(job->Status, c.status);
    EXPECT_EQ(job->Message, c.message);
    // A late completion clears the earlier error. A late failure replaces it with the line's text,
    // less the job tag.
    EXPECT_EQ(job->Error, c.jobError);
  }
}

TEST(BackendLogFiles, FolderFromTheEnvironment) {
  struct Case {
    const char* env;  // nullptr: unset
    std::string want;
  };
  const Case cases[] = {
      {nullptr, "/srv/velmo/logs"},
      {"  ", "/srv/velmo/logs"},
      {" var/log ", "/srv/velmo/var/log"},
      {"/abs/logs", "/abs/logs"},
  };
  // Blank counts as unset and falls back to logs under the given root. A relative value is trimmed
  // and joined to that root, an absolute one is taken as it is. The variable belongs to the whole
  // process, so it is cleared after the loop for the tests that follow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    if (c.env) {
      ::setenv("LOGGING_LOG_DIRECTORY", c.env, 1);
    } else {
      ::unsetenv("LOGGING_LOG_DIRECTORY");
    }
    EXPECT_EQ(
        backendLogFiles("/srv/velmo"),
        (std::vector<std::string>{c.want + "/velmo-python.log", c.want + "/velmo-python.json"}));
  }
  ::unsetenv("LOGGING_LOG_DIRECTORY");
}

}  // namespace
}  // namespace velmo::ingestion
