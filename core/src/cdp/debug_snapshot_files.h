#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norva::cdp {

class PageSession;

// "<seq, at least 5 digits>_<HHMMSS>_<milliseconds>" in local time, e.g. 00007_153012_123.
std::string snapshot_dir_name(std::uint64_t seq, std::chrono::system_clock::time_point at);

// The index.jsonl line of one snapshot (compact JSON, keys in byte order, ending in "\n").
struct SnapshotIndexEntry {
  std::uint64_t a11y_nodes = 0;
  std::string dir;
  std::uint64_t dom_bytes = 0;
  std::uint64_t dom_raw_bytes = 0;
  bool has_a11y = false;
  bool has_full_screenshot = false;
  bool has_screenshot = false;
  std::uint64_t seq = 0;
  std::string ts;
  std::string url;
};
std::string snapshot_index_line(const SnapshotIndexEntry& entry);

// Writes one snapshot: its directory with dom.html (cleaned), dom.raw.html,
// a11y.json (when the tree could be read), screenshot.jpg and screenshot_full.jpg
// (when given), then appends its index line. Throws the first file error; a
// failed accessibility read is only logged.
void write_debug_snapshot(const std::filesystem::path& snapshots_dir, const PageSession& session, std::uint64_t seq,
                          std::string_view url, std::string_view html, const std::optional<std::string>& screenshot,
                          const std::optional<std::string>& full_screenshot, std::stop_token stop);

}  // namespace norva::cdp
