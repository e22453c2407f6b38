#include "media/image/douyin_pipeline.h"

#include <optional>
#include <utility>

#include "media/audio/transcription.h"
#include "media/background/background.h"
#include "media/image/image_ocr.h"
#include "media/image/processor_media.h"
#include "util/error.h"
#include "util/unicode.h"
#include "util/url.h"

namespace norva::media::image {
namespace {

using nlohmann::json;

constexpr std::string_view kPosterNotFound = "downloadable Douyin poster URL not found on an allowed host";
constexpr std::string_view kVideoNotFound = "downloadable Douyin media URL not found on an allowed host";
constexpr std::string_view kAudioMissing = "downloadable Douyin audio URL was not available";
constexpr std::string_view kPosterNotForOcr = "downloaded poster was not available for OCR";
constexpr std::string_view kTranscriptEmpty = "transcript was empty";

// The member's text when it is a string that is not blank.
std::optional<std::string> present(const json& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  if (unicode::trim_white_space(text).empty()) return std::nullopt;
  return text;
}

const std::string* string_of(const json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The member's address when it is a string that parses and lies on a media host.
std::optional<std::string> allowed_address(const json& record, const char* key, const DouyinMediaAccess& access) {
  const std::string* text = string_of(record, key);
  if (text == nullptr) return std::nullopt;
  const auto parsed = url::parse(*text);
  if (!parsed || !access.is_media_host || !access.is_media_host(*parsed)) return std::nullopt;
  return *text;
}

// Runs one step; its Error becomes the text of `error_key`.
template <class Fn>
void step(json& record, const char* error_key, Fn fn) {
  try {
    fn();
  } catch (const Error& e) {
    json_insert_value(record, error_key, e.what());
  }
}

std::string fetch(const DouyinMediaAccess& access, const MediaProcessor& processor, const std::string& url,
                  const std::string& referer, std::string_view kind, std::uint64_t limit) {
  if (!access.download) throw Error("Douyin media download is not available");
  return access.download(processor, url, referer, kind, limit);
}

struct Verdict {
  std::string reason;
  std::string error;
};

std::optional<Verdict> judge(const json& media, const DouyinMediaSwitches& switches) {
  if (switches.download_media) {
    if (auto error = present(media, "download_error")) return Verdict{"media_download_failed", *error};
    if (auto error = present(media, "poster_download_error")) return Verdict{"poster_download_failed", *error};
  }
  if (switches.ocr) {
    if (auto error = present(media, "poster_download_error")) return Verdict{"poster_download_failed", *error};
    if (auto error = present(media, "poster_ocr_error")) return Verdict{"poster_ocr_failed", *error};
    if (!present(media, "poster_local_path")) return Verdict{"poster_ocr_failed", std::string(kPosterNotForOcr)};
  }
  if (switches.transcribe_audio && !present(media, "transcript")) {
    return Verdict{"transcription_failed", present(media, "transcript_error").value_or(std::string(kTranscriptEmpty))};
  }
  return std::nullopt;
}

}  // namespace

void run_media_pipeline(json& item, const MediaProcessor& processor, const DouyinMediaSwitches& switches,
                        const DouyinMediaAccess& access, std::stop_token stop) {
  if (!item.is_object()) return;
  auto entity_it = item.find("entity");
  if (entity_it == item.end() || !entity_it->is_object()) return;
  const json& entity = *entity_it;
  const std::string* id_text = string_of(entity, "video_id");
  const std::string video_id = id_text != nullptr ? *id_text : "video";
  const std::string* url_text = string_of(entity, "url");
  const std::string referer = url_text != nullptr ? *url_text : "";
  json media = entity.contains("video") ? entity.at("video") : json::object();

  // Poster, always.
  if (auto poster = allowed_address(media, "poster_url", access)) {
    step(media, "poster_download_error", [&] {
      const std::string body = fetch(access, processor, *poster, referer, "image", kDouyinPosterByteLimit);
      const auto path = media_asset_path(processor.media_dir, video_id, "post.jpg");
      write_media_file(path, body);
      json_insert_value(media, "poster_local_path", path.string());
    });
  } else {
    json_object_insert_str(media, "poster_download_error", kPosterNotFound);
  }

  if (switches.download) {
    if (auto video = first_allowed_media_url(media, access.is_media_host)) {
      step(media, "download_error", [&] {
        const std::string body = fetch(access, processor, *video, referer, "video", kDouyinVideoByteLimit);
        const auto path = save_media_bytes(processor.media_dir, body, video_id, ".mp4");
        json_insert_value(media, "resolved_url", *video);
        json_insert_value(media, "local_path", path.string());
      });
    } else {
      json_object_insert_str(media, "download_error", kVideoNotFound);
    }
  }

  if (switches.ocr) {
    // Recognition is blocking work; a job that dies writes nothing.
    try {
      media = spawn_blocking_media(
          [ocr = ocr_media(processor), record = media]() mutable {
            ocr_video_poster(ocr, record);
            return record;
          },
          stop);
    } catch (const Error&) {
    }
  }

  if (switches.transcribe_audio) {
    auto audio = allowed_address(media, "audio_url", access);
    if (audio && !is_hls_playlist_url(*audio)) {
      step(media, "audio_download_error", [&] {
        const std::string body = fetch(access, processor, *audio, referer, "audio", kDouyinVideoByteLimit);
        const auto path = media_asset_path(processor.media_dir, video_id, "audio.m4a");
        write_media_file(path, body);
        json_insert_value(media, "audio_local_path", path.string());
      });
    }
    const std::string* source = string_of(media, "audio_local_path");
    if (source == nullptr) source = string_of(media, "local_path");
    if (source == nullptr) {
      json_object_insert_str(media, "transcript_error", kAudioMissing);
    } else {
      json work = {{"local_path", *source}};
      transcribe_video_audio(processor, work, stop);
      for (const char* key : {"transcript", "transcript_error", "transcript_ms"}) {
        if (work.contains(key)) json_insert_value(media, key, work[key]);
      }
    }
  }

  const std::optional<Verdict> verdict = judge(media, switches);
  json& target = item["entity"];
  target["video"] = std::move(media);
  if (verdict) {
    item["ok"] = false;
    item["reason"] = verdict->reason;
    item["enrichment"] = {{"ok", false}, {"reason", verdict->reason}, {"error", verdict->error}};
  } else {
    item["enrichment"] = {{"ok", true}};
  }
}

}  // namespace norva::media::image
