// The watcher's reading of backend lines: which line moves which job, and how.
#include <gtest/gtest.h>

#include "ingestion/log_watcher.h"
#include "jobs/job_tracker.h"

namespace velmo::ingestion {
namespace {

using jobs::JobTracker;
using jobs::TimePoint;

// Names are compared by their last path element, with spaces and quotes around them dropped and
// both slash and backslash taken as separators. A page file made from an upload also counts as
// that upload: upload-123_page.pdf matches upload-123.pdf. That needs an extension, equal to the
// letter, on both sides; upload-123_page does not match upload-123. An empty name, or a path
// ending in a separator, matches nothing here, so a line without a file name can't end a job.
TEST(MatchesIngestedFile, Table) {
  struct Case {
    const char* expected;
    const char* named;
    bool match;
  };
  const Case cases[] = {
      {"/tmp/report.pdf", "report.pdf", true},
      {"/tmp/report.pdf", "'report.pdf'", true},
      {"  \"/tmp/report.pdf\" ", "C:\\data\\report.pdf", true},
      {"report.PDF", "report.pdf", false},  // extensions differ in case
      {"C:\\temp\\upload-123.pdf", "/x/upload-123_page.pdf", true},
      {"upload-123.pdf", "upload-12.pdf", false},
      {"upload-123.pdf", "upload-123.docx", false},
      {"upload-123", "upload-123_page", false},  // no extension, not equal
      {"README", "/a/b/README", true},
      {"", "report.pdf", false},
      {"report.pdf", "", false},
      {"/tmp/docs/", "/other/", false},  // no file element on either side
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expected) + " vs " + c.named);
    EXPECT_EQ(matchesIngestedFile(c.expected, c.named), c.match);
  }
}

// The state a job should have after one line. The defaults are those of a freshly created
// ingestion job, so a case names only what its line changes, and an Expect left as it is means
// that the line must be ignored.
struct Expect {
  std::string status = "processing";
  int64_t progress = 0;
  std::string message = "Starting ingestion...";
  std::string stage = "preparing";
  std::string error;
  int64_t total = -1;  // -1: the job type's initial count
  int64_t processed = 0;
  // The value applyLogLine must return: true when the line ended the job, whether completed or
  // failed.
  bool ended = false;
};

// One backend line, applied alone to a fresh job, and the state it should leave. The name appears
// in the failure output, since the cases share one set of checks.
struct LineCase {
  const char* name;
  std::string line;
  Expect want;
};

// Holds the tracker and the shared runner for the table tests. The tracker is new for each test,
// as gtest builds the fixture anew, but is shared by the cases and Run calls within one.
class LineRulesTest : public ::testing::Test {
 protected:
  JobTracker tracker;

  // Puts each line through applyLogLine on a new job and compares every field of Expect, so a line
  // that moves something it should not is caught as well. fileName is the display name used in
  // messages, which may differ from the path in target. total is the initial file count: 1 for a
  // file, 0 for a folder of unknown size.
  void Run(const WatchTarget& target, const std::string& fileName, int64_t total,
           const std::vector<LineCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Creating the job again under the same id replaces the one from the case before. Without
      // that, a job completed by one case would still be completed in the next, and the unchanged
      // cases would fail.
      tracker.CreateJobWithID(target.jobID, target.jobType, fileName, total, TimePoint{});
      const bool ended = applyLogLine(tracker, target, c.line);
      auto job = tracker.GetJob(target.jobID);
      // In a helper, ASSERT_TRUE leaves only Run, not the calling test. It is here to guard the
      // dereferences below.
      ASSERT_TRUE(job);
      EXPECT_EQ(ended, c.want.ended);
      EXPECT_EQ(job->Status, c.want.status);
      EXPECT_EQ(job->Progress, c.want.progress);
      EXPECT_EQ(job->Message, c.want.message);
      EXPECT_EQ(job->Stage, c.want.stage);
      EXPECT_EQ(job->Error, c.want.error);
      EXPECT_EQ(job->TotalFiles, c.want.total < 0 ? total : c.want.total);
      EXPECT_EQ(job->ProcessedFiles, c.want.processed);
    }
  }
};

// A completed job always stands at 100 percent in stage complete. The file counters keep their
// defaults, since in these tables an end line does not raise ProcessedFiles, not even for a single
// file.
Expect completed(std::string message) {
  Expect e;
  e.status = "completed";
  e.progress = 100;
  e.message = std::move(message);
  e.stage = "complete";
  e.ended = true;
  return e;
}

// The message stays general and the detail goes into error. Progress remains at 0 because the line
// is the first the job has seen; failing does not set it to 100.
Expect failed(std::string error) {
  Expect e;
  e.status = "failed";
  e.message = "Ingestion failed";
  e.stage = "failed";
  e.error = std::move(error);
  e.ended = true;
  return e;
}

// For lines that move a job but leave it running: status and ended keep their defaults. File
// counts have to be set by the caller, as the folder test does.
Expect progress(int64_t p, std::string message, std::string stage) {
  Expect e;
  e.progress = p;
  e.message = std::move(message);
  e.stage = std::move(stage);
  return e;
}

// Also copied as a starting point where a line changes a single field, as with the number of files
// found.
const Expect kUnchanged{};

// A line reaches a file job in one of three ways: by the backend's job id in a tag, by a file name
// that matches the upload or its display name, or, for plain step lines, by neither. Each way is
// tried with a line of its own and, where a name or id decides, with a near miss such as job id
// ab12-ce against ab12-cd.
TEST_F(LineRulesTest, FileJob) {
  // The job's id, its type, the path the backend works on and the backend's job id, in that order.
  // The path names the temporary upload while users know the file as report.pdf, so lines may
  // carry either name but messages must show the display name.
  const WatchTarget target{"job-1", "file", R"(C:\data\temp\upload-77.pdf)", "ab12-cd"};
  const std::string ok = "Successfully ingested report.pdf";
  const std::string skipped = "Skipped (already ingested) report.pdf";
  // For a page line with a total of zero, such as 5/0. No share can be worked out from it, so only
  // the stage moves, and progress and message stay as they were.
  Expect chunking;
  chunking.stage = "chunking";
  // Converting steps add 4 percent each to a base of 22: step 1 gives 26 and step 5 gives 42. Step
  // 20 would give 102 and is held at 65, below the chunking stage. Page lines end at 72 however
  // large the page number, so 30/10 can't overtake the later steps. A step number too large for
  // int64 leaves the job alone. In a JSON line, message is preferred to msg; if the text found is
  // empty or not a string, the rules run on the whole line.
  Run(target, "report.pdf", 1,
      {
          {"job id completed", "ingestion completed in 3s [job=ab12-cd]", completed(ok)},
          {"job id of another job", "ingestion completed in 3s [job=ab12-ce]", kUnchanged},
          {"bracket before the job id", "completed [x] [job=ab12-cd]", kUnchanged},
          {"job id skipped", "ingestion skipped: duplicate [job=ab12-cd]", completed(skipped)},
          {"job id failed", "ingestion failed: bad pdf [job=ab12-cd]",
           failed("Ingestion failed for report.pdf: ingestion failed: bad pdf [job=ab12-cd]")},
          {"background completed, expected path",
           R"(Background ingestion completed for 'C:\data\temp\upload-77.pdf')", completed(ok)},
          {"background completed, display name", "Background ingestion completed for 'report.pdf'",
           completed(ok)},
          {"background completed, other file", "Background ingestion completed for 'other.pdf'",
           kUnchanged},
          {"background skipped", "Background ingestion skipped for 'upload-77.pdf'",
           completed(skipped)},
          {"background failed", "Background ingestion failed for 'upload-77.pdf': no text",
           failed("Ingestion failed for report.pdf: Background ingestion failed for "
                  "'upload-77.pdf': no text")},
          {"processing document, JSON msg",
           R"({"level":"info","msg":"Processing document: upload-77.pdf"})",
           progress(22, "Extracting text content...", "extracting")},
          {"processing document, JSON message before msg",
           R"({"message":"Processing document: upload-77.pdf","msg":"Processing document: x.pdf"})",
           progress(22, "Extracting text content...", "extracting")},
          {"processing another document", "Processing document: upload-78.pdf", kUnchanged},
          {"JSON with empty msg is matched whole",
           R"({"msg":"","text":"Docling converting: step=5"})",
           progress(42, "Extracting text (pass 5)...", "extracting")},
          {"JSON with a non-text message is matched whole",
           R"({"message":7,"text":"Docling converting: step=1"})",
           progress(26, "Extracting text (pass 1)...", "extracting")},
          {"docling step 5", "Docling converting: step=5",
           progress(42, "Extracting text (pass 5)...", "extracting")},
          {"docling step 20 capped", "Docling converting: step=20",
           progress(65, "Extracting text (pass 20)...", "extracting")},
          {"docling step beyond int64", "Docling converting: step=99999999999999999999",
           kUnchanged},
          {"docling page of total", "Docling page processed: 3/10",
           progress(67, "Splitting into chunks (page 3/10)...", "chunking")},
          {"docling page beyond total", "Docling page processed: 30/10",
           progress(72, "Splitting into chunks (page 30/10)...", "chunking")},
          {"docling page without total", "Docling page processed: 2",
           progress(67, "Splitting into chunks (page 2)...", "chunking")},
          {"docling page 30 without total", "Docling page processed: 30",
           progress(72, "Splitting into chunks (page 30)...", "chunking")},
          {"docling page of zero total: stage only", "Docling page processed: 5/0", chunking},
          {"ingestion complete",
           R"(Ingestion complete: path=C:\data\temp\upload-77.pdf, chunks=4, total_ms=10.5)",
           completed(ok)},
          {"ingestion complete of a page file",
           "Ingestion complete: path=/data/temp/upload-77_page.pdf, chunks=4, total_ms=10",
           completed(ok)},
          {"successfully ingested file", "Successfully ingested file: upload-77.pdf",
           completed(ok)},
          {"file already ingested", "File already ingested: /x/upload-77.pdf", completed(skipped)},
          {"same content already ingested",
           "Document with same content already ingested: upload-77.pdf", completed(skipped)},
          {"error ingesting file", "Error ingesting file /x/upload-77.pdf: encrypted",
           failed("Ingestion failed for report.pdf: Error ingesting file /x/upload-77.pdf: "
                  "encrypted")},
          {"blank line", "   \t ", kUnchanged},
          {"unrelated line", "Health check ok", kUnchanged},
      });
}

// These step lines name neither a file nor a job, so they move the watched job without any match.
// Progress must rise from step to step, 74, 78, 86 and 92, though each line is tried on a fresh
// job and none depends on the one before it.
TEST_F(LineRulesTest, ChunkStepsSayHowManyChunks) {
  const WatchTarget target{"job-1", "file", R"(C:\data\temp\upload-77.pdf)", "ab12-cd"};
  // One chunk is said in the singular at every step.
  for (auto [count, chunks] :
       {std::pair<std::string, std::string>{"12", "12 chunks"}, {"1", "1 chunk"}}) {
    // The first of the pair is the number as it stands in the log line, the second the wording
    // expected in the message.
    SCOPED_TRACE(chunks);
    // The line that reports a finished step already announces the next one: chunking complete puts
    // the job in stage embedding, and embeddings complete puts it in storing. The insert being
    // complete does not end the job; it stays at 92 until an end line arrives.
    Run(target, "report.pdf", 1,
        {
            {"chunking complete", "Chunking complete: chunks=" + count + ", duration_ms=3.5",
             progress(74, "Split into " + chunks + " — generating embeddings...", "embedding")},
            {"generating embeddings", "Generating embeddings: chunks=" + count,
             progress(78, "Creating search index (" + chunks + ")...", "embedding")},
            {"embeddings complete", "Embeddings complete: chunks=" + count + ", duration_ms=40",
             progress(86, "Search index ready — storing " + chunks + "...", "storing")},
            {"qdrant insert complete",
             "Qdrant insert complete: chunks=" + count + ", duration_ms=7.25",
             progress(92, "Stored " + chunks + " — finalizing...", "storing")},
        });
    // A backend with a full-text index in place of a vector store says so in its own words.
    Run(target, "report.pdf", 1,
        {
            {"indexing chunks", "Indexing chunks: chunks=" + count,
             progress(78, "Creating search index (" + chunks + ")...", "embedding")},
            {"indexing complete", "Indexing complete: chunks=" + count + ", duration_ms=40",
             progress(86, "Search index ready — storing " + chunks + "...", "storing")},
            {"index insert complete", "Index insert complete: chunks=" + count + ", duration_ms=7",
             progress(92, "Stored " + chunks + " — finalizing...", "storing")},
        });
  }
}

// With an empty display name the message falls back to the expected name, written out as the whole
// path and not cut to its last element.
TEST_F(LineRulesTest, FileJobWithoutDisplayNameUsesExpectedName) {
  const WatchTarget target{"job-2", "file", "/tmp/upload-5.docx", ""};
  Run(target, "", 1,
      {
          {"ingestion complete",
           "Ingestion complete: path=/tmp/upload-5.docx, chunks=3, total_ms=12",
           completed("Successfully ingested /tmp/upload-5.docx")},
          // Without a backend job id the job-id rules never apply.
          {"job id line", "ingestion completed [job=abc]", kUnchanged},
      });
}

// A folder job is moved by its own tag, by lines that name exactly its path, and by untagged count
// lines. Lines about single files, such as a successful ingest of a.md, must not end it, as the
// folder may hold many more.
TEST_F(LineRulesTest, DirectoryJob) {
  // The backend's job id equals the job's own id here, as it does for MCP jobs.
  const WatchTarget target{"mcp-1234abcd-5678ef90", "directory", R"(D:\docs)",
                           "mcp-1234abcd-5678ef90"};
  // Three of eight files is 37.5 percent, cut to 37. The line also sets the total and the
  // processed count, and the stage stays at preparing.
  auto files = progress(37, "Processed 3/8 files", "preparing");
  files.total = 8;
  files.processed = 3;
  // Finding the files sets the total alone; progress and message wait for the first file line.
  auto found = kUnchanged;
  found.total = 8;
  // Folder paths are compared as written, so a trailing backslash is enough for no match, unlike
  // the looser comparison of file names. If either number of a file line is out of range the whole
  // line is ignored, so the 3 is not taken over without its total.
  Run(target, R"(D:\docs)", 0,
      {
          {"job id completed", "Directory ingestion completed [job=mcp-1234abcd-5678ef90]",
           completed(R"(Successfully ingested directory D:\docs)")},
          {"job id failed", "Directory ingestion failed: gone [job=mcp-1234abcd-5678ef90]",
           failed("Ingestion failed: Directory ingestion failed: gone "
                  "[job=mcp-1234abcd-5678ef90]")},
          {"background completed", R"(Background directory ingestion completed for 'D:\docs')",
           completed(R"(Successfully ingested directory D:\docs)")},
          {"background completed, trailing separator",
           R"(Background directory ingestion completed for 'D:\docs\')", kUnchanged},
          {"background failed", R"(Background directory ingestion failed for 'D:\docs': x)",
           failed(R"(Ingestion failed: Background directory ingestion failed for 'D:\docs': x)")},
          {"found files", "Found 8 files to ingest", found},
          {"file progress", "File 3/8 - a.md", files},
          {"file progress beyond int64", "File 3/99999999999999999999 - a.md", kUnchanged},
          {"file line of a file job's kind", "Successfully ingested file: a.md", kUnchanged},
      });
  // The folder ends at the first colon, so only paths without one can match this line.
  const WatchTarget posix{"dir-2", "directory", "/srv/docs", ""};
  // The job has no backend id, so the path alone decides. /srv/doc must not match /srv/docs,
  // although one begins with the other.
  Run(posix, "/srv/docs", 0,
      {
          {"error ingesting directory", "Error ingesting directory /srv/docs: denied",
           failed("Ingestion failed: Error ingesting directory /srv/docs: denied")},
          {"error ingesting another directory", "Error ingesting directory /srv/doc: denied",
           kUnchanged},
      });
}

// An end line can also say how many files were ingested, skipped and failed. The counts come from
// the JSON after details= where there is one, otherwise from the summary in parentheses; with
// neither, the job gets no counts at all instead of zeros. A file job counts as one file in
// whichever group its end puts it.
TEST_F(LineRulesTest, EndLinesCountTheFiles) {
  using jobs::FailedFile;
  using jobs::FileCounts;
  // The 7 in the list is not an object, so it is passed over and two failed files remain. The
  // backend's own numbers stand: 295 + 3 + 2705 gives the 3003 files of the message, and the 2
  // listed files plus 2703 not listed make up the 2705 failures.
  const std::string details =
      R"( details={"ingested": 295, "skipped": 3, "failed": 2705, "chunks": 900, )"
      R"("failed_files": [{"name": "a/x.bin", "reason": "binary content"}, 7, )"
      R"({"name": "b.so", "reason": ""}], "failed_not_listed": 2703})";
  // The cases go from folders to single files. A folder's message gives the numbers once something
  // was skipped or failed, and is the plain success text otherwise. Numbers are taken as sent, not
  // made to agree: one folder has 3 skipped, yet 2 listed and 4 not listed. For a tagged file
  // failure, the time stamp, tag and leading path or name are cut and the rest is the reason,
  // while an untagged line is kept whole. A skip for already ingested content lists no file; other
  // skips give their reason, which may itself contain parentheses.
  struct Case {
    const char* name;
    WatchTarget target;
    std::string line;
    std::string status;
    std::string text;  // Message when completed, Error when failed
    // Empty means that the job must have no counts, which differs from counts that are all zero.
    std::optional<FileCounts> counts;
  } cases[] = {
      {"folder with failures",
       {"d1", "directory", "/srv/docs", "j1"},
       "Directory ingestion completed [job=j1]: /srv/docs (295 ingested, 3 skipped, 2705 failed, "
       "900 chunks)" +
           details,
       "completed",
       "Processed 3003 files: 295 ingested, 3 skipped, 2705 failed",
       FileCounts{295, 3, 2705, {{"a/x.bin", "binary content"}, {"b.so", ""}}, 2703}},
      {"folder without details (summary only)",
       {"d2", "directory", "/proc", "j2"},
       "Directory ingestion completed [job=j2]: /proc (0 ingested, 40 skipped, 0 failed, 0 chunks)",
       "completed",
       "Processed 40 files: 0 ingested, 40 skipped, 0 failed",
       FileCounts{0, 40, 0, {}, 0}},
      {"folder all ingested",
       {"d3", "directory", "/srv/ok", "j3"},
       "Directory ingestion completed [job=j3]: /srv/ok (4 ingested, 0 skipped, 0 failed, 9 "
       "chunks) details={\"ingested\": 4, \"skipped\": 0, \"failed\": 0}",
       "completed",
       "Successfully ingested directory /srv/ok",
       FileCounts{4, 0, 0, {}, 0}},
      {"folder where nothing could be read stays failed, without the details blob",
       {"d4", "directory", "/srv/bin", "j4"},
       "Directory ingestion failed [job=j4]: /srv/bin: no file could be read (0 ingested, 0 "
       "skipped, 2 failed, 0 chunks) details={\"ingested\": 0, \"skipped\": 0, \"failed\": 2, "
       "\"failed_files\": [{\"name\": \"x\", \"reason\": \"binary\"}]}",
       "failed",
       "Ingestion failed: Directory ingestion failed [job=j4]: /srv/bin: no file could be read (0 "
       "ingested, 0 skipped, 2 failed, 0 chunks)",
       FileCounts{0, 0, 2, {{"x", "binary"}}, 0}},
      {"folder with entries passed over: each with its reason",
       {"d6", "directory", "/srv/repo", "j13"},
       "Directory ingestion completed [job=j13]: /srv/repo (1 ingested, 3 skipped, 0 failed, 1 "
       "chunk) details={\"ingested\": 1, \"skipped\": 3, \"failed\": 0, \"chunks\": 1, "
       "\"failed_files\": [], \"failed_not_listed\": 0, \"skipped_files\": [{\"name\": "
       "\"logo.png\", \"reason\": \"binary content, not a text file\"}, {\"name\": "
       "\".github/\", \"reason\": \"hidden folder\"}], \"skipped_not_listed\": 4}",
       "completed",
       "Processed 4 files: 1 ingested, 3 skipped, 0 failed",
       FileCounts{1,
                  3,
                  0,
                  {},
                  0,
                  {{"logo.png", "binary content, not a text file"}, {".github/", "hidden folder"}},
                  4}},
      {"folder from an older backend: no counts at all",
       {"d5", "directory", "/srv/old", "j5"},
       "Directory ingestion completed [job=j5]",
       "completed",
       "Successfully ingested directory /srv/old",
       std::nullopt},
      {"file ingested",
       {"f1", "file", "/data/temp/upload-1.md", "j6"},
       "Ingestion completed [job=j6]: /data/temp/upload-1.md (chunks=3)",
       "completed",
       "Successfully ingested notes.md",
       FileCounts{1, 0, 0, {}, 0}},
      {"file skipped",
       {"f2", "file", "/data/temp/upload-2.md", "j7"},
       "Ingestion skipped [job=j7]: /data/temp/upload-2.md (already ingested)",
       "completed",
       "Skipped (already ingested) notes.md",
       FileCounts{0, 1, 0, {}, 0}},
      {"file of a folder skipped for what it is: its reason is said",
       {"f9", "file", "/data/temp/upload-9.png", "j12"},
       "Ingestion skipped [job=j12]: logo (1).png (hidden file (its name starts with '.'))",
       "completed",
       "Skipped notes.md: hidden file (its name starts with '.')",
       FileCounts{0, 1, 0, {}, 0, {{"notes.md", "hidden file (its name starts with '.')"}}, 0}},
      {"file failed: the reason is the backend's words after the tag and path",
       {"f3", "file", "/data/temp/upload-3.png", "j8"},
       "Ingestion failed [job=j8]: /data/temp/upload-3.png: Unsupported file type '.png'",
       "failed",
       "Ingestion failed for notes.md: Unsupported file type '.png'",
       FileCounts{0, 0, 1, {{"notes.md", "Unsupported file type '.png'"}}, 0}},
      {"file failed in the background: the line names the upload by its own name",
       {"f5", "file", "/data/temp/upload-5.py", "j9"},
       "Ingestion failed [job=j9]: notes.md: cannot read notes.md: binary content",
       "failed",
       "Ingestion failed for notes.md: cannot read notes.md: binary content",
       FileCounts{0, 0, 1, {{"notes.md", "cannot read notes.md: binary content"}}, 0}},
      {"file failed, as the backend's text log and line buffer write it: the reason alone",
       {"f6", "file", "/data/temp/upload-6.txt", "06a20979-0000-4000-8000-000000000001"},
       "2026-12-17 23:08:45,981 [ERROR] velmo: Ingestion failed "
       "[job=06a20979-0000-4000-8000-000000000001]: notes.md: cannot read notes.md: no text "
       "content",
       "failed",
       "Ingestion failed for notes.md: cannot read notes.md: no text content",
       FileCounts{0, 0, 1, {{"notes.md", "cannot read notes.md: no text content"}}, 0}},
      {"an MCP job's file, named by the path its client gave",
       {"mcp-1234abcd-5678ef90", "file", "/home/u/notes.md", "mcp-1234abcd-5678ef90"},
       "2026-12-17 23:08:46.002 [ERROR] velmo: Ingestion failed [job=mcp-1234abcd-5678ef90]: "
       "/home/u/notes.md: File too large: 120 MB",
       "failed",
       "Ingestion failed for notes.md: File too large: 120 MB",
       FileCounts{0, 0, 1, {{"notes.md", "File too large: 120 MB"}}, 0}},
      {"file failed by an untagged line keeps the whole message",
       {"f4", "file", "/data/temp/upload-4.md", ""},
       "Error ingesting file upload-4.md: disk error",
       "failed",
       "Ingestion failed for notes.md: Error ingesting file upload-4.md: disk error",
       FileCounts{0, 0, 1, {{"notes.md", "Error ingesting file upload-4.md: disk error"}}, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // File jobs get a display name that differs from most of their paths, so a temporary upload
    // name that leaks into a message or a failed file entry shows up. Folder jobs go by their path
    // and start with a total of 0.
    const bool file = c.target.jobType == "file";
    tracker.CreateJobWithID(c.target.jobID, c.target.jobType,
                            file ? "notes.md" : c.target.expectedName, file ? 1 : 0, TimePoint{});
    // Every line in this table ends its job, so the return value is always true, for failed and
    // completed jobs alike.
    EXPECT_TRUE(applyLogLine(tracker, c.target, c.line));
    auto job = tracker.GetJob(c.target.jobID);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Status, c.status);
    // A failed job carries the text in Error, a completed one in Message.
    EXPECT_EQ(c.status == "failed" ? job->Error : job->Message, c.text);
    // Stops the test when only one side has counts, since the checks below dereference both. When
    // neither has them, the loop goes on to the next case.
    ASSERT_EQ(job->Counts.has_value(), c.counts.has_value());
    if (!c.counts) continue;
    EXPECT_EQ(job->Counts->Ingested, c.counts->Ingested);
    EXPECT_EQ(job->Counts->Skipped, c.counts->Skipped);
    EXPECT_EQ(job->Counts->Failed, c.counts->Failed);
    // Compares names, reasons and order, so the list must keep the order in which the backend sent
    // it.
    EXPECT_EQ(job->Counts->FailedFiles, c.counts->FailedFiles);
    EXPECT_EQ(job->Counts->FailedNotListed, c.counts->FailedNotListed);
    EXPECT_EQ(job->Counts->SkippedFiles, c.counts->SkippedFiles);
    EXPECT_EQ(job->Counts->SkippedNotListed, c.counts->SkippedNotListed);
  }
}

TEST_F(LineRulesTest, TheFirstJobTagDecides) {
  // The backend works on several jobs at once: a line tagged for another job must not move,
  // end or fail this one, even when it names this job's file.
  const WatchTarget target{"job-3", "file", "/srv/velmo/data/temp/upload-77.pdf", "ab12-cd"};
  // The same state is expected from the line with our tag and from the line with none: a tag of
  // our own adds nothing and must not get in the way of the rule behind it.
  const auto chunked = progress(74, "Split into 3 chunks — generating embeddings...", "embedding");
  // Each foreign line would move or end the job if its tag were overlooked, because it names our
  // file or is a step line that needs no name. The tag may stand at the start, in the middle or at
  // the end of the line, or inside the message of a JSON record. With two tags the first one
  // counts, so the line for ffff-00 is ignored although our id follows.
  Run(target, "report.pdf", 1,
      {
          {"foreign processing line naming our file",
           "[job=ffff-00] Processing document: /srv/velmo/data/temp/upload-77.pdf", kUnchanged},
          {"foreign chunking line", "[job=ffff-00] Chunking complete: chunks=3, duration_ms=1",
           kUnchanged},
          {"foreign docling step", "[job=ffff-00] Docling converting: step=2", kUnchanged},
          {"foreign completion naming our file",
           "Background ingestion completed for 'upload-77.pdf' [job=ffff-00]", kUnchanged},
          {"foreign failure naming our file",
           "Ingestion failed [job=ffff-00]: /srv/velmo/data/temp/upload-77.pdf: bad", kUnchanged},
          {"foreign JSON line",
           R"({"message":"[job=ffff-00] Successfully ingested file: upload-77.pdf"})", kUnchanged},
          {"first tag foreign, ours second", "completed [job=ffff-00] and [job=ab12-cd]",
           kUnchanged},
          {"our own tagged progress", "[job=ab12-cd] Chunking complete: chunks=3, duration_ms=1",
           chunked},
          {"our own tagged end", "Ingestion completed [job=ab12-cd]: report.pdf (chunks=3)",
           completed("Successfully ingested report.pdf")},
          {"untagged progress keeps its rule", "Chunking complete: chunks=3, duration_ms=1",
           chunked},
      });
  // The folder starts with a total of 4, so a foreign File 2/5 line that slipped through would
  // show in the total as well as in the progress and the processed count.
  const WatchTarget folder{"job-4", "directory", "/srv/docs", "9f9f-01"};
  Run(folder, "/srv/docs", 4,
      {
          {"foreign file progress", "[job=ffff-00] File 2/5 - a.md", kUnchanged},
          {"foreign folder end",
           "Background directory ingestion completed for '/srv/docs' [job=ffff-00]", kUnchanged},
      });
}

// Differs from an ingestion failure only in the general message. The caller passes the error in
// full, including its opening words.
Expect failedRestore(std::string error) {
  Expect e = failed(std::move(error));
  e.message = "Restore failed";
  return e;
}

// A backup or restore job that no line has moved yet.
Expect unchanged(const std::string& kind) { return Expect{.message = "Starting " + kind + "..."}; }

// Backup and restore jobs are moved by progress lines tagged with their id. The text between the
// percentage and the tag becomes the message, and the stage stays at preparing until the job
// completes. Each kind reads only its own lines, so a restore line does nothing to a backup job
// even when the id is right, and the other way round.
TEST_F(LineRulesTest, BackupAndRestoreJobs) {
  // Used both as the tracker's id and as the backend's, so the tag in a line is the job's own id.
  const std::string id = "0123abcd-4567-89ab-cdef-0123456789ab";
  const WatchTarget backup{id, "backup", "nightly", id};
  // There is no separate end line: reaching 100 percent completes the job, while 99 leaves it
  // running. A percentage too large for int64 counts as past 100 and also completes it, unlike an
  // oversized file count or step number, which is ignored.
  Run(backup, "nightly", 0,
      {
          {"progress", "Backup progress: 40% - Copying collections [job=" + id + "]",
           progress(40, "Copying collections", "preparing")},
          {"99 percent", "Backup progress: 99% - Almost [job=" + id + "]",
           progress(99, "Almost", "preparing")},
          {"100 percent", "Backup progress: 100% - Backup complete [job=" + id + "]",
           completed("Backup complete")},
          {"beyond int64", "Backup progress: 99999999999999999999% - Done [job=" + id + "]",
           completed("Done")},
          {"other job", "Backup progress: 40% - Copying [job=ffff]", unchanged("backup")},
          {"restore line", "Restore progress: 40% - Copying [job=" + id + "]", unchanged("backup")},
      });
  // The expected name is the backup's path while the display name is b1. The tag alone decides
  // here, so neither appears in the lines.
  const WatchTarget restore{id, "restore", "/backups/b1", id};
  // A restore does have a failure line. Its time stamp, level and tag are dropped, and the error
  // keeps the words Restore failed followed by the backend's reason. A failure tagged for another
  // job changes nothing.
  Run(restore, "b1", 0,
      {
          {"restore progress", "Restore progress: 10% - Reading manifest [job=" + id + "]",
           progress(10, "Reading manifest", "preparing")},
          {"restore done", "Restore progress: 100% - Restore complete [job=" + id + "]",
           completed("Restore complete")},
          {"backup line", "Backup progress: 100% - Done [job=" + id + "]", unchanged("restore")},
          {"restore failure, in the backend's words",
           "2026-12-18 07:00:01,250 [ERROR] velmo: Restore failed [job=" + id +
               "]: the backup's database copy is damaged",
           failedRestore("Restore failed: the backup's database copy is damaged")},
          {"another job's failure", "Restore failed [job=ffff]: no key", unchanged("restore")},
      });
  // A backup's failure comes with its call's status; its failure lines are not read.
  Run(backup, "nightly", 0,
      {{"backup failure line", "Backup failed [job=" + id + "]: disk full", unchanged("backup")}});
}

}  // namespace
}  // namespace velmo::ingestion
