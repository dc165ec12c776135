// Putting a staged virtual environment in place of `.venv`: the staging folder's absolute path
// in its text files becomes `.venv`'s, and an old `.venv` goes only once the new one works there.
#include "venv_staging.h"

#include <gtest/gtest.h>

#include <string>

#include "launcher_test_util.h"

namespace velmo::launcher {
namespace {

namespace fs = std::filesystem;

using testing::ReadText;
using testing::WorkingFolder;
using testing::WriteText;

// A staged environment as `python -m venv` and pip leave it: its own absolute path in
// pyvenv.cfg, an activation script and a script launcher's "#!" line; an interpreter link to the
// base interpreter; compiled code that holds the path among NUL bytes.
void Stage(const fs::path& abs) {
  fs::create_directories(".venv.new/bin");
  WriteText(".venv.new/pyvenv.cfg",
            "home = /usr/bin\ncommand = /usr/bin/python3 -m venv " + abs.string() + "\n");
  WriteText(".venv.new/bin/activate", "VIRTUAL_ENV=" + abs.string() + "\nexport VIRTUAL_ENV\n");
  WriteText(".venv.new/bin/pip", "#!" + abs.string() + "/bin/python\nimport pip\n");
  fs::permissions(".venv.new/bin/pip", fs::perms::owner_all | fs::perms::group_read);
  fs::create_symlink("/usr/bin/python3", ".venv.new/bin/python");
  WriteText(".venv.new/bin/compiled", std::string("x\0", 2) + abs.string());
}

TEST(VenvStaging, TheStagedEnvironmentNamesItsPlaceAndAnOldOneGoesOnlyWhenItWorks) {
  struct Case {
    std::string label;
    bool old;    // a .venv is there before
    bool works;  // the check in place says yes
  };
  const Case cases[] = {
      {"first environment", false, true},
      {"a working one replaces the old one", true, true},
      {"one that does not work in place leaves the old one", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WorkingFolder folder;
    const fs::path cwd = fs::current_path();
    const std::string staged = (cwd / ".venv.new").string();
    const std::string final = (cwd / ".venv").string();
    Stage(staged);
    if (c.old) {
      fs::create_directories(".venv/bin");
      WriteText(".venv/pyvenv.cfg", "home = /old\n");
      WriteText(".venv/bin/python", "old interpreter");
    }
    bool checkedInPlace = false;
    auto placed = installStagedVenv([&] {
      checkedInPlace = ReadText(".venv/bin/activate").find(final + "\n") != std::string::npos;
      return c.works;
    });
    EXPECT_TRUE(checkedInPlace);
    EXPECT_EQ(placed.has_value(), c.works);
    EXPECT_FALSE(fs::exists(".venv.old"));
    if (!c.works) {
      EXPECT_EQ(placed.error().what(), "the new environment does not work in its place");
      EXPECT_EQ(ReadText(".venv/pyvenv.cfg"), "home = /old\n");
      EXPECT_EQ(ReadText(".venv/bin/python"), "old interpreter");
      EXPECT_TRUE(fs::exists(".venv.new/bin/activate"));  // back where it was made
      continue;
    }
    EXPECT_FALSE(fs::exists(".venv.new"));
    EXPECT_EQ(ReadText(".venv/pyvenv.cfg"),
              "home = /usr/bin\ncommand = /usr/bin/python3 -m venv " + final + "\n");
    EXPECT_EQ(ReadText(".venv/bin/activate"), "VIRTUAL_ENV=" + final + "\nexport VIRTUAL_ENV\n");
    EXPECT_EQ(ReadText(".venv/bin/pip"), "#!" + final + "/bin/python\nimport pip\n");
    EXPECT_EQ(fs::status(".venv/bin/pip").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read);
    EXPECT_EQ(fs::read_symlink(".venv/bin/python"), "/usr/bin/python3");
    EXPECT_EQ(ReadText(".venv/bin/compiled"), std::string("x\0", 2) + staged);
  }
}

TEST(VenvStaging, ClearingRemovesALeftoverAndOnlyIt) {
  WorkingFolder folder;
  fs::create_directories("elsewhere");
  WriteText("elsewhere/keep", "kept");
  fs::create_directory_symlink(fs::current_path() / "elsewhere", ".venv.new");
  EXPECT_TRUE(clearVenvStaging().has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(".venv.new")));
  EXPECT_EQ(ReadText("elsewhere/keep"), "kept");
  fs::create_directories(".venv.new/lib/deep");
  WriteText(".venv.new/lib/deep/file", "x");
  EXPECT_TRUE(clearVenvStaging().has_value());
  EXPECT_FALSE(fs::exists(".venv.new"));
  EXPECT_TRUE(clearVenvStaging().has_value());  // nothing there is fine
}

}  // namespace
}  // namespace velmo::launcher
