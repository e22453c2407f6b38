#include <algorithm>
#include <utility>

#include "cdp/page_session.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/fs.h"

namespace norva::cdp {

namespace {

double number_or(const nlohmann::json& object, std::string_view key, double fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

}  // namespace

std::string PageSession::capture_screenshot(const ScreenshotOptions& options, std::stop_token stop) const {
  const bool full_page = options.full_page == FullPage::Yes;
  nlohmann::json params = {{"format", options.format}, {"captureBeyondViewport", full_page}, {"fromSurface", true}};
  if (options.quality) params["quality"] = *options.quality;
  if (full_page) {
    const nlohmann::json metrics = send("Page.getLayoutMetrics", nlohmann::json::object(), stop);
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
  const nlohmann::json shot = send("Page.captureScreenshot", std::move(params), stop);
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
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw Error(ec.message()).add_context("cannot create " + path.parent_path().string());
  }
  fs::write_file_atomic(path, png);
}

}  // namespace norva::cdp
