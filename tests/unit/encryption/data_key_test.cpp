/*
 * Checks the chain that ends in the data key: a machine identifier is read from a file, hashed
 * into a fingerprint, and combined with an installation identifier through HKDF-SHA-256. Expected
 * keys are fixed or computed again in Python, so a changed label, input order or letter case shows
 * up as a different key. Tests that need files make their own temporary folders, and errors are
 * checked through the returned value's text.
 */
#include "encryption/data_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/hex.h"
#include "platform/machine_id.h"

using namespace velmo;
using namespace velmo::encryption;
namespace fs = std::filesystem;

namespace {

// Owns one fresh folder and removes it with all its contents at the end of the scope, including
// files the tested code put there.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velmo-key-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // Binary mode keeps the bytes exactly as given, which matters for the line-end cases. The stream
  // closes within the statement, so the file is complete when its path is returned.
  std::string File(const std::string& name, const std::string& content) const {
    std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Hex(std::span<const uint8_t> bytes) { return base::HexEncode(bytes); }

}  // namespace

// 42 bytes need two expansion rounds, since SHA-256 yields 32 at a time: the second round supplies
// the last 10. This covers the chaining that a 32-byte key does not reach.
TEST(Hkdf, Rfc5869TestCase1) {
  std::vector<uint8_t> ikm(22, 0x0b);
  auto salt = *base::HexDecode("000102030405060708090a0b0c");
  auto info = *base::HexDecode("f0f1f2f3f4f5f6f7f8f9");
  auto okm = HkdfSha256(ikm, salt, info, 42);
  ASSERT_TRUE(okm.has_value()) << okm.error().what();
  EXPECT_EQ(Hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

// The fingerprint takes part twice: as hex text inside the salt, and decoded to 32 bytes as the
// input key material.
TEST(DataKey, MatchesAnIndependentComputation) {
  const std::string fingerprint = FingerprintOf("3d1219c7c4c5404aaa1f6d2a48adfda4");
  EXPECT_EQ(fingerprint, "0035969ec53f6e7f0fb40f08cc9ed4783aa99c2000cf1ebe4187c10dd0d8370f");
  auto key = DeriveDataKey("test-install-1", fingerprint);
  ASSERT_TRUE(key.has_value()) << key.error().what();
  // Computed with Python's hashlib and hmac: salt = sha256(salt label + id + ":" + fingerprint),
  // HKDF-SHA-256(ikm = bytes.fromhex(fingerprint), salt, info = context label, 32).
  EXPECT_EQ(Hex(*key), "59f0b4bac88df19a1aae72ceddd5305c0fb081d7e29bc31f183147379c9a2fd6");
}

// The script writes HKDF out by hand: prk is the extract step, and the final HMAC with counter
// byte 1 is the single expand round that 32 bytes need.
TEST(DataKey, AgreesWithPythonForOtherInputs) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const std::string id = "6f9c0e2a41d34b55a0c1d2e3f4a5b6c7";
  const std::string fingerprint = FingerprintOf("another-machine-guid");
  auto key = DeriveDataKey(id, fingerprint);
  ASSERT_TRUE(key.has_value());
  // The labels are repeated here on purpose: the key must never change with a code edit.
  const std::string script =
      "import hashlib,hmac,sys\n"
      "fp=hashlib.sha256(b'another-machine-guid').hexdigest()\n"
      "salt=hashlib.sha256(('velmo-data-key-salt-v1.0:'+sys.argv[1]+':'+fp).encode()).digest()\n"
      "prk=hmac.new(salt,bytes.fromhex(fp),hashlib.sha256).digest()\n"
      "print(hmac.new(prk,b'velmo-data-key-v1.0'+bytes([1]),hashlib.sha256).hexdigest())\n";
  TempDir dir;
  std::string script_path = dir.File("hkdf.py", script);
  // The identifier is plain hex digits, so it passes through the shell as one word.
  FILE* pipe = popen(("/usr/bin/python3 " + script_path + " " + id).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[128] = {};
  ASSERT_NE(fgets(buf, sizeof(buf), pipe), nullptr);
  // pclose waits for the script and returns its status, so an error exit fails the test even after
  // a line was printed.
  ASSERT_EQ(pclose(pipe), 0);
  // print ends its line with a newline and fgets keeps it, so the expected text gets one too.
  EXPECT_EQ(Hex(*key) + "\n", buf);
}

TEST(DataKey, InputsChangeTheKeyAndBadInputsFail) {
  const std::string fp_a = FingerprintOf("machine-a");
  const std::string fp_b = FingerprintOf("machine-b");
  auto a1 = DeriveDataKey("install", fp_a);
  auto a2 = DeriveDataKey("install", fp_a);
  // Checked before the values are dereferenced below.
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(*a1, *a2);
  EXPECT_NE(*a1, *DeriveDataKey("install", fp_b));
  EXPECT_NE(*a1, *DeriveDataKey("install-2", fp_a));
  // Letter case of the fingerprint text enters the salt.
  std::string upper = fp_a;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Both spellings decode to the same 32 bytes, so the difference comes from the salt alone.
  EXPECT_NE(*a1, *DeriveDataKey("install", upper));

  // "abc" consists of hex digits but has an odd length, so it fails in decoding just as "not-hex"
  // does. The decoding errors are compared by their start, which leaves the detail after the colon
  // open.
  const struct {
    std::string id, fingerprint, error_start;
  } bad[] = {
      {"", fp_a, "installation identifier and device fingerprint must both be non-empty"},
      {"install", "", "installation identifier and device fingerprint must both be non-empty"},
      {"install", "not-hex", "failed to hex-decode device fingerprint: "},
      {"install", "abc", "failed to hex-decode device fingerprint: "},
  };
  for (const auto& c : bad) {
    auto key = DeriveDataKey(c.id, c.fingerprint);
    ASSERT_FALSE(key.has_value()) << c.fingerprint;
    EXPECT_TRUE(key.error().what().starts_with(c.error_start)) << key.error().what();
  }
}

// The files are tried in order, and the next one serves when a file is missing or holds just a
// line end. If all fail, the error tells an empty file ("MachineGuid not found") from one that
// could not be opened.
TEST(MachineId, ReadAsKeptWithoutTheLineEnd) {
  TempDir dir;
  const struct {
    std::vector<std::string> contents;  // "-" : the file does not exist
    std::optional<std::string> want;
    std::string error;
  } cases[] = {
      {{"3d1219c7c4c5404aaa1f6d2a48adfda4\n"}, "3d1219c7c4c5404aaa1f6d2a48adfda4", ""},
      {{"ABC-def"}, "ABC-def", ""},              // no line end, case kept
      {{" padded \n\n"}, " padded \n", ""},      // only the one line end goes
      {{"-", "from-dbus\n"}, "from-dbus", ""},   // fallback when the first is missing
      {{"\n", "from-dbus\n"}, "from-dbus", ""},  // or empty
      {{"\n"}, std::nullopt, "MachineGuid not found"},
      {{"-", "-"}, std::nullopt, "open "},
  };
  // Counts on across the cases, so a name that stands for a missing file never matches one written
  // earlier.
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> files;
    for (const auto& content : c.contents) {
      std::string name = "id" + std::to_string(n++);
      files.push_back(content == "-" ? dir.path() + "/" + name : dir.File(name, content));
    }
    auto got = platform::readMachineGuidFrom(files);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().what();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().what().starts_with(c.error)) << got.error().what();
    }
  }
  // The fingerprint hashes the bytes exactly as read: no trimming, no change of case.
  EXPECT_EQ(FingerprintOf("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(FingerprintOf("ABC"), FingerprintOf("abc"));
  EXPECT_NE(FingerprintOf("abc\n"), FingerprintOf("abc"));
}

// Skipped where the machine offers no identifier. Otherwise the fingerprint is 32 hash bytes
// written as 64 lower-case hex digits, and it must equal the hash of the identifier read directly.
TEST(MachineId, ThisMachineHasAFingerprint) {
  auto fp = DeviceFingerprint();
  if (!fp) GTEST_SKIP() << "no machine identifier here: " << fp.error().what();
  EXPECT_EQ(fp->size(), 64u);
  EXPECT_EQ(*fp, FingerprintOf(*platform::readMachineGuid()));
  EXPECT_EQ(fp->find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The identifier is kept in .install_id within the given folder, readable and writable by the
// owner alone, and a second call must return the same one.
TEST(InstallationID, MadeOnceOwnerOnlyAndStable) {
  TempDir dir;
  auto first = InstallationID(dir.path());
  ASSERT_TRUE(first.has_value()) << first.error().what();
  EXPECT_EQ(first->size(), 32u);
  struct stat st {};
  ASSERT_EQ(stat((dir.path() + "/.install_id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(InstallationID(dir.path()).value_or(""), *first);

  TempDir other;
  // The fallback is the first identifier itself, so a failed call compares equal and fails the
  // test.
  EXPECT_NE(InstallationID(other.path()).value_or(*first), *first);

  // Many starts at once agree on one identifier.
  TempDir race;
  // Sized before the threads start, so each writes to its own element and no reference moves.
  std::vector<std::string> ids(8);
  {
    // The threads join when this block ends, so all identifiers are in place before they are
    // compared.
    std::vector<std::jthread> tasks;
    for (auto& id : ids)
      tasks.emplace_back([&] { id = InstallationID(race.path()).value_or("failed"); });
  }
  for (const auto& id : ids) EXPECT_EQ(id, ids.front());
  // Without this, eight failed calls would agree with each other and pass.
  EXPECT_NE(ids.front(), "failed");

  // A file that is there but holds no identifier is an error; it is not quietly replaced with a
  // new one.
  TempDir empty;
  empty.File(".install_id", "\n");
  EXPECT_FALSE(InstallationID(empty.path()).has_value());
}
