#include "cdp/debug_snapshot_files.h"

#include <cerrno>

#include <fmt/format.h>

#include "cdp/accessibility_tree.h"
#include "cdp/dom_clean.h"
#include "cdp/page_session.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/time.h"

namespace norva::cdp {

namespace {

const std::shared_ptr<spdlog::logger>& snapshot_files_log() {
  static const auto logger = log::logger("norva_core::cdp::snapshot");
  return logger;
}

std::string dump_json(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Snapshot files are a record for inspection, not state that must survive a
// power cut. Inside a run folder a planted link is replaced or refused, never
// written through.
void write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  fs::write_file_atomic(path, bytes, fs::kDefaultFileMode, fs::Durability::ProgramCrash);
}

void append_line(const std::filesystem::path& path, std::string_view line) { fs::append_file(path, line); }

}  // namespace

std::string snapshot_dir_name(std::uint64_t seq, std::chrono::system_clock::time_point at) {
  const auto since_epoch = at.time_since_epoch();
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - std::chrono::floor<std::chrono::seconds>(since_epoch))
          .count();
  return fmt::format("{:05}_{}_{:03}", seq, time_util::format_local(at, "%H%M%S"), millis);
}

std::string snapshot_index_line(const SnapshotIndexEntry& entry) {
  const nlohmann::json line = {
      {"a11y_nodes", entry.a11y_nodes},
      {"dir", entry.dir},
      {"dom_bytes", entry.dom_bytes},
      {"dom_raw_bytes", entry.dom_raw_bytes},
      {"has_a11y", entry.has_a11y},
      {"has_full_screenshot", entry.has_full_screenshot},
      {"has_screenshot", entry.has_screenshot},
      {"seq", entry.seq},
      {"ts", entry.ts},
      {"url", entry.url},
  };
  return dump_json(line, -1) + "\n";
}

void write_debug_snapshot(const std::filesystem::path& snapshots_dir, const PageSession& session, std::uint64_t seq,
                          std::string_view url, std::string_view html, const std::optional<std::string>& screenshot,
                          const std::optional<std::string>& full_screenshot, std::stop_token stop) {
  const auto now = std::chrono::system_clock::now();
  SnapshotIndexEntry entry;
  entry.seq = seq;
  entry.dir = snapshot_dir_name(seq, now);
  entry.ts = time_util::format_rfc3339_local(now);
  entry.url = std::string(url);
  const std::filesystem::path dir = snapshots_dir / entry.dir;

  try {
    fs::create_folders(dir);
  } catch (const std::filesystem::filesystem_error& e) {
    throw Error(e.what()).add_context(fmt::format("cannot create {}", dir.string()));
  }

  const std::string cleaned = clean_dom_html(html);
  write_whole_file(dir / "dom.html", cleaned);
  entry.dom_bytes = cleaned.size();
  write_whole_file(dir / "dom.raw.html", html);
  entry.dom_raw_bytes = html.size();

  std::optional<nlohmann::json> reply;
  try {
    reply = session.send("Accessibility.getFullAXTree", nlohmann::json::object(), stop);
  } catch (const std::exception& e) {
    snapshot_files_log()->warn("debug-snapshot: a11y for node {} failed: {}", seq, e.what());
  }
  if (reply) {
    const nlohmann::json tree = compact_ax_tree(*reply);
    const auto nodes = tree.find("nodes");
    entry.a11y_nodes = nodes != tree.end() && nodes->is_array() ? nodes->size() : 0;
    write_whole_file(dir / "a11y.json", dump_json(tree, 2));
    entry.has_a11y = true;
  }
  if (screenshot) {
    write_whole_file(dir / "screenshot.jpg", *screenshot);
    entry.has_screenshot = true;
  }
  if (full_screenshot) {
    write_whole_file(dir / "screenshot_full.jpg", *full_screenshot);
    entry.has_full_screenshot = true;
  }
  append_line(snapshots_dir / "index.jsonl", snapshot_index_line(entry));
}

}  // namespace norva::cdp
