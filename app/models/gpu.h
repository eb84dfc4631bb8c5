// The graphics-card facts model loading and first-run setup work from.
//
// The probe and the check belong to the transcription pipeline; while that
// module does not provide them, this header declares the same records and
// the defaults in app/models/loaders.cpp report that no card was found.
#pragma once

#if __has_include("asr/pipeline/gpu_check.h")
#include "asr/pipeline/gpu_check.h"
#define BM_HAVE_GPU_CHECK 1
#else
#include <cstdint>
#include <string>

struct ggml_backend_device;

namespace brindlemark::live {

struct GpuInfo {
  std::string name;           // "NVIDIA GPU" when the driver cannot tell
  uint64_t total_memory = 0;  // bytes
  int32_t compute_major = 0;
  int32_t compute_minor = 0;
  int32_t driver_version = 0;  // 1000 x major + 10 x minor (13000 is 13.0)
};

using CudaDevice = ggml_backend_device*;

}  // namespace brindlemark::live
#define BM_HAVE_GPU_CHECK 0
#endif
