// The set-up's decisions that need no child process: which torch builds fit a CUDA version, what
// nvidia-smi's answers mean, whether the package list names torch, which index addresses and
// variant tags are used, and which interpreters are new enough.
#include <gtest/gtest.h>

#include "gpu_torch.h"
#include "launcher_test_util.h"
#include "python_search.h"
#include "support/scoped_env.h"

namespace velmo::launcher {
namespace {

using V = std::vector<std::string>;

// Major and minor are compared as separate whole numbers: 12.10 has minor 10 and gets the list of
// 12.9, where a decimal reading would make it 12.1 and leave only cu121. A version between two
// builds starts at the lower one, so 12.7 begins with cu126. The vectors are compared in order, so
// newest first is part of the check. An empty list means that no build fits.
TEST(CudaVariants, VersionMapsToBuildsNewestFirst) {
  const std::pair<const char*, V> cases[] = {
      {"13.0", {"cu130", "cu129", "cu128", "cu126"}},
      {"14.2", {"cu130", "cu129", "cu128", "cu126"}},
      {"12.9", {"cu129", "cu128", "cu126"}},
      {"12.10", {"cu129", "cu128", "cu126"}},
      {"12.8", {"cu128", "cu126"}},
      {"12.7", {"cu126", "cu124"}},
      {"12.6", {"cu126", "cu124"}},
      {"12.5", {"cu124", "cu121"}},
      {"12.4", {"cu124", "cu121"}},
      {" 12 . 4 ", {"cu124", "cu121"}},
      {"12.3", {"cu121"}},
      {"12", {"cu121"}},
      // A third part makes the rest no whole number: minor 0.
      {"12.4.1", {"cu121"}},
      {"12.x", {"cu121"}},
      {"11.8", {"cu118"}},
      {"11.7", {}},
      {"10.2", {}},
      {"", {}},
      {"N/A", {}},
      {"v12.4", {}},
      {"-12.4", {}},
  };
  for (const auto& [version, variants] : cases) {
    EXPECT_EQ(cudaVariantsFor(version), variants) << '"' << version << '"';
  }
}

TEST(CudaVariants, NvidiaSmiAnswers) {
  // The query: the first line, trimmed; "N/A" in any case means none.
  EXPECT_EQ(cudaVersionFromQuery("12.4\n12.4\n"), "12.4");
  EXPECT_EQ(cudaVersionFromQuery("  13.0  "), "13.0");
  EXPECT_EQ(cudaVersionFromQuery("N/A\n"), "");
  EXPECT_EQ(cudaVersionFromQuery("n/a"), "");
  EXPECT_EQ(cudaVersionFromQuery(""), "");
  // An empty first line already means none; the version on the second line is not searched for,
  // unlike in the plain output below.
  EXPECT_EQ(cudaVersionFromQuery("\n12.4\n"), "");

  // The plain output: the first "CUDA Version:" field that is there and not "N/A".
  const std::string header =
      "| NVIDIA-SMI 550.54       Driver Version: 550.54       CUDA Version: 12.4     |\n";
  // The driver's version stands on the same line and must not be taken for CUDA's.
  EXPECT_EQ(cudaVersionFromHeader("+---+\n" + header + "+---+\n"), "12.4");
  // Two fields are passed over before 12.4 is found. The second has nothing after its colon and
  // must not take its value from the following line.
  EXPECT_EQ(cudaVersionFromHeader("CUDA Version: N/A |\nCUDA Version:\n" + header), "12.4");
  EXPECT_EQ(cudaVersionFromHeader("CUDA Version:   \n"), "");
  EXPECT_EQ(cudaVersionFromHeader("no such line\n"), "");
}

// The name has to end right after "torch", at a blank, a version operator, a bracket, '#' or the
// line's end; a further letter or hyphen makes it another package. Upper and lower case are the
// same. Comment lines and option lines do not count, even with torch in them.
TEST(TorchRequirement, OnlyTorchItselfCounts) {
  const std::pair<const char*, bool> cases[] = {
      {"torch\n", true},
      {"grpcio>=1.51\ntorch==2.3.1\n", true},
      {"Torch >= 2 ; python_version > '3.9'\n", true},
      {"torch[opt]\n", true},
      {"  torch  # the tensor library\n", true},
      {"torch @ https://example.invalid/torch.whl\n", true},
      {"torchvision\n", false},
      {"torch-audio\n", false},
      {"pytorch-lightning\n", false},
      {"# torch\n", false},
      {"--extra-index-url https://x/torch\n", false},
      {"-r torch\n", false},
      {"grpcio\nprotobuf\n", false},
      {"", false},
  };
  testing::WorkingFolder folder;
  for (const auto& [text, named] : cases) {
    testing::WriteText("requirements.txt", text);
    EXPECT_EQ(requirementsNameTorch("requirements.txt"), named) << text;
  }
  // A list that cannot be read counts as not naming torch.
  EXPECT_FALSE(requirementsNameTorch("missing.txt"));
}

TEST(TorchIndex, OnlyHttpsOrLoopbackHttpIsUsed) {
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, kDefaultTorchIndex},
      {"   ", kDefaultTorchIndex},
      {"https://mirror.example/whl", "https://mirror.example/whl/"},
      {"https://mirror.example/whl/", "https://mirror.example/whl/"},
      {"http://127.0.0.1:8080/whl/", "http://127.0.0.1:8080/whl/"},
      {"http://LOCALHOST/whl", "http://LOCALHOST/whl/"},
      {"http://[::1]:9000/", "http://[::1]:9000/"},
      {"http://mirror.example/whl/", kDefaultTorchIndex},
      {"http://127.0.0.1@mirror.example/whl/", kDefaultTorchIndex},
      {"http://127.0.0.1.mirror.example/", kDefaultTorchIndex},
      {"ftp://127.0.0.1/whl/", kDefaultTorchIndex},
      {"file:///srv/whl/", kDefaultTorchIndex},
      {"https://", kDefaultTorchIndex},
      {"https://mirror.example/a b/", kDefaultTorchIndex},
  };
  for (const auto& [value, used] : cases) {
    // Made anew in each round, so the variable is put back before the next case.
    velmo::testing::ScopedEnv env;
    env.SetOrUnset("VELMO_TORCH_INDEX_URL", value);
    EXPECT_EQ(torchIndexBase(), used) << (value ? value : "(unset)");
  }
}

// The dot has to pass for tags such as rocm6.1, while a slash, blank, '?', '#' or ';' refuses the
// whole tag, as does an empty one.
TEST(TorchIndex, VariantTagsArePlain) {
  for (const char* tag : {"cu124", "cu130", "rocm6.1", "CPU"}) EXPECT_TRUE(isPlainVariantTag(tag));
  for (const char* tag : {"", "cu124/../x", "cu 124", "cu124?x=1", "cu124;", "cu124#"})
    EXPECT_FALSE(isPlainVariantTag(tag)) << tag;
}

// Reading the version and judging it are separate steps: 3.9.18 is read but too old. The minor
// part counts as a number, since as text "10" would sort before "9". "Python 3" has no minor part
// and is not read at all, while the suffix of 3.13.0rc1 does no harm.
TEST(PythonVersion, OnlyThreeTenAndNewerAreSupported) {
  struct Case {
    const char* output;
    bool parsed;
    bool supported;
  };
  const Case cases[] = {
      {"Python 3.11.2\n", true, true},    {"Python 3.10.0", true, true},
      {"Python 3.13.0rc1\n", true, true}, {"Python 4.0.0", true, true},
      {"Python 3.9.18\n", true, false},   {"Python 2.7.18\n", true, false},
      {"python 3.11.2", false, false},    {"Python", false, false},
      {"Python 3", false, false},         {"", false, false},
  };
  for (const auto& c : cases) {
    auto version = parsePythonVersion(c.output);
    EXPECT_EQ(version.has_value(), c.parsed) << c.output;
    // The left side guards the dereference: output that gave no version counts as unsupported.
    EXPECT_EQ(version && isSupportedPython(*version), c.supported) << c.output;
  }
}

}  // namespace
}  // namespace velmo::launcher
