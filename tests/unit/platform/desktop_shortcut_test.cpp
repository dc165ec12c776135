/*
 * Checks the text of a desktop entry, the choice of folders it goes to, and the writing of it. The
 * text tests need no disk. The folder tests share a fixture that points HOME at a temporary
 * folder, so the folders found and the files written lie inside it. Within one test the steps
 * build on each other: folders and settings made earlier still count later.
 */
#include "platform/desktop_shortcut.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/scoped_env.h"
#include "support/text.h"

namespace velmo::platform {
namespace {

namespace fs = std::filesystem;

using velmo::testing::ReadText;

// Gives the value of the first line that starts with the key and an equals sign. Matching from the
// line start keeps a longer key that merely ends in the same word from being taken, and
// "<missing>" tells an absent key from one with an empty value.
std::string Line(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return "<missing>";
}

// The last field stays empty, and the entry text is then expected to have no Icon line.
DesktopShortcut Shortcut(const std::string& target, const std::string& dir) {
  return {"Velmo.desktop", "Velmo", "Launch Velmo", target, dir, ""};
}

TEST(DesktopEntry, ExecIsQuotedByTheEntryRules) {
  struct Case {
    std::string target;
    std::string exec;  // as written in the file
  };
  // A backslash in the target ends up as four: the quoting makes it two, the escaping of the value
  // doubles both. A double quote becomes two backslashes and the quote.
  const Case cases[] = {
      {"/opt/velmo/bin/velmo-launcher", R"("/opt/velmo/bin/velmo-launcher")"},
      {"/home/a b/velmo", R"("/home/a b/velmo")"},
      // Inside the quotes ", `, $ and \ get a backslash; then every backslash is doubled
      // by the general escaping of the value.
      {R"(/x/"q"/$HOME/`c`/back\slash)", R"("/x/\\"q\\"/\\$HOME/\\`c\\`/back\\\\slash")"},
      // A percent sign is no field code.
      {"/x/100%/velmo", R"("/x/100%%/velmo")"},
      {"/it's/velmo", R"("/it's/velmo")"},
  };
  for (const auto& c : cases) {
    std::string text = DesktopEntryText(Shortcut(c.target, "/w"));
    EXPECT_EQ(Line(text, "Exec"), c.exec) << c.target;
  }
  // The folder value gets the general escaping but no quotes: the backslash is doubled, and the
  // line break becomes a backslash and an n. A raw line break would end the value early and start
  // a stray line.
  std::string text = DesktopEntryText(Shortcut("/t", "/dir with\\slash\nand line"));
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n"));
  EXPECT_EQ(Line(text, "Path"), R"(/dir with\\slash\nand line)");
  EXPECT_EQ(Line(text, "Name"), "Velmo");
  EXPECT_EQ(Line(text, "Comment"), "Launch Velmo");
  EXPECT_EQ(Line(text, "Icon"), "<missing>");
}

class DesktopFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder.
    home = fs::temp_directory_path() / ("velmo-home-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    env.Set("HOME", home.string());
    // With both variables unset, the folders are derived from HOME alone.
    env.Unset("XDG_DATA_HOME");
    env.Unset("XDG_CONFIG_HOME");
  }
  void TearDown() override { fs::remove_all(home); }

  fs::path home;
  velmo::testing::ScopedEnv env;
};

TEST_F(DesktopFolders, ApplicationsAlwaysDesktopOnlyWhenThereIsOne) {
  const std::string apps = (home / ".local/share/applications").string();
  // The applications folder is listed although nothing has created it yet; the desktop folder has
  // to exist.
  EXPECT_EQ(DesktopShortcutFolders(), std::vector<std::string>{apps});

  fs::create_directories(home / "Desktop");
  EXPECT_EQ(DesktopShortcutFolders(),
            (std::vector<std::string>{apps, (home / "Desktop").string()}));

  // The user's folder settings name another desktop folder.
  fs::create_directories(home / ".config");
  fs::create_directories(home / "Schreibtisch");
  std::ofstream(home / ".config/user-dirs.dirs")
      << "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
         "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
  // Both desktop folders exist now, so this shows that the setting wins over the default name.
  EXPECT_EQ(DesktopShortcutFolders(),
            (std::vector<std::string>{apps, (home / "Schreibtisch").string()}));

  // Set to the home folder: no desktop folder at all.
  std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/\"\n";
  EXPECT_EQ(DesktopShortcutFolders(), std::vector<std::string>{apps});

  env.Set("XDG_DATA_HOME", (home / "data").string());
  env.Set("XDG_CONFIG_HOME", (home / "nowhere").string());
  // The config folder named here has no user-dirs.dirs, so the choice falls back to Desktop, which
  // still exists from the second step.
  EXPECT_EQ(DesktopShortcutFolders(),
            (std::vector<std::string>{(home / "data/applications").string(),
                                      (home / "Desktop").string()}));
}

TEST_F(DesktopFolders, WrittenWithMode0755AndLeftAloneWhenUnchanged) {
  fs::create_directories(home / "Desktop");
  auto shortcut = Shortcut("/opt/velmo/bin/velmo-launcher", "/opt/velmo");
  ASSERT_TRUE(CreateDesktopShortcut(shortcut).has_value());
  const fs::path app = home / ".local/share/applications/Velmo.desktop";
  const fs::path desk = home / "Desktop/Velmo.desktop";
  for (const auto& file : {app, desk}) {
    EXPECT_EQ(ReadText(file), DesktopEntryText(shortcut));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask 07777 keeps the set-id and sticky bits in the comparison, so the mode must be
    // exactly 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
  struct stat before {};
  stat(app.c_str(), &before);

  // Unchanged: the same file stays (a rewrite would be a new one, renamed over it).
  ASSERT_TRUE(CreateDesktopShortcut(shortcut).has_value());
  struct stat after {};
  stat(app.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Moved installation: rewritten, and no temporary file stays behind.
  shortcut.target = "/srv/velmo/bin/velmo-launcher";
  ASSERT_TRUE(CreateDesktopShortcut(shortcut).has_value());
  EXPECT_EQ(Line(ReadText(app), "Exec"), "\"/srv/velmo/bin/velmo-launcher\"");
  EXPECT_EQ(std::distance(fs::directory_iterator(app.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(DesktopFolders, AFailingFolderIsReportedAndTheOthersAreStillWritten) {
  const fs::path blocked = home / "blocked";
  std::ofstream(blocked) << "a file where a folder should be";
  const fs::path good = home / "good";
  // The blocked folder comes first, so the file in the good one proves that the loop went on after
  // the failure.
  auto written = CreateDesktopShortcutIn(Shortcut("/t", "/w"), {blocked.string(), good.string()});
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().what().find(blocked.string()), std::string::npos);
  EXPECT_TRUE(fs::exists(good / "Velmo.desktop"));
}

}  // namespace
}  // namespace velmo::platform
