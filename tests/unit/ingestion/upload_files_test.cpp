// Uploaded names and the temporary files they wait in: what an uploaded name may become, the
// file's name and mode, and when a file goes away (refused upload, job released, orphan sweep).
#include "ingestion/upload_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/text.h"

namespace velmo::ingestion {
namespace {

namespace fs = std::filesystem;

// Both forms drop "." and ".." parts, control bytes and a drive letter; a backslash separates
// folders just as a slash does. A name with nothing left becomes an empty string.
TEST(UploadNames, OnlyTheBaseNameOrACleanedFolderPathIsKept) {
  const std::string e = "\xC3\xA9";  // "é", two bytes
  std::string longStem;
  for (int i = 0; i < 200; ++i) longStem += e;
  struct Case {
    std::string raw;
    std::string plain;     // file form
    std::string inFolder;  // folder form (relative paths kept)
  } cases[] = {
      {"../../x/<b>e&.md", "<b>e&.md", "x/<b>e&.md"},
      {"/etc/passwd", "passwd", "etc/passwd"},
      {R"(C:\Users\me\notes.txt)", "notes.txt", "Users/me/notes.txt"},
      {"docs/./a//b/../c.md", "c.md", "docs/a/b/c.md"},  // ".." is dropped, not followed
      {"a\x01"
       "b\x7f\tc.txt",
       "abc.txt", "abc.txt"},
      {"bell\x07/ring.md", "ring.md", "bell/ring.md"},
      {"..", "", ""},
      {"/", "", ""},
      {"", "", ""},
      // 400 bytes of "é": cut to 252 bytes (126 whole characters) plus the extension.
      {longStem + ".md", longStem.substr(0, 252) + ".md", longStem.substr(0, 252) + ".md"},
      // An odd cut point backs off to the character boundary: 253 bytes would split an "é".
      {"x" + longStem + ".md", "x" + longStem.substr(0, 250) + ".md",
       "x" + longStem.substr(0, 250) + ".md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(cleanUploadName(c.raw, false), c.plain);
    EXPECT_EQ(cleanUploadName(c.raw, true), c.inFolder);
    // The bound holds with the extension put back: 252 + 3 bytes make 255 for the first long name.
    // With the leading "x" a 252-byte stem would end inside an "é", so it stops at 1 + 250, and
    // the whole name takes 254 bytes.
    EXPECT_LE(cleanUploadName(c.raw, false).size(), kMaxNameElementBytes);
  }
}

// The text after the last dot of the last path element counts, with its case kept. A sign, a
// non-ASCII letter, nothing after the dot or a run of 17 letters each give no extension at all,
// not a shortened one. ".bashrc" is all extension here, unlike in std::filesystem, which sees
// none.
TEST(UploadNames, OnlyAPlainExtensionReachesTheFileName) {
  struct Case {
    const char* name;
    const char* ext;
  } cases[] = {
      {"report.final.pdf", ".pdf"},
      {"README", ""},
      {"archive.tar.GZ", ".GZ"},
      {"x.p$f", ""},
      {"x.md;rm -rf", ""},
      {"dir.d/file", ""},
      {"trailing.", ""},
      {".bashrc", ".bashrc"},
      {"x.abcdefghijklmnopq", ""},
      {"a.b/c.txt", ".txt"},
      {"x.\xC3\xA9", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(plainExtension(c.name), c.ext) << c.name;
}

class UploadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) / ("velmo-uploads-" + std::to_string(::getpid()));
    // The folder name depends only on the process number, so a run that ended early may have left
    // files under the same name.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order; sorting lets callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir;
  jobs::JobTracker tracker;
};

TEST_F(UploadFileTest, NewPrivateFileWithThePlainExtension) {
  auto a = UploadFile::Create(dir.string(), "../../x/<b>e&.md");
  auto b = UploadFile::Create(dir.string(), "../../x/<b>e&.md");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path(), b->path());
  const std::string name = fs::path(a->path()).filename().string();
  EXPECT_TRUE(name.starts_with("upload-") && name.ends_with(".md")) << name;
  // Only the length is compared, since the six characters in the middle differ for each file: 7 +
  // 6 + 3 = 16. It also shows that nothing of the uploaded stem gets in.
  EXPECT_EQ(name.size(), std::string("upload-XXXXXX.md").size());
  struct stat st {};
  ASSERT_EQ(::stat(a->path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  std::string big(600 * 1024, 'q');  // beyond the write buffer
  a->Write("head-", 5);
  a->Write(big.data(), big.size());
  a->Write("-tail", 5);
  ASSERT_TRUE(a->Finish());
  // 5 + 614,400 + 5 bytes: size() counts what all three writes passed in, and the text read back
  // shows that small and large writes keep their order.
  EXPECT_EQ(a->size(), big.size() + 10);
  EXPECT_EQ(velmo::testing::ReadText(a->path()), "head-" + big + "-tail");

  auto plain = UploadFile::Create(dir.string(), "README");
  ASSERT_TRUE(plain);
  EXPECT_EQ(fs::path(plain->path()).extension(), "");
}

TEST_F(UploadFileTest, AFileNotKeptIsDeletedAndAKeptOneStays) {
  // Declared outside the block because both upload objects must be destroyed before the folder is
  // listed; their destruction is what deletes or spares the files.
  std::string kept;
  {
    auto dropped = UploadFile::Create(dir.string(), "a.txt");
    auto keep = UploadFile::Create(dir.string(), "b.txt");
    ASSERT_TRUE(dropped && keep);
    dropped->Write("partial", 7);
    keep->Write("whole", 5);
    ASSERT_TRUE(keep->Finish());
    keep->Keep();
    kept = fs::path(keep->path()).filename().string();
  }
  EXPECT_EQ(files(), std::vector<std::string>{kept});
}

TEST_F(UploadFileTest, ReleasedJobsLetTheirFileGo) {
  const auto path = (dir / "upload-abc123.pdf").string();
  const auto other = (dir / "notes.pdf").string();
  velmo::testing::WriteText(path, "x");
  velmo::testing::WriteText(other, "x");
  jobs::IngestionJob job;
  job.OriginalFilePath = other;  // not an upload file: never touched
  releaseUploadFile(job);
  job.OriginalFilePath = "";
  releaseUploadFile(job);
  job.OriginalFilePath = path;
  releaseUploadFile(job);
  EXPECT_EQ(files(), std::vector<std::string>{"notes.pdf"});
}

TEST_F(UploadFileTest, SweepRemovesOnlyOrphans) {
  auto held = tracker.CreateJob("file", "held.md", 1, {});
  const auto heldPath = (dir / "upload-held01.md").string();
  {
    // The tracker shares this job object, so the path is set under the job's mutex, and the block
    // ends before the sweep runs.
    std::lock_guard lock(held->Mu);
    held->OriginalFilePath = heldPath;
  }
  velmo::testing::WriteText(heldPath, "x");
  velmo::testing::WriteText(dir / "upload-orphan.md", "x");
  velmo::testing::WriteText(dir / "keep-me.txt", "x");
  // No job names this file yet. It has the upload prefix like the orphan, and must survive because
  // its UploadFile is still alive during the sweep.
  auto writing = UploadFile::Create(dir.string(), "in-progress.md");
  ASSERT_TRUE(writing);
  const std::string writingName = fs::path(writing->path()).filename().string();

  // Four files are present; the result counts the one removed. A folder that does not exist gives
  // 0, as the last check shows.
  EXPECT_EQ(sweepOrphanUploads(dir.string(), tracker), 1);
  std::vector<std::string> want{"keep-me.txt", "upload-held01.md", writingName};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files(), want);
  EXPECT_EQ(sweepOrphanUploads((dir / "missing").string(), tracker), 0);
}

}  // namespace
}  // namespace velmo::ingestion
