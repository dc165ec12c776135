// The backup handlers against the fake backend: what a create or restore post sends and makes,
// the refusals that make nothing, how the call's own answer ends the job, the backup list, and
// the backup tab of the status page.
#include "webui/status/backup_handlers.h"

#include <gtest/gtest.h>

#include <chrono>

#include "ingestion/job_state.h"
#include "ingestion/job_uuid.h"
#include "ingestion/log_watcher.h"
#include "pythonclient/repeat_rule.h"
#include "support/net.h"
#include "support/text.h"
#include "webui/console_fixture.h"
#include "webui/status/status_handlers.h"
#include "webui/status/status_view.h"

namespace velmo::webui {
namespace {

using namespace std::chrono_literals;
using velmo::testing::Contains;

// Takes the text first because most cases need only that; the fixture's builder expects the
// structured part first. The error flag and the error text are separate, so a case can set the
// flag and leave the reason in the text.
velmo::v1::ToolResponse reply(const std::string& text, const std::string& structuredJson = "",
                              bool isError = false, const std::string& error = "") {
  velmo::v1::ToolResponse r = testing::toolReply(structuredJson, text);
  r.set_is_error(isError);
  r.set_error(error);
  return r;
}

const std::map<std::string, std::string> kForm = {
    {"Content-Type", "application/x-www-form-urlencoded"}};

// Serves requests through the real routes with a fake backend behind them. The tests read what the
// backend received and what the global job tracker holds, and the job id in a backend call links
// the two.
class BackupHandlers : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    // This folder is the expected fallback for an empty output folder, the folder the list asks
    // for and the value shown on the status page.
    cfg.BackupDefaultDir = (root / "data" / "backups").string();
    addRoutes(addStatusRoutes);
  }

  // Posts and gives the id of the job it made: the job id of the backend call it caused.
  std::pair<http::Response, std::string> post(const std::string& target, const std::string& body,
                                              const std::string& method) {
    // Counted before the post, so a call of the same method from an earlier post cannot be taken
    // for the new one.
    const size_t before = callsOf(method).size();
    auto res = serve("POST", target, kForm, body);
    std::string id;
    // The response may come back before the backend has been called, hence the wait. An ASSERT
    // cannot be used here, because it returns without a value and this method has a result.
    EXPECT_TRUE(velmo::testing::WaitUntil([&] { return callsOf(method).size() > before; }, 10s));
    // If no call arrives the id stays empty, and the callers' length check or job lookup fails in
    // turn.
    if (auto calls = callsOf(method); calls.size() > before) id = calls.back()["job_id"];
    return {res, id};
  }

  // Keeps the order of arrival, so the last element is the newest call of that method.
  std::vector<nlohmann::json> callsOf(const std::string& method) {
    std::vector<nlohmann::json> out;
    for (auto& call : backend.calls()) {
      if (call.method == method) out.push_back(call.request);
    }
    return out;
  }

  // Waits until the backend call has ended the job.
  jobs::IngestionJob ended(const std::string& id) {
    // Lives outside the lambda so that the last state seen is still there after the wait, even
    // when time ran out.
    std::optional<jobs::IngestionJob> job;
    EXPECT_TRUE(velmo::testing::WaitUntil(
        [&] {
          job = ingestion::globalJobTracker().GetJob(id);
          // A job that the tracker does not know keeps the wait going; any state other than
          // "processing" counts as the end.
          return job && job->Status != "processing";
        },
        10s))
        << id;
    // After a timeout this gives the last state seen, or an empty job if there was none, so the
    // caller's checks fail without reading an empty optional.
    return job.value_or(jobs::IngestionJob{});
  }

  // Gives a null value when there was no such call. Looking up a key in it gives null again, so a
  // comparison fails and the test does not crash.
  nlohmann::json lastCall(const std::string& method) {
    auto calls = callsOf(method);
    return calls.empty() ? nlohmann::json() : calls.back();
  }
};

TEST_F(BackupHandlers, CreateSendsTheFormAndAnswersWithTheJobsCard) {
  backend.SetReply("CreateBackup", reply("Backup created: /b/velmo-backup-1\nDocuments: 3"));
  const auto before = jobs::Clock::now();
  // The two plus signs decode to two spaces. Once trimmed, the folder is empty and the configured
  // default is sent in its place, as checked below.
  auto [res, id] = post("/ui/backup/create", "label=&output_dir=++", "CreateBackup");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(Contains(res.body, "progress-container"));
  // 36 is the length of a UUID in text form, with its four hyphens. The test stops here otherwise,
  // since all that follows looks the job up by this id.
  ASSERT_EQ(id.size(), 36u);

  auto job = ingestion::globalJobTracker().GetJob(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Type, "backup");
  EXPECT_EQ(job->FileName, "");
  EXPECT_EQ(job->TotalFiles, 1);
  // The backup call's own 1800 s, and 300 s for the last log lines.
  EXPECT_GE(job->DeadlineAt, before + 2100s);
  // The lower bound uses the clock from before the post and this one the clock from after it, so
  // the deadline may vary only by the time the post took.
  EXPECT_LE(job->DeadlineAt, jobs::Clock::now() + 2100s);

  // The reply has two lines and only the first becomes the job's message; the document count is
  // left out.
  EXPECT_EQ(ended(id).Message, "Backup created: /b/velmo-backup-1");
  auto call = lastCall("CreateBackup");
  EXPECT_EQ(call["output_dir"], cfg.BackupDefaultDir);
  EXPECT_EQ(call["label"], "");
  // The backend gets the same id that the tracker uses, which ties its work to the job on the
  // page.
  EXPECT_EQ(call["job_id"], id);
  EXPECT_EQ(collector.GetAllStats()["webui_backup_create"].TotalRequests, 1);

  // The label loses the spaces around it, and a folder that was given replaces the default.
  auto second = post("/ui/backup/create", "label=+nightly+&output_dir=%2Ftmp%2Fb", "CreateBackup");
  // Waits for the job to end, so it is not still running in the shared tracker when the next test
  // begins.
  ended(second.second);
  call = lastCall("CreateBackup");
  EXPECT_EQ(call["label"], "nightly");
  EXPECT_EQ(call["output_dir"], "/tmp/b");
}

TEST_F(BackupHandlers, RestoreRefusalsMakeNoJob) {
  // The path is checked after trimming, so blanks count as missing. The confirmation is compared
  // exactly: neither other capitals nor a leading space are accepted. The last case has a valid
  // form and is refused only because the key came in the address.
  struct Case {
    std::string target, body, message;
  } cases[] = {
      {"/ui/backup/restore", "backup_path=+++&confirm=true", "Backup path is required"},
      {"/ui/backup/restore", "confirm=true", "Backup path is required"},
      {"/ui/backup/restore", "backup_path=x", "You must confirm the restore operation"},
      {"/ui/backup/restore", "backup_path=x&confirm=TRUE",
       "You must confirm the restore operation"},
      {"/ui/backup/restore", "backup_path=x&confirm=+true",
       "You must confirm the restore operation"},
      {"/ui/backup/restore?old_encryption_key=ab", "backup_path=x&confirm=true",
       "Send the old encryption key in the form, not in the address"},
  };
  // The tracker is shared by the whole process and may hold jobs of other tests, so the count is
  // compared with its earlier value and not with zero.
  const int64_t jobsBefore = ingestion::globalJobTracker().GetJobCount();
  for (const auto& c : cases) {
    auto res = serve("POST", c.target, kForm, c.body);
    // A refusal is a normal page fragment with status 200; only the message tells it from a
    // success.
    EXPECT_EQ(res.status, 200) << c.body;
    EXPECT_TRUE(Contains(res.body, "<p style=\"color:#a0a0a0;font-size:14px;\">" + c.message))
        << c.body << "\n"
        << res.body;
  }
  EXPECT_EQ(ingestion::globalJobTracker().GetJobCount(), jobsBefore);
  EXPECT_TRUE(backend.calls().empty());
  // Refused posts are not counted in the statistics either, unlike the accepted ones in the other
  // tests.
  EXPECT_TRUE(collector.GetAllStats().empty());
}

TEST_F(BackupHandlers, RestoreNamesTheJobAfterTheFolderAndSendsThePathAndKey) {
  // The path arrives as " data/backups/x/ " and the key as " abc ". Both are trimmed, but the
  // slash at the end of the path is part of it and is sent on.
  auto [res, id] = post("/ui/backup/restore",
                        "backup_path=+data%2Fbackups%2Fx%2F+&old_encryption_key=+abc+&confirm=true",
                        "RestoreBackup");
  ASSERT_EQ(id.size(), 36u);
  // The job is named after the last folder, "x", even though the path ends in a slash.
  EXPECT_EQ(ingestion::globalJobTracker().GetJob(id)->FileName, "x");
  EXPECT_EQ(ingestion::globalJobTracker().GetJob(id)->Type, "restore");
  ended(id);
  auto call = lastCall("RestoreBackup");
  EXPECT_EQ(call["backup_path"], "data/backups/x/");
  EXPECT_EQ(call["old_encryption_key"], "abc");
  EXPECT_EQ(call["job_id"], id);
  EXPECT_EQ(collector.GetAllStats()["webui_backup_restore"].TotalRequests, 1);
}

TEST_F(BackupHandlers, TheCallsOwnAnswerEndsTheJob) {
  // Three kinds of answer are covered: a good reply, a reply that carries an error, and a call
  // that fails outright. An empty good reply gets a standard message, and an error reply without
  // an error text uses its ordinary text as the reason.
  struct Case {
    const char* path;
    const char* method;
    std::optional<grpc::Status> failure;
    velmo::v1::ToolResponse answer;
    const char* status;
    const char* message;  // the job's message, or the start of its error when failed
  } cases[] = {
      {"/ui/backup/create", "CreateBackup", std::nullopt, reply("Backup created: /b/1\nmore"),
       "completed", "Backup created: /b/1"},
      {"/ui/backup/create", "CreateBackup", std::nullopt, reply(""), "completed",
       "Backup completed"},
      {"/ui/backup/create", "CreateBackup", std::nullopt,
       reply("", "", true, "Cannot create backup folder /x: Permission denied"), "failed",
       "Backup failed: Cannot create backup folder /x: Permission denied"},
      {"/ui/backup/create", "CreateBackup", grpc::Status(grpc::StatusCode::INTERNAL, "disk full"),
       reply(""), "failed", "Backup failed: "},
      {"/ui/backup/restore", "RestoreBackup", std::nullopt, reply("Restored backup /b/1: 3 docs"),
       "completed", "Restored backup /b/1: 3 docs"},
      {"/ui/backup/restore", "RestoreBackup", std::nullopt, reply("not a backup", "", true),
       "failed", "Restore failed: not a backup"},
      {"/ui/backup/restore", "RestoreBackup",
       grpc::Status(grpc::StatusCode::UNAVAILABLE, "backend gone"), reply(""), "failed",
       "Restore failed: "},
  };
  for (const auto& c : cases) {
    backend.SetReply(c.method, c.answer);
    // In the table the outright failure is the last case of each method, so no later case depends
    // on a new reply undoing it.
    if (c.failure) backend.SetFailure(c.method, *c.failure);
    // One body serves both paths: the restore needs these two fields, and the create post works
    // with them present.
    auto job = ended(post(c.path, "backup_path=b&confirm=true", c.method).second);
    EXPECT_EQ(job.Status, c.status) << c.message;
    // Errors are compared by their start only, because the text of a failed call follows the
    // prefix.
    if (job.Status == "failed") {
      EXPECT_TRUE(job.Error.starts_with(c.message)) << job.Error;
    } else {
      EXPECT_EQ(job.Message, c.message);
    }
  }
}

TEST(EndJobWithReply, AJobAlreadyEndedByItsWatcherStaysAsItIs) {
  jobs::JobTracker tracker;
  const std::string id = tracker.CreateJob("backup", "", 1, jobs::TimePoint{})->ID;
  // Ends the job the way a log watcher would, before the reply of the call is known.
  ASSERT_TRUE(tracker.CompleteJob(id, "Backup created: /b/1"));
  // The late failure must not turn a finished backup into a failed one.
  endJobWithReply(tracker, id, "Backup",
                  std::unexpected(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "late")));
  EXPECT_EQ(tracker.GetJob(id)->Status, "completed");

  const std::string failed = tracker.CreateJob("restore", "", 1, jobs::TimePoint{})->ID;
  ASSERT_TRUE(tracker.FailJob(failed, "Restore failed: bad key"));
  // The other direction: a good reply that comes late must neither revive a failed job nor replace
  // its error.
  endJobWithReply(tracker, failed, "Restore", reply("Restored"));
  EXPECT_EQ(tracker.GetJob(failed)->Status, "failed");
  EXPECT_EQ(tracker.GetJob(failed)->Error, "Restore failed: bad key");
}

// A restore that reached its backend and then lost it is not over: the backend's next start
// finishes or undoes it, and the job's error says so. Everything else fails as it always did.
TEST(EndJobWithReply, ARestoreWhoseBackendWentAwaySaysItsNextStartDecides) {
  // The job waits only when three things hold: it is a restore, it was sent, and the status is
  // UNAVAILABLE or CANCELLED. The other cases each break one of these. Marking the outcome as
  // unknown changes nothing for either kind.
  struct Case {
    const char* kind;
    bool sent;
    grpc::StatusCode code;
    bool waits;
    bool outcomeUnknown = false;  // as the client fails a changing call whose connection broke
  } cases[] = {
      {"Restore", true, grpc::StatusCode::UNAVAILABLE, true},
      {"Restore", true, grpc::StatusCode::CANCELLED, true},
      {"Restore", true, grpc::StatusCode::UNAVAILABLE, true, true},
      {"Restore", false, grpc::StatusCode::UNAVAILABLE, false},  // never sent
      {"Restore", true, grpc::StatusCode::FAILED_PRECONDITION, false},
      {"Restore", true, grpc::StatusCode::DEADLINE_EXCEEDED, false},
      {"Restore", true, grpc::StatusCode::UNKNOWN, false},  // the backend's own failure
      {"Backup", true, grpc::StatusCode::UNAVAILABLE, false},
      {"Backup", true, grpc::StatusCode::UNAVAILABLE, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.code) + (c.sent ? " sent" : "") +
                 (c.outcomeUnknown ? " outcome unknown" : ""));
    jobs::JobTracker tracker;
    // The conversion to a string matters: comparing two character pointers would compare addresses
    // and not the text.
    const std::string type = c.kind == std::string("Backup") ? "backup" : "restore";
    const std::string id = tracker.CreateJob(type, "", 1, jobs::TimePoint{})->ID;
    grpc::Status status(c.code, "Socket closed");
    // Wraps the status as the client does for a call that changes the store. The lookup result is
    // dereferenced directly, so both method names must be present in that table.
    if (c.outcomeUnknown) {
      status = pythonclient::OutcomeUnknown(
          *pythonclient::FindStoreChange(type == "backup" ? "CreateBackup" : "RestoreBackup"),
          status);
    }
    endJobWithReply(tracker, id, c.kind, std::unexpected(status), c.sent);
    auto job = tracker.GetJob(id);
    EXPECT_EQ(job->Status, "failed");
    // Compared with the flag in both directions, so the special wording must appear when expected
    // and stay away otherwise.
    EXPECT_EQ(job->Error.starts_with(ingestion::kRestoreInterrupted), c.waits) << job->Error;
    // This holds for the waiting cases too, so the special wording has to begin with "Restore
    // failed: " itself.
    EXPECT_TRUE(job->Error.starts_with(std::string(c.kind) + " failed: ")) << job->Error;
    EXPECT_NE(job->Error.find("Socket closed"), std::string::npos) << job->Error;
    // The tracker's job alone must be enough to recognise a restore that is still undecided, and
    // this has to agree with the wording of its error.
    EXPECT_EQ(ingestion::awaitsRestoreOutcome(*job, jobs::Clock::now()), c.waits);
  }
}

TEST(LastPathElement, BothSeparatorsTrailingOnesAndDrives) {
  // Separators at the end are skipped, even several of them, and the colon after a drive letter
  // separates like a slash. A path made only of separators has no last element and gives an empty
  // name.
  struct Case {
    const char* path;
    const char* last;
  } cases[] = {
      {"data/backups/x/", "x"},
      {"C:\\backups\\velmo-1\\\\", "velmo-1"},
      {"C:velmo-2", "velmo-2"},
      {"plain", "plain"},
      {"/", ""},
      {"a/b\\c", "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(lastPathElement(c.path), c.last) << c.path;
}

TEST(ParseBackupList, OnlyObjectsAndOnlyTheirTypedKeys) {
  // The number and the string in the list are skipped. The last object is kept, but its name is a
  // number and its flag a string, so both fields keep their empty defaults.
  auto entries = parseBackupList(reply("", R"({"backups": [
      {"path": "/b/one", "name": "one", "timestamp": "2026-01-01T00:00:00Z", "label": "L",
       "size_human": "1.0 MB", "encryption_enabled": true},
      7,
      "two",
      {"name": 2, "encryption_enabled": "true"}]})"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Path, "/b/one");
  EXPECT_EQ(entries[0].SizeHuman, "1.0 MB");
  EXPECT_TRUE(entries[0].EncryptionEnabled);
  EXPECT_EQ(entries[1].Name, "");
  EXPECT_FALSE(entries[1].EncryptionEnabled);

  // No structured part, a "backups" value that is not a list, and a missing key all give an empty
  // list and no error.
  for (const char* structured : {"", R"({"backups": {"a": 1}})", R"({"total": 0})"}) {
    EXPECT_TRUE(parseBackupList(reply("", structured)).empty()) << structured;
  }
}

TEST(ParseBackupList, TellsTheOriginAndListsRefusedBackupsAfterTheGoodOnes) {
  // The raw string needs its own delimiter here, because the reason ends in a bracket followed by
  // a quote, which would close a plain raw string.
  auto entries = parseBackupList(reply("", R"~({"backups": [
      {"path": "/b/one", "name": "one", "origin": "written by this installation",
       "written_here": true},
      {"path": "/b/two", "name": "two", "origin": "not known to this installation",
       "written_here": "true"}],
    "skipped": [
      {"path": "/b/planted", "name": "planted",
       "reason": "its folder belongs to another user (uid 65534)"},
      {"path": "/b/odd", "name": "odd"},
      3]})~"));
  // Two good entries and two refused ones; the bare number among the refused is skipped as in the
  // good list.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].Origin, "written by this installation");
  EXPECT_TRUE(entries[0].WrittenHere);
  EXPECT_FALSE(entries[1].WrittenHere);  // only a boolean counts
  // An empty problem is what marks an entry as restorable, so the good entries must not have one.
  EXPECT_TRUE(entries[0].Problem.empty() && entries[1].Problem.empty());
  EXPECT_EQ(entries[2].Path, "/b/planted");
  EXPECT_EQ(entries[2].Problem, "its folder belongs to another user (uid 65534)");
  EXPECT_EQ(entries[3].Problem, "cannot be restored");  // refused even without a reason
}

TEST_F(BackupHandlers, TheListAsksForTheDefaultFolderAndSaysWhenTheBackendDoesNotAnswer) {
  // The name and the path contain angle brackets to show that both are escaped, in the visible
  // text and in the hidden field.
  backend.SetReply("ListBackups",
                   reply("", R"({"backups": [{"path": "/b/<x>", "name": "<x>", "label": "L"}]})"));
  auto res = serve("GET", "/ui/backup/list");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(Contains(res.body, R"(<span class="backup-name">&lt;x&gt;</span>)"));
  // This field carries the path back in the restore post, so it has to hold the complete path and
  // not just the name.
  EXPECT_TRUE(
      Contains(res.body, R"(<input type="hidden" name="backup_path" value="/b/&lt;x&gt;">)"));
  EXPECT_TRUE(Contains(res.body, R"(<span class="badge">No</span>)"));
  EXPECT_EQ(lastCall("ListBackups")["backups_dir"], cfg.BackupDefaultDir);

  // No answer (nothing there, or none in time) is not an empty folder; another failure shows as
  // no backups.
  const std::pair<grpc::StatusCode, std::string> failures[] = {
      {grpc::StatusCode::UNAVAILABLE,
       "The backup list is not available: the backend service does not answer."},
      {grpc::StatusCode::DEADLINE_EXCEEDED,
       "The backup list is not available: the backend service does not answer."},
      {grpc::StatusCode::INTERNAL, "No backups found"},
  };
  for (const auto& [code, shown] : failures) {
    // Each round replaces the failure of the one before; the good reply set earlier is no longer
    // given.
    backend.SetFailure("ListBackups", grpc::Status(code, "no"));
    res = serve("GET", "/ui/backup/list");
    EXPECT_EQ(res.status, 200);
    // The whole body is compared, so no part of the earlier list can be left beside the message.
    EXPECT_EQ(res.body, R"(<p class="backup-empty">)" + shown + "</p>") << code;
  }
}

TEST_F(BackupHandlers, TheStatusPageListsOnlyRunningBackupsAndRestores) {
  auto& tracker = ingestion::globalJobTracker();
  // The deadline is far enough away that none of these jobs can run out while the test reads the
  // page.
  const auto later = jobs::Clock::now() + 1h;
  const std::string running = ingestion::newJobUUID();
  // The file name is a unique text that the page shows for a listed job, so the checks below can
  // look for it.
  tracker.CreateJobWithID(running, "backup", "running-one", 1, later);
  const std::string done = ingestion::newJobUUID();
  tracker.CreateJobWithID(done, "restore", "finished-one", 1, later);
  ASSERT_TRUE(tracker.CompleteJob(done, "Restored"));
  // This job is still running and is left out because of its type alone, while the one before it
  // is left out because it has ended.
  const std::string upload = ingestion::newJobUUID();
  tracker.CreateJobWithID(upload, "file", "an-upload", 1, later);

  auto page = serve("GET", "/ui/status").body;
  EXPECT_TRUE(Contains(page, "Active Operations"));
  EXPECT_TRUE(Contains(page, "running-one"));
  EXPECT_FALSE(Contains(page, "finished-one"));
  EXPECT_FALSE(Contains(page, "an-upload"));
  EXPECT_TRUE(Contains(page, "value=\"" + cfg.BackupDefaultDir + "\""));
  // Ends both open jobs, which empties the section for the last check and leaves nothing running
  // for other tests.
  ASSERT_TRUE(tracker.CompleteJob(running, "done"));
  ASSERT_TRUE(tracker.CompleteJob(upload, "done"));
  // The section disappears once nothing is running. The tracker is shared, so a backup or restore
  // that another test left open in the same process would make this fail.
  EXPECT_FALSE(Contains(serve("GET", "/ui/status").body, "Active Operations"));
}

}  // namespace
}  // namespace velmo::webui
