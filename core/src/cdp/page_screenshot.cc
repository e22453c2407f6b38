#include <algorithm>
#include <utility>

#include "cdp/page_session.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/log.h"

namespace norva::cdp {

namespace {

const std::shared_ptr<spdlog::logger>& screenshot_log() {
  static const auto logger = log::logger("norva_core::cdp::session");
  return logger;
}

double number_or(const nlohmann::json& object, std::string_view key, double fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

// A working browser answers at once.
constexpr auto kScreencastCommandDeadline = std::chrono::seconds(5);

// The smallest screencast: its frames only keep the tab drawn, nobody reads them.
const nlohmann::json& screencast_params() {
  static const nlohmann::json params = {
      {"format", "jpeg"}, {"quality", 0}, {"maxWidth", 1}, {"maxHeight", 1}, {"everyNthFrame", 1}};
  return params;
}

}  // namespace

bool PageSession::keep_drawn(std::stop_token stop) const {
  std::lock_guard lock(screencast_mutex_);
  if (screencast_running_) return *screencast_running_;
  try {
    send_with_timeout("Page.startScreencast", screencast_params(), kScreencastCommandDeadline, stop);
    screencast_running_ = true;
  } catch (const Error& e) {
    screencast_running_ = false;
    if (connection_.first_background_drawing_failure()) {
      screenshot_log()->warn("screencast refused; a background tab is not drawn and its captures may stall error={}",
                             e.what());
    }
  }
  return *screencast_running_;
}

std::string PageSession::capture_screenshot(const ScreenshotOptions& options, std::stop_token stop) const {
  const std::chrono::nanoseconds deadline =
      options.deadline ? std::chrono::nanoseconds(*options.deadline) : std::chrono::nanoseconds(page_command_deadline());
  keep_drawn(stop);
  const bool full_page = options.full_page == FullPage::Yes;
  nlohmann::json params = {{"format", options.format}, {"captureBeyondViewport", full_page}, {"fromSurface", true}};
  if (options.quality) params["quality"] = *options.quality;
  if (full_page) {
    const nlohmann::json metrics = send_with_timeout("Page.getLayoutMetrics", nlohmann::json::object(), deadline, stop);
    const auto it = metrics.is_object() ? metrics.find("contentSize") : metrics.end();
    if (it == metrics.end()) throw Error("Page.getLayoutMetrics missing contentSize");
    const nlohmann::json size = it->is_object() ? *it : nlohmann::json::object();
    params["clip"] = {
        {"x", number_or(size, "x", 0.0)},
        {"y", number_or(size, "y", 0.0)},
        {"width", std::max(number_or(size, "width", 1.0), 1.0)},
        {"height", std::max(number_or(size, "height", 1.0), 1.0)},
        {"scale", 1.0},
    };
  }
  const nlohmann::json shot = send_with_timeout("Page.captureScreenshot", std::move(params), deadline, stop);
  const auto data = shot.is_object() ? shot.find("data") : shot.end();
  if (data == shot.end() || !data->is_string()) throw Error("Page.captureScreenshot missing data");
  try {
    return crypto::base64_decode(data->get_ref<const std::string&>());
  } catch (Error& e) {
    e.add_context("failed to decode screenshot");
    throw;
  }
}

std::string PageSession::screenshot_jpeg(std::uint32_t quality, FullPage full_page, std::stop_token stop) const {
  return capture_screenshot(ScreenshotOptions{"jpeg", quality, full_page}, std::move(stop));
}

std::string PageSession::screenshot_png(FullPage full_page, std::stop_token stop) const {
  return capture_screenshot(ScreenshotOptions{"png", std::nullopt, full_page}, std::move(stop));
}

void PageSession::save_screenshot_png(const std::filesystem::path& path, FullPage full_page,
                                      std::stop_token stop) const {
  const std::string png = screenshot_png(full_page, std::move(stop));
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_folders(path.parent_path(), ec);
    if (ec) throw Error(ec.message()).add_context("cannot create " + path.parent_path().string());
  }
  fs::write_file_atomic(path, png);
}

}  // namespace norva::cdp
