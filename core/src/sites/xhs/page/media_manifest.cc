#include "sites/xhs/page/media_manifest.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>

#include <sys/stat.h>

#include "media/ocr/ocr_image.h"
#include "sites/kit/page_reply.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/unicode.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

// Headers of the supported formats sit in the first bytes (a JPEG's may
// follow its metadata segments, at most 64 KiB each).
constexpr std::size_t kImageHeaderBytes = 256 * 1024;

json text_or_null(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  return trimmed.empty() ? json(nullptr) : json(std::string(trimmed));
}

std::optional<std::string> first_non_empty_text(const json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string text = kit::trimmed_text(object, key);
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

json optional_json(const std::optional<std::int64_t>& value) { return value ? json(*value) : json(nullptr); }

// The size the file's metadata reports (links followed), also for a folder.
json manifest_size(const std::optional<stdfs::path>& resolved) {
  if (!resolved) return nullptr;
  struct stat info {};
  if (::stat(resolved->c_str(), &info) != 0) return nullptr;
  return static_cast<std::int64_t>(info.st_size);
}

json manifest_entry(const std::string& note_id, std::string_view type, std::string_view role, json index,
                    const std::string& local_path, const std::optional<stdfs::path>& resolved,
                    std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> dimensions, json duration,
                    json codec, const std::string& source_url, std::string_view url_status,
                    const std::pair<std::string, std::optional<std::string>>& outcome, json download_ms) {
  return json{
      {"note_id", note_id},
      {"type", type},
      {"role", role},
      {"index", std::move(index)},
      {"local_path", text_or_null(local_path)},
      {"size_bytes", manifest_size(resolved)},
      {"width", optional_json(dimensions.first)},
      {"height", optional_json(dimensions.second)},
      {"duration_s", std::move(duration)},
      {"codec", std::move(codec)},
      {"source_url", text_or_null(source_url)},
      {"resolved_url_status", url_status},
      {"download_status", outcome.first},
      {"download_error", outcome.second ? json(*outcome.second) : json(nullptr)},
      {"download_ms", std::move(download_ms)},
  };
}

bool any_text_element(const json& media, std::string_view key) {
  const auto it = media.find(key);
  if (it == media.end() || !it->is_array()) return false;
  for (const json& element : *it) {
    if (element.is_string() && !unicode::trim_white_space(element.get_ref<const std::string&>()).empty()) return true;
  }
  return false;
}

}  // namespace

std::pair<std::string, std::optional<std::string>> download_outcome(std::string_view local_path,
                                                                    const std::optional<stdfs::path>& resolved,
                                                                    std::string_view source_url,
                                                                    const std::optional<std::string>& download_error) {
  if (resolved) {
    std::error_code ec;
    if (stdfs::is_regular_file(*resolved, ec)) {
      const auto size = stdfs::file_size(*resolved, ec);
      if (!ec && size > 0) return {"downloaded", std::nullopt};
      if (!ec) return {"failed", "local file is empty: " + std::string(local_path)};
    }
  }
  if (!local_path.empty()) return {"failed", "local file is missing or unreadable: " + std::string(local_path)};
  if (download_error && !unicode::trim_white_space(*download_error).empty()) return {"failed", *download_error};
  if (!unicode::trim_white_space(source_url).empty()) return {"failed", "download did not produce local_path"};
  return {"failed", "source URL is empty"};
}

std::optional<stdfs::path> resolve_local_path(const stdfs::path& output_dir, std::string_view local_path) {
  const std::string_view text = unicode::trim_white_space(local_path);
  if (text.empty()) return std::nullopt;
  const stdfs::path path{std::string(text)};
  if (path.is_absolute()) return path;
  std::error_code ec;
  const stdfs::path joined = output_dir / path;
  if (stdfs::exists(joined, ec)) return joined;
  if (stdfs::exists(path, ec)) return path;
  return joined;
}

std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> image_dimensions(
    const std::optional<stdfs::path>& resolved, const json& object) {
  if (resolved) {
    std::ifstream in(*resolved, std::ios::binary);
    if (in) {
      std::string head(kImageHeaderBytes, '\0');
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      head.resize(static_cast<std::size_t>(in.gcount()));
      try {
        const runtime::ImageSize size = runtime::read_image_size(head);
        return {size.width, size.height};
      } catch (const Error&) {
        // Not an image we can read: the record's own numbers stand.
      }
    }
  }
  return {kit::rounded_integer(object, "width"), kit::rounded_integer(object, "height")};
}

bool has_media_url_text(const json& media) {
  if (!media.is_object()) return false;
  for (std::string_view key : {"resolved_url", "master_url", "url"}) {
    if (!kit::trimmed_text(media, key).empty()) return true;
  }
  if (any_text_element(media, "source_urls") || any_text_element(media, "backup_urls")) return true;
  const auto candidates = media.find("candidates");
  if (candidates != media.end() && candidates->is_array()) {
    for (const json& candidate : *candidates) {
      if (!kit::trimmed_text(candidate, "url").empty()) return true;
    }
  }
  return false;
}

void build_media_manifest(const json& result, const stdfs::path& output_dir, std::vector<json>& manifest) {
  if (!result.is_object()) return;
  const auto ok = result.find("ok");
  const auto entity_it = result.find("entity");
  if (ok == result.end() || *ok != true || entity_it == result.end() || !entity_it->is_object()) return;
  const json& entity = *entity_it;
  if (!kit::trimmed_text(entity, "stale_warning").empty()) return;
  const std::string note_id = kit::trimmed_text(entity, "note_id");
  if (note_id.empty()) return;
  const std::string type = kit::trimmed_text(entity, "type");

  if (const auto images = entity.find("images"); images != entity.end() && images->is_array()) {
    for (std::size_t position = 0; position < images->size(); ++position) {
      const json& image = (*images)[position];
      if (!image.is_object()) continue;
      const std::optional<std::int64_t> index = kit::rounded_integer(image, "index");
      const std::string url = kit::trimmed_text(image, "url");
      const std::string local = kit::trimmed_text(image, "local_path");
      const auto error = first_non_empty_text(image, {"download_error", "save_error"});
      const auto resolved = resolve_local_path(output_dir, local);
      manifest.push_back(manifest_entry(
          note_id, "image", "image", index ? json(*index) : json(position), local, resolved,
          image_dimensions(resolved, image), nullptr, nullptr, url, url.empty() ? "missing" : "resolved",
          download_outcome(local, resolved, url, error), optional_json(kit::rounded_integer(image, "download_ms"))));
    }
  }

  const auto video_it = entity.find("video");
  if (video_it == entity.end() || !video_it->is_object()) return;
  const json& video = *video_it;
  const std::string local = kit::trimmed_text(video, "local_path");
  const auto error = first_non_empty_text(video, {"download_error", "save_error"});
  const bool url_text = has_media_url_text(video);
  if (type == "video" || !local.empty() || error || url_text) {
    const std::string chosen = best_media_url(video);
    const auto resolved = resolve_local_path(output_dir, local);
    const bool pending = video.contains("background_download_pending") && video["background_download_pending"] == true;
    const auto outcome = pending ? std::pair<std::string, std::optional<std::string>>{"pending", std::nullopt}
                                 : download_outcome(local, resolved, chosen, error);
    json duration = nullptr;
    if (const auto d = video.find("duration_s"); d != video.end() && d->is_number()) {
      const double seconds = d->get<double>();
      if (std::isfinite(seconds)) duration = seconds;
    }
    const std::string codec = kit::trimmed_text(video, "codec");
    manifest.push_back(manifest_entry(note_id, "video", "video", nullptr, local, resolved,
                                      {kit::rounded_integer(video, "width"), kit::rounded_integer(video, "height")}, duration,
                                      text_or_null(codec), chosen,
                                      !chosen.empty() ? "resolved"
                                      : url_text      ? "unresolved"
                                                      : "missing",
                                      outcome, optional_json(kit::rounded_integer(video, "download_ms"))));
  }

  const std::string poster_url = kit::trimmed_text(video, "poster_url");
  const std::string poster_local = kit::trimmed_text(video, "poster_local_path");
  const auto poster_error = first_non_empty_text(video, {"poster_download_error", "poster_save_error"});
  if (poster_url.empty() && poster_local.empty() && !poster_error) return;
  const auto resolved = resolve_local_path(output_dir, poster_local);
  manifest.push_back(manifest_entry(note_id, "image", "video_poster", nullptr, poster_local, resolved,
                                    image_dimensions(resolved, json(nullptr)), nullptr, nullptr, poster_url,
                                    poster_url.empty() ? "missing" : "resolved",
                                    download_outcome(poster_local, resolved, poster_url, poster_error),
                                    optional_json(kit::rounded_integer(video, "poster_download_ms"))));
}

std::string write_media_manifest(const agent::ToolContext& context, const json& manifest) {
  const stdfs::path path = context.output_dir() / kMediaManifestFile;
  fs::write_file_atomic(path, manifest.dump(2), fs::kDefaultFileMode, fs::Durability::ProgramCrash);
  context.record_artifact(path, "media_manifest", "json", "Search media manifest",
                          json{{"category", "media_manifest"}, {"site", "xhs"}}, manifest, "search");
  return path.string();
}

}  // namespace norva::sites::xhs
