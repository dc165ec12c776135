/*
 * Exercises how settings come together: finding the folder that holds .env, loading that file into
 * the process environment, and building the config from the environment and the defaults. Loading
 * exports the file's values, and a variable that is already set beats the file. Tests therefore
 * set or unset variables before they load. The fixture gives each of its tests a fresh temporary
 * folder and starts with the names in kSettings unset.
 */
#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/scoped_env.h"

using namespace std::chrono_literals;
using namespace velmo::config;
using velmo::testing::ScopedEnv;
namespace fs = std::filesystem;

namespace {

// Every variable Load reads, so that a test sees only what it sets.
const char* const kSettings[] = {"MCP_SERVER_NAME",
                                 "SERVER_NAME",
                                 "MCP_SERVER_HOST",
                                 "SERVER_HOST",
                                 "MCP_SERVER_PORT",
                                 "SERVER_PORT",
                                 "MCP_SERVER_PATH",
                                 "MCP_SERVER_TRANSPORT",
                                 "DATA_RESOURCES_DIRECTORY",
                                 "PYTHON_GRPC_HOST",
                                 "PYTHON_GRPC_PORT",
                                 "PYTHON_GRPC_TIMEOUT",
                                 "PYTHON_GRPC_INGESTION_TIMEOUT",
                                 "MCP_SESSION_TIMEOUT",
                                 "MCP_DISABLE_LOCALHOST_PROTECTION",
                                 "WEB_UI_ENABLED",
                                 "WEB_UI_PATH",
                                 "WEB_UI_MAX_UPLOAD_MB",
                                 "PYTHON_AUTO_START",
                                 "PYTHON_SERVICE_PATH",
                                 "PYTHON_VENV_PATH",
                                 "PYTHON_MAX_AUTO_RESTARTS",
                                 "PYTHON_RESTART_COOLDOWN",
                                 "PYTHON_GRPC_BACKUP_TIMEOUT",
                                 "BACKUP_DEFAULT_DIR"};

class ConfigTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name into its argument, so the pattern has to be a mutable string.
  // The settings are unset because a value inherited from the caller's shell would win over the
  // .env a test writes.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmo-cfg-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    for (const char* name : kSettings) env_.Unset(name);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Makes missing parent folders first, since a stream does not create them. The temporary stream
  // closes at the end of its statement, so the text is on disk when this returns.
  void WriteFile(const std::string& relative, const std::string& text) {
    fs::create_directories(fs::path(root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }
  // The empty case is separate because joining an empty path would add a trailing slash, and the
  // comparisons with RootDir expect none.
  std::string Path(const std::string& relative = "") const {
    return relative.empty() ? root_.string() : (root_ / relative).string();
  }

  fs::path root_;
  ScopedEnv env_;
};

// Captures standard error for the object's lifetime.
class StderrCapture {
 public:
  // Flushes first so that text already buffered goes to the old target. The duplicate descriptor
  // keeps that target open while descriptor 2 points at the file.
  explicit StderrCapture(std::string file) : file_(std::move(file)) {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrCapture() { Stop(); }
  // Ends the capture before reading, so the file is complete and later messages go to the real
  // standard error again.
  std::string Text() {
    Stop();
    std::ifstream in(file_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  // Runs from both Text and the destructor; a negative saved_ means the descriptor is already
  // restored and makes the second call do nothing. The flush must come before dup2, or buffered
  // text would miss the file.
  void Stop() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::string file_;
  int saved_ = -1;
};

}  // namespace

// A line splits at its first "=", so VT_D becomes "a=b". Spaces around name and value go, and both
// kinds of quotes are stripped, even when nested as in VT_E. A line without "=" sets nothing.
TEST_F(ConfigTest, EnvFileLinesAndTheEnvironmentWins) {
  WriteFile(".env",
            "# a comment\n"
            "export VT_A=1\n"
            "  VT_B  =  \"two words\"  \n"
            "VT_C='single'\n"
            "VT_D=a=b\n"
            "VT_E=\"'both'\"\n"
            "VT_NOEQUALS\n"
            "#VT_F=commented\n"
            "VT_G=\n"
            "VT_PRESET=from-file\n"
            "VT_EMPTY=from-file\r\n"
            "VT_LAST=no-line-end");
  // These must start unset, because a value already present would hide what the file gives.
  for (const char* name :
       {"VT_A", "VT_B", "VT_C", "VT_D", "VT_E", "VT_NOEQUALS", "VT_F", "VT_G", "VT_LAST", "#VT_F"})
    env_.Unset(name);
  env_.Set("VT_PRESET", "from-env");
  // Set but empty still counts as present, so the file's value must not replace it.
  env_.Set("VT_EMPTY", "");

  ASSERT_TRUE(loadEnvFile(Path(".env")));
  const std::pair<const char*, const char*> want[] = {
      {"VT_A", "1"},
      {"VT_B", "two words"},
      {"VT_C", "single"},
      {"VT_D", "a=b"},
      {"VT_E", "both"},
      {"VT_G", ""},
      {"VT_PRESET", "from-env"},
      {"VT_EMPTY", ""},
      {"VT_LAST", "no-line-end"},
  };
  for (const auto& [name, value] : want) {
    // A null result means the variable is missing, which differs from the empty text expected for
    // VT_G.
    const char* got = std::getenv(name);
    ASSERT_NE(got, nullptr) << name;
    EXPECT_STREQ(got, value) << name;
  }
  EXPECT_EQ(std::getenv("VT_NOEQUALS"), nullptr);
  EXPECT_EQ(std::getenv("VT_F"), nullptr);
}

TEST_F(ConfigTest, EnvFileErrors) {
  EXPECT_FALSE(loadEnvFile(Path("missing.env")));

  // Lines before an over-long one apply; the reading stops there.
  env_.Unset("VT_BEFORE");
  env_.Unset("VT_AFTER");
  env_.Unset("VT_LONG");
  // The long line is over 70 KiB and the accepted one below is just over 60 KiB, so the limit lies
  // between them. The short line after it shows that reading does not resume.
  WriteFile("long.env", "VT_BEFORE=1\nVT_LONG=" + std::string(70 * 1024, 'x') + "\nVT_AFTER=1\n");
  EXPECT_FALSE(loadEnvFile(Path("long.env")));
  EXPECT_STREQ(std::getenv("VT_BEFORE"), "1");
  EXPECT_EQ(std::getenv("VT_LONG"), nullptr);
  EXPECT_EQ(std::getenv("VT_AFTER"), nullptr);

  // Just under the limit is an ordinary line.
  WriteFile("edge.env", "VT_LONG=" + std::string(60 * 1024, 'y') + "\n");
  EXPECT_TRUE(loadEnvFile(Path("edge.env")));
  ASSERT_NE(std::getenv("VT_LONG"), nullptr);
  EXPECT_EQ(std::string(std::getenv("VT_LONG")).size(), 60u * 1024);
}

// The program's folder is tried before the working folder, and an empty program name leaves just
// the working folder. From w5 the ancestors are w4, w3, w2, w1 and the root, so the root is the
// fifth; from w6 it is the sixth and is not reached.
TEST_F(ConfigTest, ProjectRootSearchOrder) {
  // root/.env, root/bin (no .env), root/other, root/w1/w2/w3/w4/w5/w6
  WriteFile(".env", "");
  fs::create_directories(root_ / "bin");
  fs::create_directories(root_ / "other");
  fs::create_directories(root_ / "w1/w2/w3/w4/w5/w6");
  WriteFile("other/here/.env", "");
  const std::string nowhere = "/proc/self/fdinfo";  // holds no .env

  const struct {
    std::string program;
    std::string working;
    std::optional<std::string> want;
  } cases[] = {
      {Path(), nowhere, Path()},               // the program's folder itself
      {Path("bin"), nowhere, Path()},          // a "bin" folder defers to its parent
      {Path("other"), nowhere, std::nullopt},  // other names do not
      {Path("other"), Path("other/here"), Path("other/here")},  // then the working folder
      {Path("other/here"), Path("w1"), Path("other/here")},     // the program's folder comes first
      {"", Path("w1/w2/w3/w4/w5"), Path()},                     // fifth ancestor
      {"", Path("w1/w2/w3/w4/w5/w6"), std::nullopt},            // sixth is too far
  };
  for (const auto& c : cases) {
    // Both starting folders are passed in, so the search does not depend on where the test program
    // lies or runs.
    auto got = findProjectRootFrom(c.program, c.working);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.program << " | " << c.working;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.program << " | " << c.working << " -> " << *got;
      EXPECT_EQ(got.error().what(), ".env file not found");
    }
  }
}

// Starting in bin finds the parent folder, and relative settings must then resolve against that
// parent and not against bin.
TEST_F(ConfigTest, BinParentRootResolvesRelativePathsThere) {
  WriteFile(".env", "BACKUP_DEFAULT_DIR=/srv/backups\n");
  fs::create_directories(root_ / "bin");
  auto root = findProjectRootFrom(Path("bin"), "/");
  ASSERT_TRUE(root.has_value());
  auto config = Load(*root);
  ASSERT_TRUE(config.has_value()) << config.error().what();
  EXPECT_EQ(config->RootDir, Path());
  EXPECT_EQ(config->ResourceDir, Path("data/resources"));
  EXPECT_EQ(config->PythonVenvPath, Path(".venv"));
  EXPECT_EQ(config->PythonServicePath, Path("python_service/velmo_service.py"));
  EXPECT_EQ(config->BackupDefaultDir, "/srv/backups");  // absolute: kept
}

// An empty .env still marks the folder as the root, so every value here is a built-in default.
TEST_F(ConfigTest, DefaultsWithAnEmptyEnvFile) {
  WriteFile(".env", "");
  auto c = Load(Path());
  ASSERT_TRUE(c.has_value()) << c.error().what();
  EXPECT_EQ(c->ServerName, "Velmo");
  EXPECT_EQ(c->ServerHost, "127.0.0.1");
  EXPECT_EQ(c->ServerPort, 3235);
  EXPECT_EQ(c->ServerPath, "/mcp");
  EXPECT_EQ(c->ServerTransport, "http");
  EXPECT_EQ(c->PythonGRPCHost, "127.0.0.1");
  EXPECT_EQ(c->PythonGRPCPort, 50051);
  EXPECT_EQ(c->PythonGRPCTimeout, 30s);
  EXPECT_EQ(c->PythonGRPCIngestionTimeout, 300s);
  EXPECT_EQ(c->SessionTimeout, 0s);
  EXPECT_FALSE(c->DisableLocalhostProtection);
  EXPECT_TRUE(c->WebUIEnabled);
  EXPECT_EQ(c->WebUIPath, "/ui");
  // 2048 MiB is 2147483648 bytes, one more than a signed 32-bit integer holds, hence the 64-bit
  // shift.
  EXPECT_EQ(c->WebUIMaxUploadBytes, int64_t{2048} << 20);
  EXPECT_TRUE(c->PythonAutoStart);
  EXPECT_EQ(c->PythonMaxAutoRestarts, 3);
  EXPECT_EQ(c->PythonRestartCooldown, 10s);
  EXPECT_EQ(c->BackupGRPCTimeout, 1800s);
  EXPECT_EQ(c->BackupDefaultDir, Path("data/backups"));
}

// Mixes the sources in one load. A name with the MCP_ prefix beats the plain one, which serves
// when the first is missing, as SERVER_NAME does here. Values that do not parse, such as "many"
// for the restart count, give the default without failing the load.
TEST_F(ConfigTest, SettingsFromEnvFileAndEnvironment) {
  WriteFile(".env",
            "SERVER_NAME=Fallback\n"
            "MCP_SERVER_HOST=0.0.0.0\n"
            "SERVER_HOST=ignored\n"
            "MCP_SERVER_TRANSPORT=BoTh\n"
            "PYTHON_GRPC_TIMEOUT=45\n"
            "PYTHON_GRPC_INGESTION_TIMEOUT=1m30s\n"
            "WEB_UI_ENABLED=off\n"
            "PYTHON_MAX_AUTO_RESTARTS=many\n"
            "BACKUP_DEFAULT_DIR=x/../backups//\n"
            "PYTHON_GRPC_BACKUP_TIMEOUT=1.5h\n"
            "MCP_SERVER_PATH=/from-file\n");
  // Set before Load so that it competes with the MCP_SERVER_PATH line in the file.
  env_.Set("MCP_SERVER_PATH", "/from-env");
  env_.Set("SERVER_PORT", "4000");
  auto c = Load(Path());
  ASSERT_TRUE(c.has_value()) << c.error().what();
  EXPECT_EQ(c->ServerName, "Fallback");
  EXPECT_EQ(c->ServerHost, "0.0.0.0");
  EXPECT_EQ(c->ServerPort, 4000);
  EXPECT_EQ(c->ServerPath, "/from-env");
  EXPECT_EQ(c->ServerTransport, "both");
  EXPECT_EQ(c->PythonGRPCTimeout, 30s);  // no unit: not a duration
  EXPECT_EQ(c->PythonGRPCIngestionTimeout, 90s);
  EXPECT_FALSE(c->WebUIEnabled);
  EXPECT_EQ(c->PythonMaxAutoRestarts, 3);
  // "x/../backups//" is relative, so it is joined to the root and cleaned: x cancels out and the
  // trailing slashes go.
  EXPECT_EQ(c->BackupDefaultDir, Path("backups"));
  EXPECT_EQ(c->BackupGRPCTimeout, 90min);
  // .env values are now in the environment for the readers of other components.
  EXPECT_STREQ(std::getenv("PYTHON_GRPC_TIMEOUT"), "45");
}

// Zero, negative and unreadable values give the default of 2048 MiB. The last value fits in 64
// bits as a count of mebibytes, but times 1048576 it is about 10^23 bytes, far past the limit of
// about 9.2 * 10^18.
TEST_F(ConfigTest, UploadLimitInMebibytes) {
  const struct {
    const char* value;
    int64_t want;
  } cases[] = {
      {"64", int64_t{64} << 20},
      {" 1 ", int64_t{1} << 20},
      {"0", int64_t{2048} << 20},
      {"-5", int64_t{2048} << 20},
      {"lots", int64_t{2048} << 20},
      {"99999999999999999", int64_t{2048} << 20},  // would overflow as bytes
  };
  WriteFile(".env", "");
  for (const auto& c : cases) {
    env_.Set("WEB_UI_MAX_UPLOAD_MB", c.value);
    auto config = Load(Path());
    ASSERT_TRUE(config.has_value()) << config.error().what();
    EXPECT_EQ(config->WebUIMaxUploadBytes, c.want) << c.value;
  }
}

// MCP_SERVER_PORT and PYTHON_GRPC_PORT are strict: a bad value fails the load, even when
// SERVER_PORT holds a good one. SERVER_PORT is lenient, so "word" there gives 3235. A blank
// MCP_SERVER_PORT counts as unset and passes the choice on to SERVER_PORT.
TEST_F(ConfigTest, Ports) {
  const struct {
    const char* mcp_port;  // nullptr: unset
    const char* server_port;
    const char* grpc_port;
    const char* error;  // nullptr: Load succeeds
    int64_t want_port;
  } cases[] = {
      {"word", nullptr, nullptr, "invalid MCP_SERVER_PORT: parsing \"word\": invalid syntax", 0},
      {"80.5", "4000", nullptr, "invalid MCP_SERVER_PORT: parsing \"80.5\": invalid syntax", 0},
      {nullptr, "word", nullptr, nullptr, 3235},
      {"  ", "4001", nullptr, nullptr, 4001},
      {"99999", "4000", nullptr, nullptr, 99999},  // no range check
      {nullptr, nullptr, "x1", "invalid PYTHON_GRPC_PORT: parsing \"x1\": invalid syntax", 0},
  };
  WriteFile(".env", "");
  for (const auto& c : cases) {
    // All three names are set or unset for each case, so no port from an earlier row takes part.
    ScopedEnv env;
    for (auto [name, value] :
         {std::pair{"MCP_SERVER_PORT", c.mcp_port}, std::pair{"SERVER_PORT", c.server_port},
          std::pair{"PYTHON_GRPC_PORT", c.grpc_port}}) {
      if (value) {
        env.Set(name, value);
      } else {
        env.Unset(name);
      }
    }
    auto config = Load(Path());
    if (c.error) {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error().what(), c.error);
    } else {
      ASSERT_TRUE(config.has_value()) << config.error().what();
      EXPECT_EQ(config->ServerPort, c.want_port);
    }
  }
}

// An empty argument makes Load search by itself. With no .env found it still succeeds and takes
// the working folder as the root.
TEST_F(ConfigTest, NoEnvFileAnywhereUsesTheWorkingFolderAndWarns) {
  auto saved = fs::current_path();
  fs::create_directories(root_ / "a/b");
  fs::current_path(root_ / "a/b");
  std::string err;
  {
    // Started right before Load and ended right after it, so the text holds what was written
    // during the load.
    StderrCapture capture(Path("stderr"));
    auto c = Load("");
    err = capture.Text();
    // Restored before the checks, because a failing ASSERT leaves the test at once and the process
    // would stay in a folder that TearDown removes.
    fs::current_path(saved);
    ASSERT_TRUE(c.has_value()) << c.error().what();
    EXPECT_EQ(c->RootDir, Path("a/b"));
    EXPECT_EQ(c->ResourceDir, Path("a/b/data/resources"));
  }
  // The whole text is compared, so a second message on standard error would fail the test as well.
  EXPECT_EQ(err, "Warning: .env file not found at " + Path("a/b/.env") +
                     " (using defaults and environment variables)\n");
}

// An empty path stays empty and does not turn into the root, and an absolute one comes back
// untouched, "./" included. Relative paths are joined and cleaned, and may leave the root: "../up"
// under "/root/" gives "/up".
TEST(ResolvePath, EmptyAbsoluteAndRelative) {
  EXPECT_EQ(resolvePath("/root", ""), "");
  EXPECT_EQ(resolvePath("/root", "/abs/./x"), "/abs/./x");
  EXPECT_EQ(resolvePath("/root", "a/../b/"), "/root/b");
  EXPECT_EQ(resolvePath("/root/", "../up"), "/up");
}
