#include "webui/ingest/upload_handler.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "http/body_stream.h"
#include "ingestion/batch_monitor.h"
#include "ingestion/job_hooks.h"
#include "ingestion/job_state.h"
#include "ingestion/job_uuid.h"
#include "ingestion/log_watcher.h"
#include "ingestion/upload_files.h"
#include "velmo.pb.h"
#include "webui/frame/elapsed.h"
#include "webui/frame/reply.h"
#include "webui/frame/structured.h"
#include "webui/ingest/background.h"
#include "webui/ingest/ingest_replies_view.h"

namespace velmo::webui {

namespace {

using Steady = std::chrono::steady_clock;

// Form fields besides the files are short texts; a longer one is no form of ours.
constexpr size_t kMaxFieldBytes = 64 * 1024;
// A browser's file name is short; anything longer is cut before it is cleaned.
constexpr size_t kMaxRawNameBytes = 4096;
constexpr auto kBatchFileGrace = std::chrono::seconds(60);

struct Part {
  std::string rawName;                        // as the browser sent it
  std::optional<ingestion::UploadFile> file;  // absent: it could not be created
};

// Everything read from the multipart body.
struct UploadForm {
  std::vector<Part> parts;
  std::string source;
  std::string force;
  std::string relativePaths;
  bool fieldTooLong = false;
};

// Reads the body part by part: file contents go straight into their temporary files, the few
// text fields into the form.
class MultipartSink {
 public:
  MultipartSink(UploadForm& form, const std::string& dir, const Console& c)
      : form_(form), dir_(dir), c_(c) {}

  bool Header(const http::MultipartFormData& part) {
    field_ = nullptr;
    file_ = nullptr;
    if (part.name == "file" && !part.filename.empty()) {
      Part& p = form_.parts.emplace_back();
      p.rawName = part.filename.substr(0, kMaxRawNameBytes);
      auto created = ingestion::UploadFile::Create(dir_, p.rawName);
      if (created) {
        p.file.emplace(std::move(*created));
        file_ = &*p.file;
      } else {
        c_.logger.Error()
            .Err(created.error())
            .Str("file_name", ingestion::cleanUploadName(p.rawName, false))
            .Msg("Failed to create temp file");
      }
    } else if (part.name == "source") {
      field_ = &form_.source;
    } else if (part.name == "force") {
      field_ = &form_.force;
    } else if (part.name == "relative_paths") {
      field_ = &form_.relativePaths;
    }
    return true;
  }

  bool Content(const char* data, size_t length) {
    if (file_ != nullptr) file_->Write(data, length);
    if (field_ != nullptr) {
      if (field_->size() + length > kMaxFieldBytes) {
        form_.fieldTooLong = true;
        return false;
      }
      field_->append(data, length);
    }
    return true;
  }

 private:
  UploadForm& form_;
  const std::string& dir_;
  const Console& c_;
  std::string* field_ = nullptr;
  ingestion::UploadFile* file_ = nullptr;
};

// Hands one saved file to the backend. The file stays where it is: its job lets it go once it
// has completed or is gone, so that a failed job can be retried with it.
void runFileTask(const Console& c, const SavedFile& t, Steady::time_point start) {
  auto& tracker = ingestion::globalJobTracker();
  auto reply = sendSavedFile(c, t);
  if (!reply) {
    const std::string error = pythonclient::StatusText(reply.error());
    c.logger.Error().Str("job_id", t.jobID).Err(error).Msg("File ingestion failed");
    (void)tracker.FailJob(t.jobID, "Ingestion failed: " + error);
    c.collector.Record("file_ingest_async", since(start), false);
    return;
  }
  if (reply->is_error()) {
    (void)tracker.FailJob(t.jobID, replyError(*reply, "Ingestion failed: unknown error"));
    c.collector.Record("file_ingest_async", since(start), false);
    return;
  }
  // The watcher may have ended the job already (a small file is done quickly); an ended job
  // keeps its final state.
  (void)tracker.UpdateProgressIfProcessing(t.jobID, 20, "Processing in background...");
  c.logger.Info()
      .Str("job_id", t.jobID)
      .Str("file_name", t.name)
      .Msg("File ingestion accepted (background processing)");
  c.collector.Record("file_ingest_async", since(start), true);
}

void fail(const Console& c, http::Response& res, Steady::time_point start,
          std::string_view message) {
  renderHTMLError(res, message);
  c.collector.Record("webui_file_ingest", since(start), false);
}

}  // namespace

pythonclient::Client::Reply sendSavedFile(const Console& c, const SavedFile& f) {
  if (auto ok = ingestion::globalJobTracker().UpdateProgress(f.jobID, 10,
                                                             "Preparing file for processing...");
      !ok) {
    c.logger.Error().Str("job_id", f.jobID).Err(ok.error()).Msg("Failed to update job progress");
  }
  velmo::v1::IngestFileRequest req;
  req.set_file_path(f.path);
  req.set_source(f.source);
  req.set_force(f.force);
  req.set_job_id(f.backendJobID);
  req.set_original_name(f.name);
  req.set_in_folder(f.inFolder);
  return c.client.IngestFile(nullptr, req, c.cfg.PythonGRPCIngestionTimeout);
}

void fileIngestHandler(const http::Request& req, http::Response& res, const Console& c) {
  const auto start = Steady::now();
  http::BodyStream* body = http::StreamedBody(req);
  if (body == nullptr || !req.is_multipart_form_data()) {
    c.logger.Error()
        .Err(body == nullptr ? "the upload body was not left to the handler"
                             : "the request is not multipart/form-data")
        .Msg("Failed to parse multipart form");
    return fail(c, res, start, "Failed to parse form data");
  }

  // Made before the body is read, since the files are written while it arrives.
  const std::string dir = ingestion::uploadTempDir(c.cfg.RootDir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    c.logger.Error().Err(ec.message()).Msg("Failed to create temp directory");
    return fail(c, res, start, "Failed to create temp directory");
  }

  UploadForm form;
  MultipartSink sink(form, dir, c);
  const bool read = body->ReadMultipart(
      [&sink](const http::MultipartFormData& part) { return sink.Header(part); },
      [&sink](const char* data, size_t length) { return sink.Content(data, length); });
  if (!read) {
    // Every file written so far is deleted with the form.
    if (body->TooLarge()) {
      c.logger.Warn()
          .Int("limit_bytes", static_cast<int64_t>(body->limit()))
          .Msg("Upload refused: larger than the upload limit");
      return fail(c, res, start, "The upload is larger than the server accepts");
    }
    c.logger.Error()
        .Err(form.fieldTooLong ? "a form field is too long" : "the body broke off or is malformed")
        .Msg("Failed to parse multipart form");
    return fail(c, res, start, "Failed to parse form data");
  }
  if (form.parts.empty()) return fail(c, res, start, "No files uploaded");

  const std::string source(base::TrimSpace(form.source));
  const bool force = form.force == "true";
  const bool keepFolders = form.relativePaths == "true";
  c.logger.Info()
      .Int("file_count", static_cast<int64_t>(form.parts.size()))
      .Str("source", source)
      .Bool("force", force)
      .Msg("File ingestion request");

  auto& tracker = ingestion::globalJobTracker();
  views::UploadReplyData reply;
  std::vector<std::string> childIDs;
  // Several files make a batch, whose members are hidden from the start: members never count
  // against the tracker's limit, so a large batch cannot push earlier jobs out while it is made.
  const bool members = form.parts.size() >= 2;
  for (auto& part : form.parts) {
    std::string name = ingestion::cleanUploadName(part.rawName, keepFolders);
    if (name.empty()) name = "unnamed";
    if (!part.file) {
      reply.Refused.push_back(name + ": could not save");
      continue;
    }
    if (auto written = part.file->Finish(); !written) {
      c.logger.Error().Err(written.error()).Str("file_name", name).Msg("Failed to write temp file");
      reply.Refused.push_back(name + ": write error");
      part.file.reset();
      continue;
    }
    const std::string backendJobID = ingestion::newJobUUID();
    auto job = tracker.CreateJob("file", name, 1, ingestion::ingestionDeadline(c.cfg), members);
    {
      std::lock_guard lock(job->Mu);
      job->OriginalFilePath = part.file->path();
      job->OriginalSource = source;
      job->ForceReindex = force;
    }
    part.file->Keep();  // the job holds it from here on
    ingestion::startIngestionLogWatcher(job->ID, "file", part.file->path(), c.cfg, c.logger,
                                        backendJobID);
    c.logger.Info()
        .Str("job_id", job->ID)
        .Str("job_uuid", backendJobID)
        .Str("file_name", name)
        .Msg("Created ingestion job");
    runInBackground([&c, start,
                     task = SavedFile{job->ID, backendJobID, part.file->path(), source, force, name,
                                      keepFolders}] { runFileTask(c, task, start); });
    reply.Accepted.push_back(name);
    childIDs.push_back(job->ID);
  }

  if (reply.Accepted.empty()) {
    return fail(c, res, start,
                fmt::format("All files failed to upload: {}", fmt::join(reply.Refused, "; ")));
  }
  if (const auto n = static_cast<int64_t>(reply.Accepted.size()); n >= 2) {
    auto batch = tracker.CreateJob("batch", fmt::format("{} files", n), n,
                                   ingestion::ingestionDeadline(c.cfg, n * kBatchFileGrace));
    (void)tracker.SetFileNames(batch->ID, reply.Accepted);
    ingestion::monitorBatchJob(batch->ID, childIDs, reply.Accepted, c.logger);
    c.logger.Info()
        .Str("batch_job_id", batch->ID)
        .Int("file_count", n)
        .Msg("Created batch ingestion job");
  } else if (members) {
    // Only one file of several was saved: it is shown as itself, with no batch around it.
    (void)tracker.MarkInternal(childIDs.front(), false);
  }

  reply.ActiveJobs = tracker.ListActiveJobs();
  views::Html w;
  views::UploadReply(w, reply);
  writeHTML(res, 200, std::move(w).str());
  c.collector.Record("webui_file_ingest", since(start), true);
}

}  // namespace velmo::webui
