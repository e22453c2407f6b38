#include "cdp/debug_snapshot.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "cdp/debug_snapshot_files.h"
#include "cdp/page_scripts.h"
#include "util/error.h"
#include "util/log.h"
#include "util/sync.h"

namespace norva::cdp {

namespace {

constexpr std::uint32_t kSnapshotJpegQuality = 80;

const std::shared_ptr<spdlog::logger>& snapshot_log() {
  static const auto logger = log::logger("norva_core::cdp::snapshot");
  return logger;
}

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

struct WatchReading {
  std::int64_t version = 0;
  std::string url;
};

WatchReading read_dom_watch(const PageSession& session, std::stop_token stop) {
  WatchReading reading;
  try {
    const nlohmann::json value = session.evaluate_without_snapshot(scripts::dom_watch(), stop);
    if (value.is_object()) {
      if (const auto v = value.find("v"); v != value.end() && v->is_number_integer()) {
        if (!v->is_number_unsigned() || v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
          reading.version = v->get<std::int64_t>();
        }
      }
      if (const auto url = value.find("url"); url != value.end() && url->is_string()) {
        reading.url = url->get<std::string>();
      }
    }
  } catch (const std::exception&) {
  } catch (const Cancelled&) {
    // Best effort, and the caller checks its stop before writing anything.
  }
  return reading;
}

std::string read_page_html(const PageSession& session, std::stop_token stop) {
  try {
    const nlohmann::json value = session.evaluate_without_snapshot(scripts::page_html(), stop);
    if (value.is_object()) {
      if (const auto html = value.find("html"); html != value.end() && html->is_string()) {
        return html->get<std::string>();
      }
    }
  } catch (const std::exception&) {
  } catch (const Cancelled&) {
    // As above.
  }
  return {};
}

std::optional<std::string> take_screenshot(const PageSession& session, FullPage full_page, std::stop_token stop) {
  try {
    return session.capture_screenshot(ScreenshotOptions{"jpeg", kSnapshotJpegQuality, full_page, kCheckScreenshotDeadline},
                                      stop);
  } catch (const std::exception&) {
    return std::nullopt;
  } catch (const Cancelled&) {
    return std::nullopt;  // as above
  }
}

}  // namespace

DebugSnapshotRecorder::Lock::~Lock() {
  if (owner_ != nullptr) owner_->unlock(ticket_);
}

std::optional<DebugSnapshotRecorder::Lock> DebugSnapshotRecorder::lock(std::stop_token stop) {
  std::unique_lock guard(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  const WaitStatus status =
      wait_until(cv_, guard, Deadline::never(), stop, [&] { return queue_.front() == ticket; });
  if (status != WaitStatus::Ready) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    cv_.notify_all();
    return std::nullopt;
  }
  return Lock(this, ticket);
}

void DebugSnapshotRecorder::unlock(std::uint64_t ticket) {
  {
    std::lock_guard guard(mutex_);
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
  }
  cv_.notify_all();
}

std::uint64_t stable_hash(std::string_view bytes) {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;
  const std::size_t whole = bytes.size() - bytes.size() % 8;
  auto load = [&](std::size_t at, std::size_t count) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < count; ++i) {
      m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return m;
  };
  for (std::size_t at = 0; at < whole; at += 8) {
    const std::uint64_t m = load(at, 8);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  const std::uint64_t last = (static_cast<std::uint64_t>(bytes.size() & 0xff) << 56) | load(whole, bytes.size() - whole);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

void capture_debug_snapshot(const DebugSnapshotRecorder& recorder, DebugSnapshotState& state,
                            const PageSession& session, ForceSnapshot force, std::stop_token stop) {
  const WatchReading reading = read_dom_watch(session, stop);
  if (force == ForceSnapshot::No && state.watch_seen && reading.version == state.last_watch_version &&
      reading.url == state.last_url) {
    return;
  }
  state.watch_seen = true;
  state.last_watch_version = reading.version;
  state.last_url = reading.url;

  const std::string html = read_page_html(session, stop);
  const std::uint64_t dom_hash = stable_hash(html);
  if (state.last_dom_hash == dom_hash) return;
  state.last_dom_hash = dom_hash;

  const std::optional<std::string> screenshot = take_screenshot(session, FullPage::No, stop);
  if (screenshot) {
    const std::uint64_t picture_hash = stable_hash(*screenshot);
    if (state.last_screenshot_hash == picture_hash) return;
    state.last_screenshot_hash = picture_hash;
  }
  const std::optional<std::string> full_screenshot = take_screenshot(session, FullPage::Yes, stop);

  if (!state.accessibility_enabled) {
    try {
      session.send("Accessibility.enable", nlohmann::json::object(), stop);
      state.accessibility_enabled = true;
    } catch (const std::exception&) {
    } catch (const Cancelled&) {
      // Seen just below.
    }
  }

  // An operation abandoned mid-capture read nothing trustworthy: write nothing.
  if (stop.stop_requested()) return;
  const std::uint64_t seq = ++state.seq;
  try {
    write_debug_snapshot(recorder.snapshots_dir(), session, seq, reading.url, html, screenshot, full_screenshot, stop);
  } catch (const std::exception& e) {
    snapshot_log()->warn("debug-snapshot: node {} failed: {}", seq, e.what());
  } catch (const Cancelled&) {
    // A snapshot is a by-product: a stop while writing one leaves the call's own outcome alone.
  }
}

void record_debug_snapshot(DebugSnapshotRecorder& recorder, const PageSession& session, std::stop_token stop) {
  std::optional<DebugSnapshotRecorder::Lock> lock = recorder.lock(stop);
  if (!lock) return;
  capture_debug_snapshot(recorder, lock->state(), session, ForceSnapshot::Yes, stop);
}

void PageSession::debug_snapshot(std::stop_token stop) const {
  const std::shared_ptr<DebugSnapshotRecorder> recorder = debug_snapshot_dir();
  if (!recorder) return;
  std::optional<DebugSnapshotRecorder::Lock> lock = recorder->lock(stop);
  if (!lock) return;
  capture_debug_snapshot(*recorder, lock->state(), *this, ForceSnapshot::No, stop);
}

}  // namespace norva::cdp
