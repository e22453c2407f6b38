#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "agent/tools/tool_result.h"
#include "media/image/douyin_pipeline.h"
#include "media/processor/media_processor.h"
#include "sites/dy/page/author.h"
#include "sites/dy/page/video.h"
#include "sites/dy/tools/dy_tools.h"
#include "sites/dy/tools/media_download.h"
#include "sites/kit/page_reply.h"
#include "sites/social_archive.h"
#include "sites/web/public_url.h"
#include "util/error.h"
#include "util/text.h"

namespace norva::sites::dy {
namespace {

constexpr double kDefaultReadWait = 30.0;
constexpr std::uint64_t kDefaultComments = 8;
constexpr std::size_t kMaxVideos = 100;

std::uint64_t comments_argument(const nlohmann::json& input) {
  const std::optional<std::int64_t> given = kit::integer(input, "num_comments");
  if (!given) return kDefaultComments;
  return static_cast<std::uint64_t>(std::clamp<std::int64_t>(*given, 0, 100));
}

std::vector<std::string> videos_argument(const nlohmann::json& input) {
  const nlohmann::json* videos = kit::member(input, "videos");
  if (videos == nullptr || !videos->is_array()) throw Error("videos must be a non-empty array");
  std::vector<std::string> entries;
  for (const nlohmann::json& element : *videos) {
    if (!element.is_string()) continue;
    const std::string_view trimmed = text::trim_ascii(element.get_ref<const std::string&>());
    if (!trimmed.empty()) entries.emplace_back(trimmed);
  }
  if (entries.empty()) throw Error("videos must contain at least one id or URL");
  if (entries.size() > kMaxVideos) throw Error("get_videos accepts at most 100 videos per call");
  return entries;
}

std::string error_chain_text(const Error& error) { return error.what(); }

class DouyinPageTool : public agent::AgentTool {
 public:
  explicit DouyinPageTool(std::shared_ptr<cdp::PageSession> page) : page_(std::move(page)) {}
  bool works_without_browser() const override { return false; }

 protected:
  std::shared_ptr<cdp::PageSession> page_;
};

class DouyinGetVideosTool : public DouyinPageTool {
 public:
  DouyinGetVideosTool(std::shared_ptr<cdp::PageSession> page, std::any extra, DouyinMediaClientFactory client)
      : DouyinPageTool(std::move(page)), extra_(std::move(extra)), client_(std::move(client)) {}
  std::string name() const override { return "get_videos"; }
  std::string description() const override {
    return "Read one or more Douyin works by video id or URL. Returns one entry per input under `videos[]`; "
           "successful entries place Douyin-native work data under `entity`, including `video_id`, `description`, "
           "`hashtags`, creator `author_id` (sec_uid), `created_at`, engagement fields, `video`, and "
           "`top_comments`. Set `download_media` to save video files, or `transcribe_audio` to transcribe speech.";
  }
  nlohmann::json input_schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"videos",
               {{"type", "array"},
                {"items", {{"type", "string"}}},
                {"minItems", 1},
                {"maxItems", 100},
                {"description", "Douyin video ids or full video URLs on www.douyin.com."}}},
              {"num_comments", {{"type", "integer"}, {"default", 8}, {"minimum", 0}, {"maximum", 100}}},
              {"download_media", {{"type", "boolean"}, {"default", false}}},
              {"ocr",
               {{"type", "boolean"},
                {"description", "Run local OCR on the video cover without requiring a video-file download."},
                {"default", false}}},
              {"transcribe_audio", {{"type", "boolean"}, {"default", false}}},
              {"wait_seconds", {{"type", "number"}, {"default", 30}, {"minimum", 1}, {"maximum", 330}}}}},
            {"required", {"videos"}}};
  }

  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override {
    const std::vector<std::string> entries = videos_argument(input);
    const double wait = kit::wait_seconds(input, kDefaultReadWait);
    const std::uint64_t num_comments = comments_argument(input);
    media::image::DouyinMediaSwitches switches;
    switches.download_media = kit::flag(input, "download_media");
    switches.ocr = kit::flag(input, "ocr");
    switches.transcribe_audio = kit::flag(input, "transcribe_audio");
    switches.download = switches.download_media || switches.transcribe_audio;
    const std::stop_token stop = context.stop_token();

    std::optional<media::MediaProcessor> processor;
    std::optional<media::image::DouyinMediaAccess> access;
    std::optional<std::string> init_error;
    if (switches.download || switches.ocr) {
      try {
        media::MediaProcessorConfig config;
        config.media_dir = context.output_dir() / "site_media";
        config.transcribe = switches.transcribe_audio;
        processor = media::MediaProcessor::create(config, nullptr);
        // The run's own option names the run to the media services.
        if (const auto& option = context.run_option()) {
          if (const std::string_view trimmed = text::trim_ascii(*option); !trimmed.empty()) {
            processor->client_task_id = std::string(trimmed);
          }
        }
        auto client = std::make_shared<DouyinMediaClient>(client_());
        access = media::image::DouyinMediaAccess{
            [client, stop](const media::MediaProcessor&, const std::string& url, const std::string& referer,
                           std::string_view kind, std::uint64_t limit) {
              return download_douyin_video(kind, url, referer, limit, *client, stop);
            },
            &is_douyin_media_host};
      } catch (const Error& e) {
        processor.reset();
        init_error = error_chain_text(e);
      }
    }

    nlohmann::json videos = nlohmann::json::array();
    std::size_t failures = 0;
    for (const std::string& entry : entries) {
      nlohmann::json result;
      try {
        result = read_douyin_video(*page_, entry, wait, num_comments, switches.transcribe_audio, stop);
      } catch (const Error& e) {
        result = {{"ok", false}, {"reason", "video_read_failed"}, {"error", error_chain_text(e)}};
      }
      result["locator"] = entry;
      const bool has_entity = result.contains("entity") && result["entity"].is_object();
      if (processor) {
        media::image::run_media_pipeline(result, *processor, switches, *access, stop);
      } else if (init_error && has_entity) {
        result["ok"] = false;
        result["reason"] = "enrichment_initialization_failed";
        result["enrichment"] = {
            {"ok", false}, {"reason", "enrichment_initialization_failed"}, {"error", *init_error}};
      }
      if (!kit::flag(result, "ok")) ++failures;
      videos.push_back(std::move(result));
    }
    nlohmann::json summary = {
        {"ok", failures == 0}, {"count", videos.size()}, {"failures", failures}, {"videos", std::move(videos)}};
    archive_social_tool_result(context, kDouyinSiteId, "get_videos", summary, std::nullopt);
    return agent::tool_result_json(summary);
  }

 private:
  std::any extra_;  // the caller's extension handle, kept for the media services
  DouyinMediaClientFactory client_;
};

class DouyinAuthorScanTool : public DouyinPageTool {
 public:
  using DouyinPageTool::DouyinPageTool;
  std::string name() const override { return "author_scan"; }
  std::string description() const override {
    return "Open a Douyin creator profile by sec_uid or URL. On success, `profile` contains `display_name`, "
           "`handle` (抖音号), `author_id` (sec_uid), `avatar_url`, `bio`, `ip_location`, `gender`, `age`, "
           "`verified`, `followers`, `following`, `likes` (获赞), `video_count` (作品数), and `video_cards`. Pass a "
           "card's `video_id` or `url` string to get_videos for full work details. `reason: author_videos_refused` "
           "means Douyin refused the works list for this session (`state.logged_out` says whether it is signed "
           "out); the other `profile` fields are still valid.";
  }
  nlohmann::json input_schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"author", {{"type", "string"}, {"description", "Douyin author id or profile URL."}}},
              {"num",
               {{"type", "integer"},
                {"description",
                 "Collect at least this many video cards by scrolling. Omit for the first visible screen."},
                {"minimum", 1},
                {"maximum", 100}}},
              {"wait_seconds",
               {{"type", "number"},
                {"description", "Maximum wait for the author page transition."},
                {"default", 30},
                {"minimum", 1},
                {"maximum", 330}}}}},
            {"required", {"author"}}};
  }
  agent::ToolResult call(nlohmann::json input, const agent::ToolContext& context) override {
    const std::string author(text::trim_ascii(agent::missing_required_argument(input, "author")));
    std::optional<std::int64_t> num;
    if (const std::optional<std::int64_t> given = kit::integer(input, "num"); given && *given > 0) {
      num = std::min<std::int64_t>(*given, 100);
    }
    const double wait = kit::wait_seconds(input, kDefaultReadWait);
    const nlohmann::json result = scan_douyin_author(*page_, author, num, wait, context.stop_token());
    archive_social_tool_result(context, kDouyinSiteId, "author_scan", result, std::nullopt);
    return agent::tool_result_json(result);
  }
};

}  // namespace

std::shared_ptr<agent::AgentTool> new_dy_get_videos_tool(std::shared_ptr<cdp::PageSession> page, std::any extra,
                                                         DouyinMediaClientFactory client) {
  if (!client) client = &douyin_media_client;
  return std::make_shared<DouyinGetVideosTool>(std::move(page), std::move(extra), std::move(client));
}

std::shared_ptr<agent::AgentTool> new_dy_author_scan_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<DouyinAuthorScanTool>(std::move(page));
}

}  // namespace norva::sites::dy
