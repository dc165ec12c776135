/*
 * Carries an upload from its first bytes to its removal. Create makes and registers a temp file,
 * Write buffers pieces, Finish writes out the rest and reports the first error, and Keep passes
 * the file on; without Keep the destructor deletes it. The set inFlight ties these objects to
 * sweepOrphanUploads, which deletes what neither that set nor a job in the tracker names. A job
 * must therefore name the path before Keep is called.
 */
#include "ingestion/upload_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_set>

#include "base/path.h"
#include "base/utf8.h"

namespace velmo::ingestion {

namespace {

constexpr std::string_view kUploadPrefix = "upload-";
constexpr size_t kMaxExtension = 16;
constexpr size_t kWriteBuffer = 256 * 1024;

// Uploads still being written: the sweep must not take them for orphans. Creating a file and
// registering it happen under the same lock the sweep reads under.
std::mutex inFlightMu;
std::set<std::string> inFlight;  // guarded by inFlightMu

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string withoutControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Bytes from 0x80 up must stay, as they form UTF-8 characters; without the cast a signed char
    // would make them negative and drop them.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) out += c;
  }
  return out;
}

// One element at most kMaxNameElementBytes long; a plain extension survives the cut.
std::string cutElement(const std::string& element) {
  if (element.size() <= kMaxNameElementBytes) return element;
  const std::string ext = plainExtension(element);
  // A 300-byte name ending in ".pdf" keeps at most 251 bytes of stem plus the 4 of the extension.
  const std::string_view stem(element.data(), element.size() - ext.size());
  return std::string(base::Utf8Prefix(stem, kMaxNameElementBytes - ext.size())) + ext;
}

bool isDrive(std::string_view element) {
  return element.size() == 2 && element[1] == ':' && isAsciiAlnum(element[0]);
}

std::string lastElement(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string uploadTempDir(const std::string& rootDir) {
  return base::JoinPath(base::JoinPath(rootDir, "data"), "temp");
}

std::string cleanUploadName(std::string_view raw, bool keepFolders) {
  std::vector<std::string> elements;
  size_t start = 0;
  while (start <= raw.size()) {
    // Without a further separator, end is raw.size(), so start moves past it and the loop ends.
    const size_t end = std::min(raw.find_first_of("/\\", start), raw.size());
    std::string element = withoutControls(raw.substr(start, end - start));
    // Tested after control characters are gone, so a ".." with such a byte between its dots is
    // dropped too.
    if (!element.empty() && element != "." && element != "..") {
      elements.push_back(cutElement(element));
    }
    start = end + 1;
  }
  if (elements.empty()) return "";
  if (!keepFolders) return elements.back();
  // "C:\docs\a.pdf" splits into "C:", "docs" and "a.pdf" and comes out as "docs/a.pdf".
  if (isDrive(elements.front())) elements.erase(elements.begin());
  std::string out;
  for (const auto& element : elements) {
    if (!out.empty()) out += '/';
    out += element;
  }
  return out;
}

std::string plainExtension(std::string_view name) {
  const std::string element = lastElement(name);
  const auto dot = element.rfind('.');
  if (dot == std::string::npos) return "";
  const std::string_view ext = std::string_view(element).substr(dot + 1);
  if (ext.empty() || ext.size() > kMaxExtension) return "";
  for (char c : ext) {
    if (!isAsciiAlnum(c)) return "";
  }
  return "." + std::string(ext);
}

base::Result<UploadFile> UploadFile::Create(const std::string& dir, std::string_view name) {
  const std::string ext = plainExtension(name);
  // For "report.pdf" the name is "upload-XXXXXX.pdf"; the suffix length 4 tells mkostemps where
  // the X's end, and it writes the chosen name into path.
  std::string path = base::JoinPath(dir, std::string(kUploadPrefix) + "XXXXXX" + ext);
  std::lock_guard lock(inFlightMu);
  // mkostemps makes the file with mode 0600 and never reuses an existing name.
  const int fd = ::mkostemps(path.data(), static_cast<int>(ext.size()), O_CLOEXEC);
  if (fd < 0)
    return base::Fail(fmt::format("create temp file in {}: {}", dir, std::strerror(errno)));
  inFlight.insert(path);
  return UploadFile(fd, std::move(path));
}

UploadFile::UploadFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  buffer_.reserve(kWriteBuffer);
}

// The source keeps fd_ -1 and kept_ true, so its destructor neither closes the descriptor nor
// deletes the file the new object now owns.
UploadFile::UploadFile(UploadFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      written_(other.written_),
      error_(other.error_),
      kept_(std::exchange(other.kept_, true)) {}

UploadFile::~UploadFile() {
  if (fd_ >= 0) ::close(fd_);
  if (kept_ || path_.empty()) return;
  ::unlink(path_.c_str());
  std::lock_guard lock(inFlightMu);
  inFlight.erase(path_);
}

void UploadFile::flush() {
  size_t done = 0;
  while (done < buffer_.size() && error_ == 0) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno != EINTR) error_ = errno;
      continue;
    }
    done += static_cast<size_t>(n);
  }
  // Cleared after a failure too: the unwritten bytes are dropped and error_ makes Finish report
  // it.
  buffer_.clear();
}

void UploadFile::Write(const char* data, size_t length) {
  if (error_ != 0 || fd_ < 0) return;
  // Counts accepted bytes, so size() matches the file only once Finish has succeeded.
  written_ += length;
  // With 200000 bytes buffered, a piece of 100000 would pass 262144, so the buffer is written out
  // first.
  if (buffer_.size() + length > kWriteBuffer) flush();
  if (length >= kWriteBuffer) {
    // A large piece goes straight to the file.
    buffer_.assign(data, length);
    flush();
    return;
  }
  buffer_.append(data, length);
}

base::Status UploadFile::Finish() {
  if (fd_ >= 0) {
    flush();
    if (::close(fd_) != 0 && error_ == 0) error_ = errno;
    fd_ = -1;
  }
  if (error_ != 0) return base::Fail(fmt::format("write {}: {}", path_, std::strerror(error_)));
  return {};
}

void UploadFile::Keep() {
  kept_ = true;
  std::lock_guard lock(inFlightMu);
  inFlight.erase(path_);
}

void releaseUploadFile(const jobs::IngestionJob& job) {
  if (job.OriginalFilePath.empty()) return;
  // A path without the prefix stays on disk. A failed unlink is ignored, so a second call for the
  // same job may find the file gone.
  if (!lastElement(job.OriginalFilePath).starts_with(kUploadPrefix)) return;
  ::unlink(job.OriginalFilePath.c_str());
}

int sweepOrphanUploads(const std::string& dir, const jobs::JobTracker& tracker) {
  // Listed first, then the files in progress, then the jobs: a file handed to its job in the
  // meantime is named by the job by then.
  std::vector<std::string> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(d)) {
      const std::string_view name = entry->d_name;
      if (name.starts_with(kUploadPrefix)) found.push_back(base::JoinPath(dir, name));
    }
    ::closedir(d);
  }
  if (found.empty()) return 0;
  std::unordered_set<std::string> held;
  {
    std::lock_guard lock(inFlightMu);
    held.insert(inFlight.begin(), inFlight.end());
  }
  for (const auto& job : tracker.ListAllJobs()) {
    if (!job.OriginalFilePath.empty()) held.insert(job.OriginalFilePath);
  }
  int removed = 0;
  for (const auto& path : found) {
    // Paths are compared as text: dir must be spelled as it was for Create, or a held file would
    // look like an orphan.
    if (!held.contains(path) && ::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace velmo::ingestion
