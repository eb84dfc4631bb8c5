// Facts about the machine: installed memory and processor counts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace brindlemark::platform {

// Installed physical memory in bytes: the online memory blocks under
// `memory_root` (normally /sys/devices/system/memory) when readable, else
// the kernel's total RAM. None when neither can be read.
std::optional<uint64_t> installed_memory_bytes(
    const std::filesystem::path& memory_root = "/sys/devices/system/memory");

// Logical processors this process may run on (at least 1).
unsigned logical_processors();

// Physical cores: distinct (package, core) pairs under `cpu_root`
// (normally /sys/devices/system/cpu); falls back to the logical count.
unsigned physical_cores(const std::filesystem::path& cpu_root = "/sys/devices/system/cpu");

}  // namespace brindlemark::platform
