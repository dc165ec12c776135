// The upload route through the real HTTP server (its body is streamed): saved files and their
// jobs, uploaded names, batches, the size cap, the backend's answers, and the life of a
// temporary file from upload to completion, failure and retry, or removal.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "http/server.h"
#include "ingestion/job_state.h"
#include "support/net.h"
#include "support/raw_http.h"
#include "support/scoped_env.h"
#include "support/text.h"
#include "webui/console_fixture.h"
#include "webui/ingest/background.h"
#include "webui/ingest/ingest_handlers.h"
#include "webui/ingest/progress_handlers.h"
#include "webui/ingest/upload_handler.h"

namespace velmo::webui {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using velmo::testing::WaitUntil;

// A cap of 64 KiB lets the size test go past it with little data.
constexpr size_t kLimit = 64 * 1024;

// This answer means only that the backend took the file on. The end of the work is reported later
// by a line in its log, which the tests write themselves with backendLogs().
velmo::v1::ToolResponse accepted() {
  velmo::v1::ToolResponse r;
  r.set_text("Accepted for ingestion.");
  return r;
}

// Error and text are separate so that a test can leave either or both empty and see which one the
// job's message is taken from.
velmo::v1::ToolResponse refused(const std::string& error, const std::string& text = "") {
  velmo::v1::ToolResponse r;
  r.set_is_error(true);
  r.set_error(error);
  r.set_text(text);
  return r;
}

// The part is always named "file"; a file name that is not empty is what makes it an upload and
// not a plain form value.
httplib::MultipartFormData file(std::string filename, std::string content) {
  return {"file", std::move(content), std::move(filename), "application/octet-stream"};
}

// With an empty file name the client sends an ordinary form field.
httplib::MultipartFormData field(std::string name, std::string value) {
  return {std::move(name), std::move(value), "", ""};
}

// An upload travels through a real server to the handlers, which create a job, save the file under
// data/temp and call the fake backend in the background. Tests then wait for that call, take the
// backend's job id from it, and append a log line with this id to end the job.
class UploadRoute : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    // The log directory is pointed into this test's own root before the routes exist, so the
    // watchers started by an upload read the file that backendLogs() writes.
    env.Set("LOGGING_LOG_DIRECTORY", (root / "logs").string());
    fs::create_directories(root / "logs");
    addRoutes([](ConsoleRoutes& r) {
      addProgressRoutes(r);
      addIngestRoutes(r);
    });
    backend.SetReply("IngestFile", accepted());
    // The tracker is shared by the whole process, so the ids already there are noted and newJobs()
    // can tell this test's jobs from older ones.
    for (const auto& job : tracker.ListAllJobs()) before.insert(job.ID);
    http::ServerOptions options;
    // Only the upload path has its body streamed, and the cap is set for that path.
    options.streamed_paths[std::string(kUploadPath)] = kLimit;
    // Port 0 lets the system choose a free port, which the tests then read from server->Port().
    server = std::make_unique<http::Server>(
        "127.0.0.1", 0,
        [this](const http::Request& q, http::Response& s) { router.ServeHTTP(q, s); }, options);
    server->Start(nullptr);
  }

  void TearDown() override {
    // Ending this test's jobs stops their watchers; the backend calls finish before the console
    // they use goes away.
    for (const auto& job : newJobs()) (void)tracker.DeleteJob(job.ID);
    // Background calls still use the fake backend and the files of this test, so they must finish
    // before the server and the base fixture are torn down.
    EXPECT_TRUE(waitForBackgroundTasks(std::chrono::seconds(15)));
    // The server's handler reaches into the fixture's router, so the server goes before the base
    // class takes its parts down.
    server.reset();
    ConsoleFixture::TearDown();
  }

  // The result is false when the exchange itself failed, so callers check it before they look at
  // status or body.
  httplib::Result upload(const httplib::MultipartFormDataItems& items) {
    httplib::Client cli("127.0.0.1", server->Port());
    return cli.Post(std::string(kUploadPath), items);
  }

  // These are copies taken at the time of the call. To see a later change a test must ask the
  // tracker again by id.
  std::vector<jobs::IngestionJob> newJobs() const {
    std::vector<jobs::IngestionJob> out;
    for (auto& job : tracker.ListAllJobs()) {
      if (!before.contains(job.ID)) out.push_back(job);
    }
    return out;
  }
  // Returns the first new job with this name. Tests use distinct names within a run, so the match
  // is clear.
  std::optional<jobs::IngestionJob> newJobNamed(const std::string& name) const {
    for (auto& job : newJobs()) {
      if (job.FileName == name) return job;
    }
    return std::nullopt;
  }

  std::vector<nlohmann::json> ingestCalls() {
    std::vector<nlohmann::json> out;
    for (auto& call : backend.calls()) {
      if (call.method == "IngestFile") out.push_back(call.request);
    }
    return out;
  }
  // The backend request that carried this original name (the last one when there are several).
  std::optional<nlohmann::json> callFor(const std::string& name) {
    // Going on to the end instead of stopping at the first match is what lets the retry test read
    // the second request for the same file.
    std::optional<nlohmann::json> found;
    for (auto& call : ingestCalls()) {
      if (call["original_name"] == name) found = call;
    }
    return found;
  }

  std::vector<std::string> tempFiles() const {
    std::vector<std::string> names;
    // No temp directory simply means that nothing has been saved, and iterating a missing one
    // would throw.
    if (!fs::exists(root / "data" / "temp")) return names;
    for (const auto& entry : fs::directory_iterator(root / "data" / "temp")) {
      names.push_back(entry.path().string());
    }
    return names;
  }

  void backendLogs(const std::string& line) {
    // The stream is a temporary that closes at the end of the statement, so the line is on disk
    // when the call returns. Appending keeps the earlier lines in place.
    std::ofstream(root / "logs" / "velmo-python.log", std::ios::app) << line << "\n";
  }

  bool waitStatus(const std::string& id, const std::string& status) {
    return WaitUntil(
        [&] {
          // The job is fetched anew on each try, and one that has vanished counts as not there yet
          // instead of being dereferenced.
          auto job = tracker.GetJob(id);
          return job && job->Status == status;
        },
        seconds(10));
  }

  velmo::testing::ScopedEnv env;
  jobs::JobTracker& tracker = ingestion::globalJobTracker();
  std::set<std::string> before;
  std::unique_ptr<http::Server> server;
};

TEST_F(UploadRoute, AFileIsSavedPrivatelyAndHandedToTheBackend) {
  // The blanks around the source are there to be trimmed: the job and the backend request must
  // both carry "team".
  auto res = upload(
      {file("notes.md", "# Notes\nharbour"), field("source", "  team  "), field("force", "true")});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("Ingestion started for notes.md — see Active Jobs above for progress."),
            std::string::npos);
  EXPECT_NE(res->body.find(R"(<div id="active-jobs-container" hx-swap-oob="innerHTML">)"),
            std::string::npos);
  EXPECT_NE(res->body.find("notes.md"), std::string::npos);

  auto job = newJobNamed("notes.md");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Type, "file");
  EXPECT_EQ(job->TotalFiles, 1);
  EXPECT_EQ(job->OriginalSource, "team");
  EXPECT_TRUE(job->ForceReindex);
  EXPECT_FALSE(job->Internal);
  const fs::path saved = job->OriginalFilePath;
  // The saved name is made by the server, and only the extension is taken from the upload; the
  // original name travels separately as original_name.
  EXPECT_EQ(saved.parent_path(), root / "data" / "temp");
  EXPECT_TRUE(saved.filename().string().starts_with("upload-"));
  EXPECT_EQ(saved.extension(), ".md");
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  // Only the owner may read or write the saved upload, whatever the umask.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The backend is called after the page has its reply, so the request may not be there yet.
  ASSERT_TRUE(WaitUntil([&] { return callFor("notes.md").has_value(); }, seconds(10)));
  auto call = *callFor("notes.md");
  EXPECT_EQ(call["file_path"], saved.string());
  EXPECT_EQ(call["source"], "team");
  EXPECT_EQ(call["force"], true);
  EXPECT_EQ(call["job_id"].get<std::string>().size(), 36u);
  // Progress 20 is set once the backend has accepted the file, which can be a moment after the
  // request was recorded, hence the second wait.
  ASSERT_TRUE(WaitUntil([&] { return tracker.GetJob(job->ID)->Progress == 20; }, seconds(10)));
  EXPECT_EQ(tracker.GetJob(job->ID)->Message, "Processing in background...");
  // The file waits for its job to end.
  EXPECT_TRUE(fs::exists(saved));
}

TEST_F(UploadRoute, UploadedNamesAreNeverPaths) {
  // The name tries to climb out of the directory and carries markup. Only its last component is
  // kept, and that is escaped in the page but stored unescaped in the job.
  auto res = upload({file("../../x/<b>e&.md", "one")});
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("Ingestion started for &lt;b&gt;e&amp;.md"), std::string::npos);
  EXPECT_EQ(res->body.find("<b>e"), std::string::npos);
  auto job = newJobNamed("<b>e&.md");
  ASSERT_TRUE(job);
  EXPECT_EQ(fs::path(job->OriginalFilePath).parent_path(), root / "data" / "temp");
  EXPECT_EQ(fs::path(job->OriginalFilePath).extension(), ".md");
  ASSERT_TRUE(WaitUntil([&] { return callFor("<b>e&.md").has_value(); }, seconds(10)));
  // A file picked alone is no folder's member: the backend refuses a kind it does not read.
  EXPECT_EQ((*callFor("<b>e&.md"))["in_folder"], false);

  // From the folder form, the path inside the folder is kept, so same-named files stay apart,
  // and each goes as a folder's member: what the backend does not read is skipped, not failed.
  res = upload({field("relative_paths", "true"), file("proj/a/README.md", "a"),
                file("proj/b/README.md", "b"), file("../../proj/../c.md", "c")});
  ASSERT_TRUE(res);
  // The third name was sent as "../../proj/../c.md". Its ".." parts are dropped and not resolved,
  // so it becomes proj/c.md; resolving them would have given a path outside proj.
  for (const char* name : {"proj/a/README.md", "proj/b/README.md", "proj/c.md"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(newJobNamed(name));
    EXPECT_TRUE(WaitUntil([&] { return callFor(name).has_value(); }, seconds(10)));
    EXPECT_EQ((*callFor(name))["in_folder"], true);
  }
}

TEST_F(UploadRoute, SeveralFilesMakeOneBatchThatEndsWithItsMembers) {
  auto res = upload({file("a.md", "alpha"), file("b.txt", "beta"), file("c.md", "gamma")});
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("Ingestion started for 3 files — see Active Jobs above"),
            std::string::npos);
  // A batch is named by its file count, and the members are separate jobs under their own file
  // names.
  auto batch = newJobNamed("3 files");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->Type, "batch");
  EXPECT_EQ(batch->TotalFiles, 3);
  EXPECT_EQ(batch->FileNames, (std::vector<std::string>{"a.md", "b.txt", "c.md"}));
  auto member = newJobNamed("a.md");
  ASSERT_TRUE(member);
  // Internal is what keeps the member out of the active list checked below.
  EXPECT_TRUE(member->Internal);
  // The batch must outlast its members, so with three files its deadline lies about 180 s after
  // theirs. The second either way allows for the clock being read at separate moments.
  const auto extra = batch->DeadlineAt - member->DeadlineAt;
  EXPECT_GE(extra, seconds(179));
  EXPECT_LE(extra, seconds(181));
  // Only the batch is listed.
  int listed = 0;
  for (const auto& job : tracker.ListActiveJobs()) {
    if (job.ID == batch->ID) ++listed;
    EXPECT_NE(job.ID, member->ID);
  }
  EXPECT_EQ(listed, 1);

  // Two members complete, one fails: the batch completes with a summary and its members go,
  // with their files.
  ASSERT_TRUE(WaitUntil([&] { return ingestCalls().size() >= 3 && callFor("c.md"); }, seconds(10)));
  backendLogs("Ingestion completed [job=" + callFor("a.md")->at("job_id").get<std::string>() +
              "]: a.md");
  // The lines are matched by the id in brackets. Of the text after it, the file name is cut off
  // and "empty" is left as the reason.
  backendLogs("Ingestion failed [job=" + callFor("b.txt")->at("job_id").get<std::string>() +
              "]: b.txt: empty");
  backendLogs("Ingestion completed [job=" + callFor("c.md")->at("job_id").get<std::string>() +
              "]: c.md");
  ASSERT_TRUE(waitStatus(batch->ID, "completed"));
  const auto ended = tracker.GetJob(batch->ID);
  // The counts come from the members' outcomes: 2 + 0 + 1 = 3. One failed member does not fail the
  // batch.
  EXPECT_EQ(ended->Message, "Processed 3 files: 2 ingested, 0 skipped, 1 failed");
  ASSERT_TRUE(ended->Counts);
  EXPECT_EQ(ended->Counts->FailedFiles, (std::vector<jobs::FailedFile>{{"b.txt", "empty"}}));
  // The clean-up may come just after the batch's status changes, so it is waited for. The failed
  // member's file goes too, unlike that of a file uploaded alone, which is kept for a retry.
  EXPECT_TRUE(
      WaitUntil([&] { return !tracker.GetJob(member->ID) && tempFiles().empty(); }, seconds(10)));
}

TEST_F(UploadRoute, RequestsWithoutFilesOrNotMultipart) {
  // A valid form that holds only a field gets a notice and creates no job.
  auto none = upload({field("source", "x")});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
  EXPECT_NE(none->body.find("No files uploaded"), std::string::npos);

  httplib::Client cli("127.0.0.1", server->Port());
  // A body that is not multipart is turned down with its own message, again as a page with status
  // 200.
  auto plain = cli.Post(std::string(kUploadPath), "file=x", "application/x-www-form-urlencoded");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_NE(plain->body.find("Failed to parse form data"), std::string::npos);
  EXPECT_TRUE(newJobs().empty());
}

TEST_F(UploadRoute, AnUploadAboveTheCapIsRefusedAndLeavesNothing) {
  // Announced: refused before a byte of it is read.
  {
    // A raw connection is used because it can announce a body and then send none. The 413 must
    // come from the Content-Length alone.
    velmo::testing::RawConnection conn(server->Port());
    ASSERT_TRUE(
        conn.Send("POST /ui/ingest/file HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                  "multipart/form-data; boundary=b\r\nContent-Length: " +
                  std::to_string(kLimit + 1000) + "\r\n\r\n"));
    auto reply = conn.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
  }

  // Chunked: the first file is written, then the second passes the cap while it arrives.
  const std::string boundary = "velmo-test-boundary";
  // The body is written by hand, with the first part complete and the second left open: the
  // refusal comes before a closing boundary would matter.
  std::string body =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"first.md\"\r\n"
      "\r\nfirst file\r\n--" +
      boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"huge.md\"\r\n\r\n";
  body += std::string(kLimit + 8192, 'y');  // beyond what the parser holds back
  velmo::testing::RawConnection conn(server->Port());
  ASSERT_TRUE(
      conn.Send("POST /ui/ingest/file HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                "multipart/form-data; boundary=" +
                boundary + "\r\nTransfer-Encoding: chunked\r\n\r\n"));
  char size[32];
  // The body goes out in pieces of 4096 bytes with no total announced, so the server can only find
  // the excess by counting as it reads.
  for (size_t at = 0; at < body.size(); at += 4096) {
    const std::string piece = body.substr(at, 4096);
    // A chunk starts with its size in hexadecimal: a full piece of 4096 bytes is sent as "1000".
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    if (!conn.Send(size + piece + "\r\n")) break;  // the server may close as soon as it refuses
  }
  auto reply = conn.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  // first.md had already arrived whole when the cap was passed, so its saved file must be removed,
  // and no job or backend call may have been made for it.
  EXPECT_TRUE(tempFiles().empty());
  EXPECT_TRUE(newJobs().empty());
  EXPECT_TRUE(ingestCalls().empty());
}

TEST_F(UploadRoute, BackendRefusalsFailTheJob) {
  // The job's error is the reply's error if there is one, else its text, else a general phrase. A
  // failed call has a prefix of its own.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"error text",
       [&] { backend.SetReply("IngestFile", refused("Unsupported file type '.png'")); },
       "Unsupported file type '.png'"},
      {"only a text", [&] { backend.SetReply("IngestFile", refused("", "cannot read")); },
       "cannot read"},
      {"nothing said", [&] { backend.SetReply("IngestFile", refused("")); },
       "Ingestion failed: unknown error"},
      {"call failed",
       [&] {
         backend.SetFailure("IngestFile", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
       },
       "Ingestion failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Each case uploads under its own name, because the jobs of earlier cases are still in the
    // tracker.
    const std::string name = std::string(c.name) + ".md";
    // The upload itself succeeds: the backend's refusal comes later and shows only in the job.
    ASSERT_TRUE(upload({file(name, "x")}));
    auto job = newJobNamed(name);
    ASSERT_TRUE(job);
    ASSERT_TRUE(waitStatus(job->ID, "failed"));
    auto failed = tracker.GetJob(job->ID);
    // A prefix is compared because what follows "Ingestion failed: " for a failed call comes from
    // the gRPC status.
    EXPECT_TRUE(failed->Error.starts_with(c.error)) << failed->Error;
    // Kept for a retry.
    EXPECT_TRUE(fs::exists(failed->OriginalFilePath));
  }
}

TEST_F(UploadRoute, TemporaryFileLivesUntilItsJobCompletesOrGoes) {
  // Completed: the file goes with the completion.
  ASSERT_TRUE(upload({file("done.md", "x")}));
  // The returned copy keeps the path of the saved file, which the test needs after the job has
  // ended.
  auto done = newJobNamed("done.md");
  ASSERT_TRUE(WaitUntil([&] { return callFor("done.md").has_value(); }, seconds(10)));
  backendLogs("Ingestion completed [job=" + callFor("done.md")->at("job_id").get<std::string>() +
              "]: done.md (chunks=1)");
  ASSERT_TRUE(waitStatus(done->ID, "completed"));
  // There is no wait here: the file must already be gone by the time the status reads "completed".
  EXPECT_FALSE(fs::exists(done->OriginalFilePath));

  // Failed, then retried: the same file goes to the backend again under a new backend job id
  // and a fresh deadline; the file goes once the retry completes.
  backend.SetReply("IngestFile", refused("Unsupported file type '.png': shot.png"));
  ASSERT_TRUE(upload({file("shot.png", "\x89PNG")}));
  auto shot = newJobNamed("shot.png");
  ASSERT_TRUE(waitStatus(shot->ID, "failed"));
  // The first request is copied before the retry, since callFor() will afterwards return the newer
  // one.
  const auto firstCall = *callFor("shot.png");
  EXPECT_TRUE(fs::exists(shot->OriginalFilePath));

  // The backend is made to accept before the retry is posted, or the second attempt would be
  // refused like the first.
  backend.SetReply("IngestFile", accepted());
  auto retry = serve("POST", "/ui/ingest/retry",
                     {{"Content-Type", "application/x-www-form-urlencoded"}}, "job_id=" + shot->ID);
  EXPECT_EQ(retry.status, 200);
  EXPECT_TRUE(retry.body.starts_with(R"(<div class="progress-container" hx-get="/ui/progress/)"));
  EXPECT_NE(retry.body.find("Retrying..."), std::string::npos);
  // The third request is the retry: the first was for done.md and the second for the refused
  // shot.png.
  ASSERT_TRUE(WaitUntil([&] { return ingestCalls().size() >= 3; }, seconds(10)));
  const auto secondCall = *callFor("shot.png");
  EXPECT_EQ(secondCall["file_path"], firstCall["file_path"]);
  // With a new backend id, log lines about the first attempt cannot end the second one.
  EXPECT_NE(secondCall["job_id"], firstCall["job_id"]);
  auto retried = tracker.GetJob(shot->ID);
  EXPECT_EQ(retried->RetryCount, 1);
  // The copy in shot still holds the deadline of the first attempt, which is what the new one is
  // compared with.
  EXPECT_GT(retried->DeadlineAt, shot->DeadlineAt);
  EXPECT_TRUE(fs::exists(shot->OriginalFilePath));
  backendLogs("Ingestion completed [job=" + secondCall["job_id"].get<std::string>() +
              "]: shot.png");
  ASSERT_TRUE(waitStatus(shot->ID, "completed"));
  EXPECT_FALSE(fs::exists(shot->OriginalFilePath));

  // Removed: the file goes with the job.
  ASSERT_TRUE(upload({file("gone.md", "x")}));
  auto gone = newJobNamed("gone.md");
  ASSERT_TRUE(WaitUntil([&] { return callFor("gone.md").has_value(); }, seconds(10)));
  ASSERT_TRUE(tracker.DeleteJob(gone->ID));
  // The file is removed within DeleteJob, so it is looked for at once. An empty directory then
  // shows that none of the three uploads left anything.
  EXPECT_FALSE(fs::exists(gone->OriginalFilePath));
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(UploadRoute, ARetryAfterTheFirstDeadlineGetsItsOwnTime) {
  fs::create_directories(root / "data" / "temp");
  const auto path = (root / "data" / "temp" / "upload-late01.md").string();
  velmo::testing::WriteText(path, "late");
  // The job is set up as timed out, with a deadline already past, because a retry that kept this
  // deadline would be ended by the next poll.
  auto stored = tracker.CreateJob("file", "late.md", 1, jobs::Clock::now() - seconds(1));
  {
    // The path is what a retry sends again. It is set under the job's mutex, and the block ends
    // before the tracker is called.
    std::lock_guard lock(stored->Mu);
    stored->OriginalFilePath = path;
  }
  ASSERT_TRUE(tracker.FailJob(stored->ID, "Ingestion timed out"));
  auto retry =
      serve("POST", "/ui/ingest/retry", {{"Content-Type", "application/x-www-form-urlencoded"}},
            "job_id=" + stored->ID);
  ASSERT_EQ(retry.status, 200);
  ASSERT_TRUE(WaitUntil([&] { return callFor("late.md").has_value(); }, seconds(10)));
  // A poll of its card does not time it out, nor does its watcher.
  auto poll = serve("GET", "/ui/progress/" + stored->ID);
  // A poll ends an overdue job, so getting a card back shows that the retry has a new deadline.
  EXPECT_TRUE(poll.body.starts_with(R"(<div class="progress-container" hx-get=)")) << poll.body;
  auto job = tracker.GetJob(stored->ID);
  EXPECT_EQ(job->Status, "processing");
  // The retry has roughly five minutes from now, with some seconds of slack for the steps in
  // between.
  EXPECT_GT(job->DeadlineAt, jobs::Clock::now() + seconds(290));
}

TEST_F(UploadRoute, RetryRefusals) {
  auto done = tracker.CreateJob("file", "done.md", 1, {});
  ASSERT_TRUE(tracker.CompleteJob(done->ID, "ok"));
  // This job never gets an OriginalFilePath, and the last part of the test depends on that.
  auto folder = tracker.CreateJob("directory", "docs", 2, {});
  ASSERT_TRUE(tracker.FailJob(folder->ID, "boom"));
  // The refusals come in order: no id, an unknown id, then a job that is not failed. Here they are
  // status 400 with plain text, compared in full.
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"", 400, "job_id required"},
      {"job_id=", 400, "job_id required"},
      {"job_id=no-such-job", 400, "job not found: no-such-job"},
      {"job_id=" + done->ID, 400,
       "job " + done->ID + " is not in failed status (current: completed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = serve("POST", "/ui/ingest/retry",
                     {{"Content-Type", "application/x-www-form-urlencoded"}}, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.reply);
  }
  // A folder job has no file to send again: the card shows the reset, the job fails at once.
  auto res = serve("POST", "/ui/ingest/retry",
                   {{"Content-Type", "application/x-www-form-urlencoded"}}, "job_id=" + folder->ID);
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("Retrying..."), std::string::npos);
  // The failure is set before the reply returns, so it can be read without waiting. The attempt
  // still counts as a retry even though nothing was sent.
  auto job = tracker.GetJob(folder->ID);
  EXPECT_EQ(job->Status, "failed");
  EXPECT_EQ(job->Error, "Original file path not available for retry");
  EXPECT_EQ(job->RetryCount, 1);
}

}  // namespace
}  // namespace velmo::webui
