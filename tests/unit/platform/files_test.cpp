// Whole-file replacement of other programs' settings files, the folder creation before it, and
// where the user's settings folder is.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/user_config_dir.h"
#include "support/scoped_env.h"
#include "support/text.h"

namespace velmo::platform {
namespace {

namespace fs = std::filesystem;

using velmo::testing::ReadText;
using velmo::testing::WriteText;

// Permission bits without the file type, including the set-id and sticky bits. Links are followed,
// so for a link this is the mode of its target. If stat fails, the test is marked failed and 0
// comes back.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Gives each test an empty folder and a known umask. The umask belongs to the whole process, so
// TearDown puts the old one back for the tests that follow.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) / ("files-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // With 022 a requested 0644 or 0755 comes out unchanged, whatever mask the test run was
    // started with.
    oldMask = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask);
    fs::remove_all(dir);
  }
  // Names in the folder, so a test can see that no temporary file stayed behind.
  std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    // Directory iteration has no fixed order, and the callers compare against sorted lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir;
  mode_t oldMask = 022;
};

TEST_F(Files, ReplacementKeepsModeAndLeavesNoTemporaryFile) {
  const auto fresh = dir / "fresh.json";
  ASSERT_TRUE(WriteFileAtomic(fresh, "{}", 0644));
  EXPECT_EQ(ReadText(fresh), "{}");
  EXPECT_EQ(modeOf(fresh), 0644u);

  // The mode argument counts for new files only: this one is 0600 and stays so although 0644 is
  // passed. The new text is shorter than the old, so a leftover tail would show.
  const auto secret = dir / "secret.json";
  WriteText(secret, "old and longer");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(WriteFileAtomic(secret, "new", 0644));
  EXPECT_EQ(ReadText(secret), "new");
  EXPECT_EQ(modeOf(secret), 0600u);
  EXPECT_EQ(names(dir), (std::vector<std::string>{"fresh.json", "secret.json"}));
}

TEST_F(Files, LinksAreFollowedAndStayLinks) {
  fs::create_directories(dir / "real");
  WriteText(dir / "real" / "settings.json", "old");
  // settings.json -> hop.json -> real/settings.json, both relative.
  fs::create_symlink("hop.json", dir / "settings.json");
  // A relative link target is resolved from the folder the link is in, not from the working
  // directory.
  fs::create_symlink("real/settings.json", dir / "hop.json");
  ASSERT_TRUE(WriteFileAtomic(dir / "settings.json", "new", 0644));
  EXPECT_TRUE(fs::is_symlink(dir / "settings.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "hop.json"));
  EXPECT_EQ(ReadText(dir / "real" / "settings.json"), "new");

  // A link to nothing yet: its target is created.
  fs::create_symlink(dir / "real" / "later.json", dir / "later.json");
  ASSERT_TRUE(WriteFileAtomic(dir / "later.json", "made", 0644));
  EXPECT_TRUE(fs::is_symlink(dir / "later.json"));
  EXPECT_EQ(ReadText(dir / "real" / "later.json"), "made");

  // Two links that point at each other never reach a file, so the write has to fail instead of
  // following them forever.
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  EXPECT_FALSE(WriteFileAtomic(dir / "loop-a", "x", 0644));
}

TEST_F(Files, WhatCannotBeReplacedIsLeftAlone) {
  fs::create_directories(dir / "folder.json");
  auto written = WriteFileAtomic(dir / "folder.json", "x", 0644);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "open " + (dir / "folder.json").string() + ": Is a directory");

  // No temporary file can be made in a folder that does not exist.
  EXPECT_FALSE(WriteFileAtomic(dir / "missing" / "a.json", "x", 0644));

  if (::geteuid() != 0) {  // root may write anything
    WriteText(dir / "locked.json", "keep");
    fs::permissions(dir / "locked.json", fs::perms::owner_read);
    // A rename needs write permission on the folder only, and would succeed over a read-only file.
    // The refusal therefore has to come from looking at the file's own permission.
    written = WriteFileAtomic(dir / "locked.json", "x", 0644);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().message.find("Permission denied"), std::string::npos);
    EXPECT_EQ(ReadText(dir / "locked.json"), "keep");
  }
  for (const auto& name : names(dir)) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

TEST_F(Files, ReadingTellsMissingFromUnreadable) {
  WriteText(dir / "a.json", "abc");
  WriteText(dir / "plain", "x");
  // Three outcomes are kept apart: a value with text, a value holding nullopt when there is no
  // file, and an error when something is there but cannot be read.
  EXPECT_EQ(ReadFileIfExists(dir / "a.json").value(), std::optional<std::string>("abc"));
  EXPECT_EQ(ReadFileIfExists(dir / "none.json").value(), std::nullopt);
  // A file standing where a folder of the path belongs: the file is not there either.
  EXPECT_EQ(ReadFileIfExists(dir / "plain" / "a.json").value(), std::nullopt);
  fs::create_directories(dir / "d.json");
  auto read = ReadFileIfExists(dir / "d.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "read " + (dir / "d.json").string() + ": Is a directory");

  // The plain read keeps the cause, for callers that word the failure themselves.
  EXPECT_EQ(ReadWholeFile(dir / "a.json"), "abc");
  EXPECT_EQ(ReadWholeFile(dir / "none.json").error(), ENOENT);
  EXPECT_EQ(ReadWholeFile(dir / "d.json").error(), EISDIR);
}

TEST_F(Files, ReplaceFileReplacesALinkItselfWithTheExactMode) {
  WriteText(dir / "target", "keep");
  fs::create_symlink("target", dir / "entry");
  ::umask(077);
  // Under umask 077 a file created with 0755 would get 0700, so the exact mode has to be set apart
  // from creation. TearDown resets the mask.
  ASSERT_TRUE(ReplaceFile(dir / "entry", "new", 0755));
  // Unlike WriteFileAtomic, which writes through a link, this puts a regular file in the link's
  // place and leaves the old target untouched.
  EXPECT_FALSE(fs::is_symlink(dir / "entry"));
  EXPECT_EQ(ReadText(dir / "entry"), "new");
  EXPECT_EQ(modeOf(dir / "entry"), 0755u);
  EXPECT_EQ(ReadText(dir / "target"), "keep");
  EXPECT_EQ(names(dir), (std::vector<std::string>{"entry", "target"}));
}

TEST_F(Files, MakeDirsCreatesParentsAndStopsAtAFile) {
  ASSERT_TRUE(MakeDirs(dir / "a" / "b" / "c", 0755));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  EXPECT_EQ(modeOf(dir / "a" / "b"), 0755u);
  ASSERT_TRUE(MakeDirs(dir / "a" / "b" / "c", 0755));  // already there

  WriteText(dir / "file", "x");
  auto made = MakeDirs(dir / "file" / "sub", 0755);
  ASSERT_FALSE(made);
  // The error names the part of the path that is in the way, not the full path asked for.
  EXPECT_EQ(made.error().message, "mkdir " + (dir / "file").string() + ": Not a directory");
  EXPECT_EQ(ReadText(dir / "file"), "x");
}

TEST(UserConfigDir, AppDataThenXdgThenHome) {
  // A null pointer leaves the variable unset, while "" sets it to an empty value; the cases expect
  // both to be passed over. A relative XDG_CONFIG_HOME is passed over too, so the third case ends
  // at /h/.config. The slash at the end of "/h/" must not be doubled in the result.
  struct Case {
    const char* appData;
    const char* xdg;
    const char* home;
    std::optional<std::string> want;
  } cases[] = {
      {"/w/AppData/Roaming", "/x", "/h", "/w/AppData/Roaming"},
      {"", "/x/config", "/h", "/x/config"},
      {nullptr, "relative/config", "/h", "/h/.config"},
      {nullptr, nullptr, "/h/", "/h/.config"},
      {"", "", "", std::nullopt},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new ScopedEnv for each case, with all three variables set or unset, so no case depends on
    // the one before or on the caller's environment.
    testing::ScopedEnv env;
    env.SetOrUnset("APPDATA", c.appData);
    env.SetOrUnset("XDG_CONFIG_HOME", c.xdg);
    env.SetOrUnset("HOME", c.home);
    EXPECT_EQ(UserConfigDir(), c.want) << (c.appData ? c.appData : "(unset)");
  }
}

}  // namespace
}  // namespace velmo::platform
