// File upload ingestion (POST /ui/ingest/file), for the ingest page's file and folder forms.
// The multipart body is read as a stream straight into temporary files (never whole in memory),
// under the server's limit for this path; a body that breaks off or passes the limit leaves no
// file and no job behind. Each saved file becomes a tracked job with a log watcher and a
// background task that hands it to the backend; two or more files also get one batch job that
// stands for them in the lists. The reply comes once the files are saved, before the backend
// has done anything: a notice and, out of band, the fresh active-jobs list.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"
#include "webui/frame/console.h"

namespace velmo::webui {

// The path whose body the HTTP server leaves unread for the handler (its streamed paths).
inline constexpr std::string_view kUploadPath = "/ui/ingest/file";

void fileIngestHandler(const http::Request& req, http::Response& res, const Console& c);

// A saved upload and what its backend call carries.
struct SavedFile {
  std::string jobID;
  std::string backendJobID;
  std::string path;
  std::string source;
  bool force = false;
  std::string name;  // the name it was uploaded under
  // One of a folder's files (the folder form): a file of a kind that is not read, or passed
  // over by the folder rules (hidden), is skipped with its reason instead of failing.
  bool inFolder = false;
};

// Moves the file's job to "Preparing file for processing..." and hands the file to the backend
// under the ingestion time-out; the caller ends the job by the answer. Uploads and retries both.
pythonclient::Client::Reply sendSavedFile(const Console& c, const SavedFile& f);

}  // namespace velmo::webui
