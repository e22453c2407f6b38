#include "agent/runs/run_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "agent/runs/utf8_text.h"
#include "platform/home.h"
#include "util/config.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/time.h"

namespace norva::agent {
namespace {

constexpr std::size_t kMaxLabelChars = 48;

std::string_view trim_underscores(std::string_view text) {
  const auto begin = text.find_first_not_of('_');
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of('_');
  return text.substr(begin, end - begin + 1);
}

}  // namespace

std::filesystem::path runs_root_dir() {
  if (const char* env = std::getenv("NORVA_RUNS_DIR")) {
    const std::string value = utf8::to_valid_lossy(env);
    const std::string_view trimmed = utf8::trim(value);
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  try {
    const NorvaConfig config = NorvaConfig::load();
    if (config.runs_dir) {
      const std::string_view trimmed = utf8::trim(*config.runs_dir);
      if (!trimmed.empty()) return expand_tilde(trimmed);
    }
  } catch (const std::exception& e) {
    log::logger("norva_core::agent::run_logging")
        ->warn("failed to load runs.dir; using the default error={}", e.what());
  }
  if (const auto home = platform::home_dir()) return *home / ".norva" / "runs";
  return std::filesystem::path(".norva") / "runs";
}

std::string safe_name(std::string_view name, std::string_view fallback) {
  const std::string sanitized = sanitize_name(name);
  const std::string_view trimmed = trim_underscores(sanitized);
  return trimmed.empty() ? std::string(fallback) : std::string(trimmed);
}

std::string safe_dir_label(std::string_view label, std::string_view fallback) {
  const std::string safe = safe_name(utf8::trim(label), "");
  if (safe.empty()) return std::string(fallback);
  return std::string(utf8::take_chars(safe, kMaxLabelChars));
}

std::filesystem::path new_run_dir(std::string_view label) {
  const auto root = runs_root_dir();
  std::error_code ignored;
  fs::create_folders(root, ignored);
  const std::string name =
      fmt::format("{}_{}",
                  time_util::format_local(std::chrono::system_clock::now(), "%Y%m%d_%H%M%S"),
                  safe_dir_label(label, "run"));
  for (unsigned n = 1;; ++n) {
    const auto candidate = root / (n == 1 ? name : fmt::format("{}_{}", name, n));
    // mkdir either creates the folder for this run alone or reports that the
    // name is taken; checking first and creating later would let two runs
    // started in the same second pick the same name.
    if (::mkdir(candidate.c_str(), 0755) == 0) return candidate;
    if (errno != EEXIST) return candidate;
  }
}

}  // namespace norva::agent
