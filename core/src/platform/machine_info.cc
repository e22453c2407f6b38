#include "platform/machine_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <fstream>

#include "util/text.h"

namespace norva::platform {
namespace {

std::string read_small_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string data;
  char buffer[8192];
  // System description files are small; stop at 1 MiB whatever they claim.
  while (data.size() < (1u << 20) && in.read(buffer, sizeof buffer).gcount() > 0) {
    data.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return data;
}

std::string unquote(std::string_view value) {
  value = text::trim_ascii(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

// The value after "<key><spaces>:" of the first line that has it.
std::string colon_field(std::string_view text, std::string_view key) {
  for (const std::string& line : text::split(text, "\n")) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (text::trim_ascii(std::string_view(line).substr(0, colon)) == key) {
      return std::string(text::trim_ascii(std::string_view(line).substr(colon + 1)));
    }
  }
  return "";
}

}  // namespace

std::string os_release_value(std::string_view os_release, std::string_view key) {
  for (const std::string& line : text::split(os_release, "\n")) {
    const std::string_view trimmed = text::trim_ascii(line);
    if (trimmed.starts_with('#')) continue;
    const auto equals = trimmed.find('=');
    if (equals == std::string_view::npos || trimmed.substr(0, equals) != key) continue;
    return unquote(trimmed.substr(equals + 1));
  }
  return "";
}

std::string cpuinfo_model(std::string_view cpuinfo) {
  for (std::string_view key : {"model name", "Hardware", "cpu"}) {
    std::string value = colon_field(cpuinfo, key);
    if (!value.empty()) return value;
  }
  return "";
}

std::optional<std::uint64_t> meminfo_total_mb(std::string_view meminfo) {
  const std::string value = colon_field(meminfo, "MemTotal");  // "16314504 kB"
  std::uint64_t kib = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), kib);
  if (ec != std::errc() || end == value.data()) return std::nullopt;
  const std::string_view unit = text::trim_ascii(std::string_view(end, value.data() + value.size() - end));
  if (!unit.empty() && !text::equals_ignore_case(unit, "kB")) return std::nullopt;
  return (kib * 1024) >> 20;
}

MachineInfo read_machine_info() {
  MachineInfo info;
  info.os_type = "linux";
  std::string os_release = read_small_file("/etc/os-release");
  if (os_release.empty()) os_release = read_small_file("/usr/lib/os-release");
  info.os_version = os_release_value(os_release, "PRETTY_NAME");
  if (info.os_version.empty()) {
    const std::string name = os_release_value(os_release, "NAME");
    const std::string version = os_release_value(os_release, "VERSION_ID");
    info.os_version = std::string(text::trim_ascii(name + " " + version));
  }
  utsname names{};
  if (::uname(&names) == 0) {
    info.os_kernel_version = names.release;
    info.arch = names.machine;
  }
  info.cpu_model = cpuinfo_model(read_small_file("/proc/cpuinfo"));
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) info.cpu_count = static_cast<std::uint64_t>(online);
  info.memory_total_mb = meminfo_total_mb(read_small_file("/proc/meminfo"));
  if (!info.memory_total_mb) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
      info.memory_total_mb = (static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size)) >> 20;
    }
  }
  return info;
}

const MachineInfo& machine_info() {
  static const MachineInfo info = read_machine_info();
  return info;
}

}  // namespace norva::platform
