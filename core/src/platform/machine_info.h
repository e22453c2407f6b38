#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norva::platform {

// The description of this machine that telemetry and the agent's environment
// prompt report. Values that cannot be found are empty or absent.
struct MachineInfo {
  std::string os_type;                         // "linux"
  std::string os_version;                      // os-release PRETTY_NAME, e.g. "Debian GNU/Linux 12 (bookworm)"
  std::string os_kernel_version;               // uname release, e.g. "6.1.0-18-amd64"
  std::string arch;                            // uname machine, e.g. "x86_64"
  std::string cpu_model;                       // "model name" of /proc/cpuinfo
  std::optional<std::uint64_t> cpu_count;      // logical processors online
  std::optional<std::uint64_t> memory_total_mb;  // MemTotal >> 20 (bytes)
};

// Computed once per process on first use (thread-safe) and reused unchanged.
// Never fails.
const MachineInfo& machine_info();

// Builds a fresh description from the system; machine_info() caches this.
MachineInfo read_machine_info();

// Parsers of the system files, for their own tests.
// The value of one key of an os-release file (quotes and escapes removed).
std::string os_release_value(std::string_view os_release, std::string_view key);
// The first "model name" of /proc/cpuinfo (else "Hardware" or "cpu", which
// other architectures use), trimmed.
std::string cpuinfo_model(std::string_view cpuinfo);
// MemTotal of /proc/meminfo in MiB.
std::optional<std::uint64_t> meminfo_total_mb(std::string_view meminfo);

}  // namespace norva::platform
