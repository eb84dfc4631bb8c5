// The NVIDIA check made before a GPU speech model loads: which card and
// driver the machine has (probed at run time through the driver library,
// never linked), whether the downloaded CUDA libraries are there, and the
// tensor library's CUDA device the engines then use.
//
//   auto device = live::check_gpu_for_models(cuda_dir);
//   if (!device) show(device.error().text);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/model_error.h"

struct ggml_backend_device;

namespace brindlemark::live {

struct GpuInfo {
  std::string name;           // "NVIDIA GPU" when the driver cannot tell
  uint64_t total_memory = 0;  // bytes
  int32_t compute_major = 0;
  int32_t compute_minor = 0;
  int32_t driver_version = 0;  // 1000 × major + 10 × minor (13000 is 13.0)
};

// The tensor library's device for GPU 0.
using CudaDevice = ggml_backend_device*;

// The driver library the probe opens by name.
inline constexpr const char* kCudaDriverLibrary = "libcuda.so.1";

// The libraries the GPU back end needs from the downloaded folder, in order.
const std::vector<std::string>& required_cuda_libraries();

// None when there is no usable NVIDIA driver or device. `library` is
// opened through the normal search; it stays loaded.
std::optional<GpuInfo> query_nvidia_gpu(const char* library = kCudaDriverLibrary);

// The required names that are not files in `folder` (a folder of that name
// counts as missing), in order.
std::vector<std::string> check_cuda_libraries(const std::filesystem::path& folder);

// Loads each required library of `folder` by absolute path, so later loads
// by name find these copies. Failures are not looked at.
void add_cuda_library_dir(const std::filesystem::path& folder);

Result<CudaDevice, ModelError> check_gpu_for_models(const std::filesystem::path& folder,
                                                    const char* driver_library = kCudaDriverLibrary);

}  // namespace brindlemark::live
