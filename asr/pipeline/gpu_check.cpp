/*
 * Finds out whether the first NVIDIA GPU can run the speech models and hands back the tensor
 * library's device for it. check_gpu_for_models drives the rest in a fixed order: it probes the
 * card through the driver library, compares compute capability and driver version with its
 * minimums, looks for the CUDA files in the folder, loads them, and then asks ggml for its CUDA
 * back end. The first step that fails decides the error text. Library handles are never closed, so
 * what one call loads stays for the process.
 */
#include "asr/pipeline/gpu_check.h"

#include <dlfcn.h>
#include <ggml-backend.h>

#include <cstring>
#include <system_error>

#include "base/utf8.h"

namespace brindlemark::live {

namespace {

using CuResult = int;
using CuDevice = int;

// The driver's own attribute numbers for the compute capability.
constexpr int kAttrComputeMajor = 75;
constexpr int kAttrComputeMinor = 76;

}  // namespace

const std::vector<std::string>& required_cuda_libraries() {
  static const std::vector<std::string> names = {"libcublas.so.13", "libcublasLt.so.13", "libcurand.so.10"};
  return names;
}

std::optional<GpuInfo> query_nvidia_gpu(const char* library) {
  // Deliberately never closed: the GPU back end keeps using the driver.
  void* lib = dlopen(library, RTLD_NOW | RTLD_GLOBAL);
  if (!lib) return std::nullopt;
  auto init = reinterpret_cast<CuResult (*)(unsigned)>(dlsym(lib, "cuInit"));
  auto get_count = reinterpret_cast<CuResult (*)(int*)>(dlsym(lib, "cuDeviceGetCount"));
  auto get_device = reinterpret_cast<CuResult (*)(CuDevice*, int)>(dlsym(lib, "cuDeviceGet"));
  auto get_name = reinterpret_cast<CuResult (*)(char*, int, CuDevice)>(dlsym(lib, "cuDeviceGetName"));
  // The _v2 symbol is the one that writes a size_t; the unsuffixed export writes a 32-bit size.
  auto total_mem = reinterpret_cast<CuResult (*)(size_t*, CuDevice)>(dlsym(lib, "cuDeviceTotalMem_v2"));
  auto get_attr = reinterpret_cast<CuResult (*)(int*, int, CuDevice)>(dlsym(lib, "cuDeviceGetAttribute"));
  auto driver_version = reinterpret_cast<CuResult (*)(int*)>(dlsym(lib, "cuDriverGetVersion"));
  // A driver that lacks one of these symbols counts as no GPU, so the calls below need no null
  // checks of their own.
  if (!init || !get_count || !get_device || !get_name || !total_mem || !get_attr || !driver_version)
    return std::nullopt;

  if (init(0) != 0) return std::nullopt;
  int count = 0;
  if (get_count(&count) != 0 || count <= 0) return std::nullopt;
  CuDevice dev = 0;
  if (get_device(&dev, 0) != 0) return std::nullopt;

  GpuInfo info;
  char name[256] = {};
  // strnlen bounds the read to the buffer, so a name that fills it without a terminator is still
  // handled.
  if (get_name(name, sizeof name, dev) == 0)
    info.name = utf8::lossy(std::string_view(name, strnlen(name, sizeof name)));
  else
    info.name = "NVIDIA GPU";
  // The results of the next four queries are ignored, so one that fails without writing leaves its
  // zero. A zero major or driver version is then refused as too old by check_gpu_for_models.
  size_t mem = 0;
  int major = 0, minor = 0, version = 0;
  (void)total_mem(&mem, dev);
  (void)get_attr(&major, kAttrComputeMajor, dev);
  (void)get_attr(&minor, kAttrComputeMinor, dev);
  (void)driver_version(&version);
  info.total_memory = mem;
  info.compute_major = major;
  info.compute_minor = minor;
  info.driver_version = version;
  return info;
}

std::vector<std::string> check_cuda_libraries(const std::filesystem::path& folder) {
  std::vector<std::string> missing;
  for (const std::string& name : required_cuda_libraries()) {
    std::error_code ec;
    // The error_code overload returns false instead of throwing, so an absent or unreadable folder
    // reports all the names as missing.
    if (!std::filesystem::is_regular_file(folder / name, ec)) missing.push_back(name);
  }
  return missing;
}

void add_cuda_library_dir(const std::filesystem::path& folder) {
  for (const std::string& name : required_cuda_libraries()) {
    // Kept loaded for the rest of the process, like a search-path entry.
    (void)dlopen((folder / name).c_str(), RTLD_NOW | RTLD_GLOBAL);
  }
}

Result<CudaDevice, ModelError> check_gpu_for_models(const std::filesystem::path& folder, const char* driver_library) {
  auto gpu = query_nvidia_gpu(driver_library);
  if (!gpu) return Err(ModelError::unsupported("No NVIDIA graphics card was found."));
  if (uint32_t(gpu->compute_major) < 8)
    return Err(ModelError::unsupported(gpu->name +
                                       " is too old for these models; they need an NVIDIA RTX 30 series or newer."));
  // The version is 1000 × major + 10 × minor, so a 12.8 driver reports 12080 and is refused, while
  // 13000 passes.
  if (uint32_t(gpu->driver_version) < 13000)
    return Err(ModelError::unsupported(
        "The NVIDIA driver is too old for these models. Update it from nvidia.com/drivers (version 580 or "
        "later), then restart Brindlemark."));
  // Must precede the loading, which ignores its failures: here an absent file still gets an error
  // that names it.
  std::vector<std::string> missing = check_cuda_libraries(folder);
  if (!missing.empty()) {
    std::string list;
    for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
    return Err(ModelError::unavailable("The NVIDIA libraries it needs aren't downloaded yet (" + list + " missing)."));
  }
  add_cuda_library_dir(folder);
  ggml_backend_reg_t cuda = ggml_backend_reg_by_name("CUDA");
  if (!cuda) return Err(ModelError::backend("the tensor library has no CUDA back end in this build"));
  // Device index 0 below is valid only when the back end reports at least one device.
  if (ggml_backend_reg_dev_count(cuda) == 0)
    return Err(ModelError::backend("the tensor library's CUDA back end found no device"));
  return ggml_backend_reg_dev_get(cuda, 0);
}

}  // namespace brindlemark::live
