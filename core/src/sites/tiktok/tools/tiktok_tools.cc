#include "sites/tiktok/tools/tiktok_tools.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "agent/tools/tool_result.h"
#include "media/audio/transcription.h"
#include "media/background/background.h"
#include "media/common/media_files.h"
#include "media/image/image_ocr.h"
#include "media/image/processor_media.h"
#include "media/processor/media_processor.h"
#include "sites/archive_media.h"
#include "sites/site_skill.h"
#include "sites/social_archive.h"
#include "sites/tiktok/page/author_scan.h"
#include "sites/kit/page_reply.h"
#include "sites/tiktok/page/tiktok_page.h"
#include "sites/tiktok/page/page_state.h"
#include "sites/tiktok/page/search.h"
#include "sites/tiktok/page/video_reader.h"
#include "sites/tiktok/tools/page_tools.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/unicode.h"
#include "util/url.h"

namespace norva::sites::tiktok {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxLocatorChars = 2048;
constexpr std::size_t kMaxVideos = 100;

const cdp::PageSession& tools_session_of(const std::shared_ptr<cdp::PageSession>& page) {
  if (!page) throw Error("TikTok tool has no page session");
  return *page;
}

Json tools_wait_schema() { return {{"type", "number"}, {"default", 30}, {"minimum", 1}, {"maximum", 330}}; }

class TikTokSearchTool : public agent::AgentTool {
 public:
  explicit TikTokSearchTool(std::shared_ptr<cdp::PageSession> page) : page_(std::move(page)) {}
  std::string name() const override { return "search"; }
  std::string description() const override {
    return "Search TikTok posts matching `query`. Returns top-level `ok`, `query`, `count`, and `cards` (`url` is "
           "also present after a successful search transition); each card uses TikTok fields such as `video_id`, "
           "`url`, `title`, `author`, `author_id`, `cover_url`, `duration_seconds`, and visible engagement text.";
  }
  Json input_schema() const override {
    return {{"type", "object"},
            {"required", {"query"}},
            {"properties",
             {{"query", {{"type", "string"}, {"maxLength", 512}, {"description", "Search query"}}},
              {"num", {{"type", "integer"}, {"default", 10}, {"minimum", 1}, {"maximum", 100}}},
              {"wait_seconds", tools_wait_schema()}}}};
  }
  bool works_without_browser() const override { return false; }
  agent::ToolResult call(Json input, const agent::ToolContext& context) override {
    const std::string query = agent::missing_required_argument(input, "query");
    if (unicode::char_count(query) > kTikTokMaxQueryChars) throw Error(std::string(kTikTokQueryTooLong));
    const std::int64_t num = std::clamp<std::int64_t>(kit::integer(input, "num").value_or(10), 1, 100);
    const Json result =
        search_tiktok(tools_session_of(page_), query, tiktok_wait_seconds(input), num, context.stop_token());
    archive_social_tool_result(context, kTikTokSiteId, "search", result, std::nullopt);
    return agent::tool_result_json(result);
  }

 private:
  std::shared_ptr<cdp::PageSession> page_;
};

class TikTokAuthorScanTool : public agent::AgentTool {
 public:
  explicit TikTokAuthorScanTool(std::shared_ptr<cdp::PageSession> page) : page_(std::move(page)) {}
  std::string name() const override { return "author_scan"; }
  std::string description() const override {
    return "Read a TikTok creator profile by @handle or URL. On success, `profile` contains `display_name`, public "
           "`handle`, `author_internal_id`, `bio`, `verified`, `followers`, `following`, `likes`, `video_count`, "
           "and `video_cards`. Pass a card's `video_id` or `url` string to get_videos for full details.";
  }
  Json input_schema() const override {
    return {{"type", "object"},
            {"required", {"author"}},
            {"properties",
             {{"author", {{"type", "string"}, {"maxLength", 2048}, {"description", "TikTok @handle or profile URL."}}},
              {"num",
               {{"type", "integer"},
                {"minimum", 1},
                {"maximum", 100},
                {"description",
                 "Collect at least this many video cards by scrolling. Omit for the first visible screen."}}},
              {"wait_seconds", tools_wait_schema()}}}};
  }
  bool works_without_browser() const override { return false; }
  agent::ToolResult call(Json input, const agent::ToolContext& context) override {
    const std::string author = agent::missing_required_argument(input, "author");
    if (unicode::char_count(author) > 2048) throw Error("author must contain at most 2048 characters");
    std::optional<std::int64_t> count = kit::integer(input, "num");
    if (count && *count <= 0) count.reset();
    if (count) count = std::min<std::int64_t>(*count, 100);
    const Json result =
        scan_tiktok_author(count, tools_session_of(page_), author, tiktok_wait_seconds(input), context.stop_token());
    archive_social_tool_result(context, kTikTokSiteId, "author_scan", result, std::nullopt);
    return agent::tool_result_json(result);
  }

 private:
  std::shared_ptr<cdp::PageSession> page_;
};

// The media services of one get_videos call, shared by its entries.
struct TikTokMediaContext {
  media::MediaProcessor processor;
  std::shared_ptr<const TikTokMediaClient> client;
};

TikTokMediaContext tools_media_context(const agent::ToolContext& context, const TikTokGetVideosArgs& args) {
  media::MediaProcessorConfig config;
  config.media_dir = context.output_dir() / "site_media";
  config.transcribe = args.transcribe_audio;
  TikTokMediaContext services{media::MediaProcessor::create(config, nullptr), nullptr};
  // The run's own option names the run to the media services.
  if (const auto& option = context.run_option()) {
    if (const std::string_view trimmed = unicode::trim_white_space(*option); !trimmed.empty()) {
      services.processor.client_task_id = std::string(trimmed);
    }
  }
  services.client = std::make_shared<const TikTokMediaClient>(tiktok_media_http_client());
  return services;
}

// The member's text when it is a string that is not blank.
std::optional<std::string> tools_present(const Json& record, const char* key) {
  if (kit::trimmed_text(record, key).empty()) return std::nullopt;
  return kit::optional_text(record, key);
}

struct TikTokEnrichmentFailure {
  std::string reason;
  std::string error;
};

// The first failure the switches care about, in a fixed order.
std::optional<TikTokEnrichmentFailure> tools_enrichment_failure(const Json& media, const TikTokGetVideosArgs& args) {
  if (args.download_media) {
    if (auto error = tools_present(media, "download_error")) {
      return TikTokEnrichmentFailure{"media_download_failed", *error};
    }
  }
  if (args.download_media || args.ocr) {
    if (auto error = tools_present(media, "poster_download_error")) {
      return TikTokEnrichmentFailure{"poster_download_failed", *error};
    }
  }
  if (args.ocr) {
    if (auto error = tools_present(media, "poster_ocr_error")) {
      return TikTokEnrichmentFailure{"poster_ocr_failed", *error};
    }
    if (!tools_present(media, "poster_local_path")) {
      return TikTokEnrichmentFailure{"poster_ocr_failed", "downloaded poster was not available for OCR"};
    }
  }
  if (args.transcribe_audio && !tools_present(media, "transcript")) {
    return TikTokEnrichmentFailure{"transcription_failed",
                                   tools_present(media, "transcript_error").value_or("transcript was empty")};
  }
  return std::nullopt;
}

// Downloads, recognises and transcribes the media of one read post as the
// switches ask, and gives the entry its enrichment verdict. Failures are
// written into the post's video record; only Cancelled escapes.
void enrich_tiktok_entry(Json& entry, const TikTokMediaContext& context, const TikTokGetVideosArgs& args,
                         const std::shared_ptr<cdp::PageSession>& page, std::stop_token stop) {
  const Json& entity = entry["entity"];
  const bool download = args.download_media || args.transcribe_audio;
  TikTokMediaFetch fetch;
  fetch.item_key = kit::optional_text(entity, "video_id").value_or("video");
  fetch.referer = kit::text(entity, "url");
  fetch.site_media_dir = context.processor.media_dir;
  fetch.client = context.client;
  fetch.page = page;
  Json record = entity.contains("video") && entity["video"].is_object() ? entity["video"] : Json::object();
  const auto fetch_into = [&](const char* path_key, const char* error_key) {
    try {
      record[path_key] = fetch_tiktok_media(fetch, stop).string();
      return true;
    } catch (const Error& e) {
      record[error_key] = e.what();
      return false;
    }
  };

  const auto poster = record.find("poster_url");
  if (poster != record.end() && poster->is_string() && is_tiktok_media_host(poster->get_ref<const std::string&>())) {
    fetch.url = poster->get<std::string>();
    fetch.kind = "image";
    fetch.file_name = "post.jpg";
    fetch.max_bytes = kTikTokPosterByteLimit;
    fetch_into("poster_local_path", "poster_download_error");
  } else {
    record["poster_download_error"] = "downloadable TikTok poster URL not found on an allowed host";
  }

  if (download) {
    const auto is_media_host = [](const url::Url& address) { return is_tiktok_media_host(address); };
    if (auto video = media::collect_media_url_candidates(record, is_media_host)) {
      fetch.url = *video;
      fetch.kind = "video";
      fetch.file_name = "video.mp4";
      fetch.max_bytes = kTikTokVideoByteLimit;
      if (fetch_into("local_path", "download_error")) record["resolved_url"] = *video;
    } else {
      record["download_error"] = "downloadable TikTok media URL not found on an allowed host";
    }
  }

  if (args.ocr) {
    // Recognition is blocking work; a job that dies writes nothing.
    try {
      record = media::spawn_blocking_media(
          [ocr = media::image::ocr_media(context.processor), copy = record]() mutable {
            media::image::ocr_video_poster(ocr, copy);
            return copy;
          },
          stop);
    } catch (const Error&) {
    }
  }

  if (args.transcribe_audio) media::transcribe_video_audio(context.processor, record, stop);

  const std::optional<TikTokEnrichmentFailure> failure = tools_enrichment_failure(record, args);
  entry["entity"]["video"] = std::move(record);
  if (failure) {
    entry["ok"] = false;
    entry["reason"] = failure->reason;
    entry["enrichment"] = {{"ok", false}, {"reason", failure->reason}, {"error", failure->error}};
  } else {
    entry["enrichment"] = {{"ok", true}};
  }
}

class TikTokGetVideosTool : public agent::AgentTool {
 public:
  TikTokGetVideosTool(std::shared_ptr<cdp::PageSession> page, std::any extra)
      : page_(std::move(page)), extra_(std::move(extra)) {}
  std::string name() const override { return "get_videos"; }
  std::string description() const override {
    return "Read one or more TikTok posts by video id or URL. Returns one entry per input under `videos[]`; "
           "successful entries place TikTok-native post data under `entity`, including `video_id`, `description`, "
           "`hashtags`, creator `author_id`/`author_internal_id`, `created_at`, engagement fields, `video`, and "
           "`top_comments`. On request the playable video and cover are downloaded, and the audio is transcribed "
           "(through the cloud transcription service when the account is signed in).";
  }
  Json input_schema() const override {
    return {{"type", "object"},
            {"required", {"videos"}},
            {"properties",
             {{"videos",
               {{"type", "array"},
                {"items", {{"type", "string"}, {"maxLength", 2048}}},
                {"minItems", 1},
                {"maxItems", 100},
                {"description", "TikTok video ids, canonical URLs, player URLs, or short links."}}},
              {"wait_seconds", tools_wait_schema()},
              {"num_comments", {{"type", "integer"}, {"default", 8}, {"minimum", 0}, {"maximum", 100}}},
              {"download_media", {{"type", "boolean"}, {"default", false}}},
              {"ocr",
               {{"type", "boolean"},
                {"default", false},
                {"description", "Run local OCR on the video cover without requiring a video-file download."}}},
              {"transcribe_audio", {{"type", "boolean"}, {"default", false}}}}}};
  }
  bool works_without_browser() const override { return false; }
  agent::ToolResult call(Json input, const agent::ToolContext& context) override {
    const TikTokGetVideosArgs args = parse_tiktok_get_videos_args(input);
    const cdp::PageSession& page = tools_session_of(page_);
    const bool download = args.download_media || args.transcribe_audio;
    const bool enrich = download || args.ocr;
    const std::stop_token stop = context.stop_token();
    std::optional<TikTokMediaContext> media;
    std::optional<std::string> init_error;
    if (enrich) {
      try {
        media = tools_media_context(context, args);
      } catch (const Error& e) {
        init_error = e.what();
      }
    }
    Json entries = Json::array();
    std::size_t failures = 0;
    for (const std::string& locator : args.videos) {
      Json entry;
      try {
        entry = read_tiktok_video(page, locator, args.wait_seconds, args.num_comments, download, stop);
      } catch (const Error& e) {
        entry = {{"ok", false}, {"reason", "video_read_failed"}, {"error", e.what()}};
      }
      entry["locator"] = locator;
      if (entry.contains("entity") && entry["entity"].is_object()) {
        if (media) {
          enrich_tiktok_entry(entry, *media, args, page_, stop);
        } else if (init_error) {
          entry["ok"] = false;
          entry["reason"] = "enrichment_initialization_failed";
          entry["enrichment"] = {
              {"ok", false}, {"reason", "enrichment_initialization_failed"}, {"error", *init_error}};
        }
      }
      if (!kit::flag(entry, "ok")) ++failures;
      entries.push_back(std::move(entry));
    }
    const Json result = {
        {"ok", failures == 0}, {"count", entries.size()}, {"failures", failures}, {"videos", std::move(entries)}};
    archive_social_tool_result(context, kTikTokSiteId, "get_videos", result, std::nullopt);
    return agent::tool_result_json(result);
  }

 private:
  std::shared_ptr<cdp::PageSession> page_;
  std::any extra_;  // the caller's extension handle, kept for the media services
};

// Runs one TikTok command through the site tool runner.
SiteToolRun tools_run_command(std::shared_ptr<cdp::PageSession> page, Json args, SiteToolRunOptions options,
                        std::string_view subcommand, std::string_view tool, std::optional<SitePageStep> before) {
  return [page = std::move(page), args = std::move(args), options = std::move(options), subcommand, tool,
          before = std::move(before)](std::stop_token stop) mutable -> Json {
    SiteToolRunRequest request;
    // The site's bound builder, as for a task: it brings the tab to TikTok
    // first, within the command's wait.
    {
      const cdp::CommandDeadlineScope cap(
          Deadline::in(std::chrono::duration<double>(tiktok_wait_seconds(args))));
      request.tools = site_definition(kTikTokSiteId)->build_tools(page, {}, {}, stop);
    }
    request.page = std::move(page);
    request.site = kTikTokSiteId;
    request.subcommand = subcommand;
    request.tool = tool;
    request.input = std::move(args);
    request.before = std::move(before);
    request.include_run = subcommand == "get-videos";
    request.debug_snapshots = options.debug_snapshots;
    request.events = std::move(options.events);
    return run_site_tool(std::move(request), std::move(stop));
  };
}

}  // namespace

TikTokGetVideosArgs parse_tiktok_get_videos_args(const Json& args) {
  const auto videos = args.is_object() ? args.find("videos") : Json::const_iterator();
  if (!args.is_object() || videos == args.end() || !videos->is_array()) {
    throw Error("videos must be a non-empty array");
  }
  TikTokGetVideosArgs parsed;
  for (const Json& element : *videos) {
    if (!element.is_string()) continue;
    std::string entry(unicode::trim_white_space(element.get_ref<const std::string&>()));
    if (entry.empty()) continue;
    if (unicode::char_count(entry) > kMaxLocatorChars) {
      throw Error("videos entries must contain at most 2048 characters");
    }
    parsed.videos.push_back(std::move(entry));
  }
  if (parsed.videos.size() > kMaxVideos) throw Error("get_videos accepts at most 100 videos per call");
  if (parsed.videos.empty()) throw Error("videos must contain at least one id or URL");
  parsed.wait_seconds = tiktok_wait_seconds(args);
  const std::optional<std::int64_t> comments = kit::integer(args, "num_comments");
  parsed.num_comments = comments ? std::clamp<std::int64_t>(*comments, 0, 100) : 8;
  parsed.download_media = kit::flag(args, "download_media");
  parsed.ocr = kit::flag(args, "ocr");
  parsed.transcribe_audio = kit::flag(args, "transcribe_audio");
  return parsed;
}

SiteToolSet tiktok_tools(const std::shared_ptr<cdp::PageSession>& page, const std::any& extra) {
  return {std::make_shared<TikTokSearchTool>(page), std::make_shared<TikTokGetVideosTool>(page, extra),
          std::make_shared<TikTokAuthorScanTool>(page), std::make_shared<TikTokPageStateTool>(page),
          new_wait_for_tiktok_login_tool(page)};
}

SiteToolSet tiktok_site_tools(std::shared_ptr<cdp::PageSession> page, const std::any& extra, const std::any&,
                              std::stop_token stop) {
  if (page) {
    try {
      kTikTokPage.ensure(*page, kit::MoveToSite::Yes, stop);
    } catch (const Error&) {
      // The tools bring the tab to TikTok themselves or report where it is.
    }
  }
  return tiktok_tools(page, extra);
}

std::string tiktok_skill_notes(std::string_view base_notes) {
  return load_site_skill_notes(kTikTokSiteId, base_notes);
}

SitePageStep tiktok_page_state_prepare(double wait_seconds) {
  return [wait_seconds](std::shared_ptr<cdp::PageSession> page, std::stop_token stop) {
    const cdp::PageSession& session = tools_session_of(page);
    kTikTokPage.ensure(session, kit::MoveToSite::Yes, stop);
    read_tiktok_page_state(session, wait_seconds, stop);
  };
}

SiteToolRun tiktok_subcommand_search(std::shared_ptr<cdp::PageSession> page, Json args, SiteToolRunOptions options) {
  return tools_run_command(std::move(page), std::move(args), std::move(options), "search", "search", std::nullopt);
}

SiteToolRun tiktok_subcommand_get_videos(std::shared_ptr<cdp::PageSession> page, Json args,
                                         SiteToolRunOptions options) {
  if (kit::flag(args, "transcribe_audio")) args["download_media"] = true;
  return tools_run_command(std::move(page), std::move(args), std::move(options), "get-videos", "get_videos", std::nullopt);
}

SiteToolRun tiktok_subcommand_author_scan(std::shared_ptr<cdp::PageSession> page, Json args,
                                          SiteToolRunOptions options) {
  return tools_run_command(std::move(page), std::move(args), std::move(options), "author", "author_scan", std::nullopt);
}

SiteToolRun tiktok_subcommand_page_state(std::shared_ptr<cdp::PageSession> page, Json args,
                                         SiteToolRunOptions options) {
  SitePageStep prepare = tiktok_page_state_prepare(tiktok_wait_seconds(args));
  return tools_run_command(std::move(page), std::move(args), std::move(options), "page_state", "page_state",
                     std::move(prepare));
}

}  // namespace norva::sites::tiktok
