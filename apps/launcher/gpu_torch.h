// The GPU build of torch for a machine with an NVIDIA GPU: nvidia-smi tells whether there is a
// GPU and which CUDA version its driver supports; that version maps to the torch CUDA builds to
// try (variants, newest first), each from its own wheel index. Nothing here fails the set-up:
// without a GPU build the backend runs on the CPU. It only runs when the backend's package list
// names torch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmo::launcher {

inline constexpr const char* kDefaultTorchIndex = "https://download.pytorch.org/whl/";

// Whether the package list names torch itself (one requirement per line; comments, options and
// other packages do not count). A list that cannot be read names nothing.
bool requirementsNameTorch(const std::string& requirementsPath);

// The wheel index base from VELMO_TORCH_INDEX_URL, ending with "/": only an https address, or
// http to this machine (127.0.0.1, localhost, [::1]); anything else gives the default.
std::string torchIndexBase();
bool isAllowedIndexAddress(std::string_view address);
// A variant tag as given in VELMO_TORCH_CUDA: letters, digits and dots only.
bool isPlainVariantTag(std::string_view tag);

// The variants for a CUDA version text such as "12.4"; empty when unknown or too old.
std::vector<std::string> cudaVariantsFor(std::string_view version);
// The first line of `nvidia-smi --query-gpu=cuda_version` output, trimmed; "" for "N/A".
std::string cudaVersionFromQuery(std::string_view output);
// The first usable field after "CUDA Version:" in plain `nvidia-smi` output.
std::string cudaVersionFromHeader(std::string_view output);

bool hasNvidiaGPU();
std::string queryCudaVersionSmi();
std::string parseCudaVersionFromSmiHeader();
// VELMO_TORCH_CUDA when it is a plain tag, else the variants for the version nvidia-smi reports.
std::vector<std::string> detectCudaVariants();
// Tries the variants in order with `interpreter -m pip`, each from indexBase + tag; the one that
// installed, or "".
std::string installGPUTorch(const std::string& interpreter,
                            const std::vector<std::string>& variants, const std::string& indexBase);
bool torchCudaAvailable(const std::string& interpreter);

// The GPU step of the set-up, before the package list: true when a GPU was found (the CUDA check
// after the package list is then due).
bool gpuTorchStep(const std::string& interpreter);
// The check after the package list: a warning when torch does not see CUDA.
void cudaCheckStep(const std::string& interpreter);

}  // namespace velmo::launcher
