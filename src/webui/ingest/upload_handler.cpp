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
#include "webui/frame/backend_ranking.h"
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
  std::optional<ingestion::UploadFile> file;  // absent: it could not be created, or was refused
  bool tooLarge = false;  // it passed INGEST_MAX_FILE_SIZE_MB: dropped, the rest of it skipped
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
// text fields into the form. A file that passes the backend's size limit is deleted at once and
// the rest of its bytes skipped, so a file that could never be ingested takes no disk.
class MultipartSink {
 public:
  MultipartSink(UploadForm& form, const std::string& dir, const Console& c)
      : form_(form), dir_(dir), c_(c) {}

  bool Header(const http::MultipartFormData& part) {
    field_ = nullptr;
    file_ = nullptr;
    part_ = nullptr;
    if (part.name == "file" && !part.filename.empty()) {
      Part& p = form_.parts.emplace_back();
      p.rawName = part.filename.substr(0, kMaxRawNameBytes);
      auto created = ingestion::UploadFile::Create(dir_, p.rawName);
      if (created) {
        p.file.emplace(std::move(*created));
        file_ = &*p.file;
        part_ = &p;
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
    if (file_ != nullptr && file_->size() + length > maxFileBytes()) {
      c_.logger.Warn()
          .Str("file_name", ingestion::cleanUploadName(part_->rawName, false))
          .Int("limit_bytes", static_cast<int64_t>(maxFileBytes()))
          .Msg("Upload refused: file larger than INGEST_MAX_FILE_SIZE_MB");
      part_->tooLarge = true;
      part_->file.reset();  // deletes what was written of it
      file_ = nullptr;
    }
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
  size_t maxFileBytes() const { return static_cast<size_t>(c_.cfg.IngestMaxFileBytes); }

  UploadForm& form_;
  const std::string& dir_;
  const Console& c_;
  std::string* field_ = nullptr;
  ingestion::UploadFile* file_ = nullptr;
  Part* part_ = nullptr;  // the file part being written, the last one; reset before one is added
};

// One upload while its body arrives: what the handler reads it into, kept until it answers.
struct Upload {
  Upload(const Console& c, std::string dir, Steady::time_point start)
      : c(c), dir(std::move(dir)), start(start), sink(form, this->dir, c) {}
  const Console& c;
  const std::string dir;
  const Steady::time_point start;
  UploadForm form;
  MultipartSink sink;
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

// The reply to an upload once its body has been read (read: whole) or has broken off.
void answerUpload(Upload& upload, const http::BodyStream& stream, bool read, http::Response& res);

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

  // The body is read as it arrives with no thread held while the browser is slow to send; the
  // upload answers once it has all come (or broken off).
  auto upload = std::make_shared<Upload>(c, dir, start);
  body->ReadMultipartThen(
      [upload](const http::MultipartFormData& part) { return upload->sink.Header(part); },
      [upload](const char* data, size_t length) { return upload->sink.Content(data, length); },
      [upload, body](bool read, http::Response& res) { answerUpload(*upload, *body, read, res); });
}

namespace {

void answerUpload(Upload& upload, const http::BodyStream& stream, bool read, http::Response& res) {
  const Console& c = upload.c;
  const auto start = upload.start;
  UploadForm& form = upload.form;
  if (!read) {
    // Every file written so far is deleted with the form.
    if (stream.TooLarge()) {
      c.logger.Warn()
          .Int("limit_bytes", static_cast<int64_t>(stream.limit()))
          .Msg("Upload refused: larger than the upload limit");
      return fail(c, res, start, "The upload is larger than the server accepts");
    }
    c.logger.Error()
        .Err(form.fieldTooLong ? "a form field is too long" : "the body broke off or is malformed")
        .Msg("Failed to parse multipart form");
    return fail(c, res, start, "Failed to parse form data");
  }
  if (form.parts.empty()) return fail(c, res, start, "No files uploaded");
  const int64_t limit = c.cfg.IngestMaxFileBytes;
  const std::string limitText = limit % (int64_t{1} << 20) == 0 ? fmt::format("{} MB", limit >> 20)
                                                                : fmt::format("{} bytes", limit);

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
  reply.Ranking = keptRanking();
  std::vector<std::string> childIDs;
  // Several files make a batch, whose members are hidden from the start: members never count
  // against the tracker's limit, so a large batch cannot push earlier jobs out while it is made.
  const bool members = form.parts.size() >= 2;
  for (auto& part : form.parts) {
    std::string name = ingestion::cleanUploadName(part.rawName, keepFolders);
    if (name.empty()) name = "unnamed";
    if (part.tooLarge) {
      reply.Refused.push_back(fmt::format(
          "{}: File too large: more than {} (INGEST_MAX_FILE_SIZE_MB); nothing of it was kept",
          name, limitText));
      continue;
    }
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

}  // namespace

}  // namespace velmo::webui
