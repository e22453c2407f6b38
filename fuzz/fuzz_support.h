#pragma once

// Small helpers shared by the fuzz targets.
//
// A target calls the project's entry point the way the application does and
// catches only norva::Error, the one error type the parsers promise: any
// other exception (a JSON library's type error, std::out_of_range, ...)
// leaves LLVMFuzzerTestOneInput and ends the run as a finding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

namespace norva::fuzz {

// Reports a broken invariant and aborts, so libFuzzer (or the replay) keeps
// the input.
[[noreturn]] inline void fail(const char* file, int line, const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits off the first byte as a selector of what the rest of the input is.
struct Selected {
  std::uint8_t selector = 0;
  std::string_view rest;
};
inline Selected select(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  return {data[0], as_text(data + 1, size - 1)};
}

// A folder of this process's own under the system's temporary folder,
// created on first use and emptied by empty_scratch_dir().
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    auto path = std::filesystem::temp_directory_path() / ("norva-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return path;
  }();
  return dir;
}

inline void empty_scratch_dir() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(scratch_dir(), ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
}

}  // namespace norva::fuzz

#define NORVA_FUZZ_CHECK(condition, ...)                                                       \
  do {                                                                                          \
    if (!(condition)) ::norva::fuzz::fail(__FILE__, __LINE__, #condition __VA_OPT__(, ) __VA_ARGS__); \
  } while (false)
