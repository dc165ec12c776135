// Uploaded files while they wait for the backend: each one is a new file "upload-<random><ext>"
// (mode 0600) in <root>/data/temp. An uploaded name never becomes a path: only a plain extension
// of it goes into the file's name. A file belongs to its job from then on: it stays while the
// job runs or has failed (a retry hands it to the backend again) and is deleted when the job
// completes or leaves the tracker. Files that no job and no upload in progress hold are orphans,
// removed by sweepOrphanUploads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jobs/ingestion_job.h"
#include "jobs/job_tracker.h"

namespace velmo::ingestion {

// Longest name element kept, in bytes (a common file-system limit).
inline constexpr size_t kMaxNameElementBytes = 255;

std::string uploadTempDir(const std::string& rootDir);

// The name an uploaded file is shown and sent under. By default its last path element; with
// keepFolders (a folder upload) its path inside the chosen folder, "/"-separated, without empty,
// "." or ".." elements or a drive prefix. Control characters are dropped and each element is cut
// to kMaxNameElementBytes at a character boundary, keeping a plain extension. Empty when nothing
// usable is left.
std::string cleanUploadName(std::string_view raw, bool keepFolders);

// ".pdf" for "report.final.pdf": the part from the last "." of the last element, when it is 1
// to 16 ASCII letters and digits; empty otherwise.
std::string plainExtension(std::string_view name);

// A temporary upload being written. Until Keep() it counts as in progress (the orphan sweep
// leaves it alone) and the destructor deletes it, so a failed or refused upload leaves nothing.
class UploadFile {
 public:
  // Creates the file in dir (which must exist) with the extension taken from name.
  static base::Result<UploadFile> Create(const std::string& dir, std::string_view name);

  UploadFile(UploadFile&& other) noexcept;
  UploadFile& operator=(UploadFile&&) = delete;
  UploadFile(const UploadFile&) = delete;
  ~UploadFile();

  // Appends; the first failure sticks (later writes are dropped) and is reported by Finish.
  void Write(const char* data, size_t length);
  // Flushes and closes the file.
  base::Status Finish();
  // Hands the file over to its job: it is no longer deleted here nor counted as in progress.
  void Keep();

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] size_t size() const { return written_; }

 private:
  UploadFile(int fd, std::string path);
  void flush();

  int fd_ = -1;
  std::string path_;
  std::string buffer_;
  size_t written_ = 0;
  int error_ = 0;  // errno of the first failed write
  bool kept_ = false;
};

// The release hook of the job tracker: deletes the upload file of a job that completed or left
// the tracker (only files named "upload-*" are touched).
void releaseUploadFile(const jobs::IngestionJob& job);

// Deletes every "upload-*" file in dir that no stored job names as its OriginalFilePath and that
// is not being written. Gives the number deleted.
int sweepOrphanUploads(const std::string& dir, const jobs::JobTracker& tracker);

}  // namespace velmo::ingestion
