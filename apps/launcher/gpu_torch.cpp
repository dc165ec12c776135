/*
 * Finds the torch build that suits the machine's GPU and installs it with pip. gpuTorchStep drives
 * the work: it asks nvidia-smi for a GPU, gets an ordered list of variant tags from a setting or
 * the CUDA version, and tries each tag against the index base until one installs. cudaCheckStep
 * comes later and asks the installed torch whether it can use CUDA. Failures along the way turn
 * into empty results or false, which end in a printed and logged warning.
 */
#include "gpu_torch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "base/text.h"
#include "child_run.h"
#include "console.h"
#include "launcher_log.h"
#include "platform/files.h"
#include "progress.h"
#include "server_config.h"

namespace velmo::launcher {

namespace {

// Checking for digits first refuses a minus sign, which from_chars would accept. A number too
// large for int gives nothing instead of a wrong value.
std::optional<int> wholeNumber(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Package names compare without case, with "-", "_" and "." alike.
std::string normalizedName(std::string_view name) {
  std::string out = base::ToLowerASCII(name);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '_' || c == '.'; }, '-');
  return out;
}

ChildResult runSmi(std::vector<std::string> args, ChildOutput output) {
  ChildCommand command;
  command.program = "nvidia-smi";
  command.args = std::move(args);
  command.output = output;
  command.limit = setupLimits().probe;
  return runChild(command);
}

const std::string kFrame = "  " + std::string(57, '!');

}  // namespace

bool requirementsNameTorch(const std::string& requirementsPath) {
  auto text = platform::ReadWholeFile(requirementsPath);
  if (!text) return false;
  for (const auto& raw : base::Split(*text, '\n')) {
    std::string_view line = raw;
    line = line.substr(0, line.find('#'));
    line = base::TrimSpace(line);
    // Option lines are skipped whole, so a further list named by "-r" is not opened and torch in
    // it does not count.
    if (line.empty() || line.starts_with('-')) continue;
    // The name ends where extras, a version, a marker or a URL begin.
    auto end = line.find_first_of("[<>=!~;@ \t");
    // The full name must match: "Torch>=2.1" counts, while "torchvision==0.20" ends at
    // "torchvision" and does not. Without a delimiter the whole line is the name.
    if (normalizedName(line.substr(0, end)) == "torch") return true;
  }
  return false;
}

bool isAllowedIndexAddress(std::string_view address) {
  // Spaces and control characters are refused anywhere in the address, before the scheme is looked
  // at.
  if (std::any_of(address.begin(), address.end(),
                  [](unsigned char c) { return c <= ' ' || c == 0x7f; }))
    return false;
  // The scheme alone is 8 characters, so at least one more must follow. No host check is made for
  // https.
  if (address.starts_with("https://")) return address.size() > 8;
  constexpr std::string_view kHttp = "http://";
  if (!address.starts_with(kHttp)) return false;
  std::string_view rest = address.substr(kHttp.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A user part would mislead the host check: in "localhost:1@other" the text before the first
  // colon is "localhost", but the host is "other".
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.starts_with('[')) {
    // An IPv6 host has colons of its own, so it is cut after the bracket: "[::1]:8080" gives
    // "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the empty host is refused below.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  const std::string name = base::ToLowerASCII(host);
  // Compared whole, so a longer name that only begins with "localhost" does not pass.
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

std::string torchIndexBase() {
  std::string base = launcherSetting("VELMO_TORCH_INDEX_URL");
  if (base.empty()) return kDefaultTorchIndex;
  if (!isAllowedIndexAddress(base)) {
    logf(
        "SETUP WARNING: VELMO_TORCH_INDEX_URL {} is neither an https address nor http on this "
        "machine; using {}",
        base::Quote(base), kDefaultTorchIndex);
    return kDefaultTorchIndex;
  }
  // Tags are appended directly; without the slash "whl" and "cu128" would run together as
  // "whlcu128".
  if (!base.ends_with('/')) base += '/';
  return base;
}

bool isPlainVariantTag(std::string_view tag) {
  return !tag.empty() && std::all_of(tag.begin(), tag.end(),
                                     [](unsigned char c) { return std::isalnum(c) || c == '.'; });
}

std::vector<std::string> cudaVariantsFor(std::string_view version) {
  auto dot = version.find('.');
  // A version without a dot is all major number. An unreadable major gives no variants, whereas an
  // unreadable minor counts as 0, so "12.x" is handled like "12.0".
  auto major = wholeNumber(base::TrimSpace(version.substr(0, dot)));
  if (!major) return {};
  int minor = 0;
  if (dot != std::string_view::npos)
    minor = wholeNumber(base::TrimSpace(version.substr(dot + 1))).value_or(0);
  // Each list starts with the newest build the version allows and goes on to older ones as
  // fallbacks. "12.7" gives cu126 then cu124, and "12.5" gives cu124 then cu121. Callers try them
  // in this order, so a new entry must keep it.
  if (*major >= 13) return {"cu130", "cu129", "cu128", "cu126"};
  if (*major == 12) {
    if (minor >= 9) return {"cu129", "cu128", "cu126"};
    if (minor == 8) return {"cu128", "cu126"};
    if (minor >= 6) return {"cu126", "cu124"};
    if (minor >= 4) return {"cu124", "cu121"};
    return {"cu121"};
  }
  // "11.8" is the oldest version with a build here; "11.7" gives an empty list, just like an
  // unknown version.
  if (*major == 11 && minor >= 8) return {"cu118"};
  return {};
}

std::string cudaVersionFromQuery(std::string_view output) {
  // Without a line break the whole output is the first line. An empty result makes
  // detectCudaVariants fall back to the header.
  std::string version(base::TrimSpace(output.substr(0, output.find('\n'))));
  if (base::ToLowerASCII(version) == "n/a") return "";
  return version;
}

std::string cudaVersionFromHeader(std::string_view output) {
  constexpr std::string_view kLabel = "CUDA Version:";
  for (const auto& line : base::Split(output, '\n')) {
    auto at = line.find(kLabel);
    if (at == std::string::npos) continue;
    std::string_view rest = base::TrimSpace(std::string_view(line).substr(at + kLabel.size()));
    // The field ends at the next white space, which drops the padding and table border behind it:
    // "CUDA Version: 12.4     |" gives "12.4". A line with "N/A" does not end the search.
    std::string_view field = rest.substr(0, rest.find_first_of(" \t\r\n\v\f"));
    if (field.empty() || field == "N/A") continue;
    return std::string(field);
  }
  return "";
}

bool hasNvidiaGPU() {
  ChildResult run = runSmi({"-L"}, ChildOutput::Collect);
  // Both are needed: the command must succeed and list a GPU. A machine without nvidia-smi fails
  // at the start of the child and so counts as having none.
  return run.ok() && run.output.find("GPU") != std::string::npos;
}

std::string queryCudaVersionSmi() {
  // Standard error is left out so that a message there cannot be taken for the version.
  ChildResult run =
      runSmi({"--query-gpu=cuda_version", "--format=csv,noheader"}, ChildOutput::CollectStdout);
  return run.ok() ? cudaVersionFromQuery(run.output) : "";
}

std::string parseCudaVersionFromSmiHeader() {
  ChildResult run = runSmi({}, ChildOutput::CollectStdout);
  return run.ok() ? cudaVersionFromHeader(run.output) : "";
}

std::vector<std::string> detectCudaVariants() {
  // A usable setting skips the version queries altogether. A refused one is logged, and detection
  // goes on as if it were not set.
  if (std::string chosen = launcherSetting("VELMO_TORCH_CUDA"); !chosen.empty()) {
    // The tag becomes part of an address: only a plain one is used.
    if (isPlainVariantTag(chosen)) return {chosen};
    logf(
        "SETUP WARNING: VELMO_TORCH_CUDA {} is not a plain variant tag (letters, digits, dots); "
        "ignored",
        base::Quote(chosen));
  }
  std::string version = queryCudaVersionSmi();
  // The second nvidia-smi run happens only when the direct query failed or gave no version.
  if (version.empty()) version = parseCudaVersionFromSmiHeader();
  logf("SETUP: CUDA version string detected: {}", base::Quote(version));
  if (version.empty()) return {};
  return cudaVariantsFor(version);
}

std::string installGPUTorch(const std::string& interpreter,
                            const std::vector<std::string>& variants, const std::string& base) {
  // The first success ends the search, so later tags are fallbacks only. The install limit applies
  // to each attempt on its own: three variants at the default 60 minutes can take about three
  // hours.
  for (const auto& tag : variants) {
    print(fmt::format("        Trying torch for {}...\n", tag));
    const std::string index = base + tag;
    logf("SETUP: Installing GPU torch with --index-url {}", index);
    // The --index-url option replaces pip's default index, so a variant missing there fails
    // instead of bringing in a build from elsewhere.
    ChildResult run =
        runPip(interpreter, {"-m", "pip", "install", "--progress-bar", "off",
                             "--no-warn-script-location", "--index-url", index, "torch"});
    if (run.ok()) return tag;
    logf("SETUP: torch install failed for {}, trying next variant", tag);
  }
  return "";
}

bool torchCudaAvailable(const std::string& interpreter) {
  ChildCommand command;
  command.program = interpreter;
  // The answer travels in the exit status alone. A torch that cannot be imported, or a check that
  // runs out of time, therefore also reads as no CUDA.
  command.args = {"-c",
                  "import torch; import sys; sys.exit(0 if torch.cuda.is_available() else 1)"};
  command.output = ChildOutput::Console;
  command.limit = setupLimits().step;
  return runChild(command).ok();
}

bool gpuTorchStep(const std::string& interpreter) {
  const bool gpu = hasNvidiaGPU();
  logLine(gpu ? "SETUP: NVIDIA GPU detected" : "SETUP: No NVIDIA GPU detected");
  if (!gpu) return false;
  const std::vector<std::string> variants = detectCudaVariants();
  std::string block = "\n" + kFrame + "\n";
  if (variants.empty()) {
    block +=
        "  WARNING: NVIDIA GPU detected but CUDA version could not\n"
        "  be determined. Falling back to CPU-only torch.\n\n"
        "  Document ingestion and embedding will be significantly\n"
        "  slower without GPU acceleration (5-10x or more).\n\n"
        "  To override, set the env var before running the launcher:\n"
        "  export VELMO_TORCH_CUDA=cu130\n";
    print(block + kFrame + "\n\n");
    logLine(
        "SETUP WARNING: GPU detected but CUDA variant could not be determined, falling back to "
        "CPU");
    // True although nothing was installed: it reports the GPU, not the outcome of the install.
    return true;
  }
  const std::string tags = fmt::format("{}", fmt::join(variants, ", "));
  print(fmt::format("        NVIDIA GPU detected - trying CUDA variants: {}\n", tags));
  setProgress(23, "Setup: downloading & installing GPU torch packages...", "starting");
  // Read once, so that a refused setting is logged once and the manual command in the warning
  // names the same index that was tried.
  const std::string base = torchIndexBase();
  if (std::string installed = installGPUTorch(interpreter, variants, base); !installed.empty()) {
    print(fmt::format("        GPU torch installed ({})\n", installed));
    logf("SETUP: GPU torch installed successfully with variant {}", installed);
    return true;
  }
  // Taking the first variant for the hint relies on the early return above for an empty list.
  block += fmt::format(
      "  WARNING: GPU torch installation failed for all CUDA variants.\n"
      "  Velmo will fall back to CPU-only torch.\n\n"
      "  Document ingestion and embedding will be significantly\n"
      "  slower without GPU acceleration (5-10x or more).\n\n"
      "  To retry GPU install manually after setup:\n"
      "  .venv/bin/pip install --index-url {}{} torch\n",
      base, variants.front());
  print(block + kFrame + "\n\n");
  logf("SETUP WARNING: all GPU torch variants failed ({}), falling back to CPU", tags);
  return true;
}

void cudaCheckStep(const std::string& interpreter) {
  // Only warns and returns nothing, so the set-up goes on with torch on the CPU.
  if (torchCudaAvailable(interpreter)) return;
  print(
      "        ⚠ Warning: GPU detected but CUDA is not available in torch. Falling back to CPU.\n");
  logLine("SETUP WARNING: GPU detected but torch.cuda.is_available() is false");
}

}  // namespace velmo::launcher
