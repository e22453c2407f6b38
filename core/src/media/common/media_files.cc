#include "media/common/media_files.h"

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <system_error>

#include "util/config.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/text.h"
#include "util/unicode.h"

namespace norva::media {
namespace stdfs = std::filesystem;
namespace {

// The last component of a path written with '/' or '\' separators; trailing
// separators do not count and ".." gives nothing.
std::string_view last_component(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const auto cut = path.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (last == "..") return {};
  return last;
}

void create_folder(const stdfs::path& folder) {
  try {
    fs::create_folders(folder);
  } catch (const stdfs::filesystem_error& e) {
    throw Error(e.what());
  }
}

bool is_http_prefixed(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

// Calls `visit` with each candidate string in the order shared by the URL
// choosers until it returns true.
template <class Visit>
void visit_candidates(const nlohmann::json& media, std::initializer_list<const char*> keys, Visit visit) {
  if (!media.is_object()) return;
  for (const char* key : keys) {
    const auto it = media.find(key);
    if (it != media.end() && it->is_string() && visit(it->get_ref<const std::string&>())) return;
  }
  for (const char* list : {"source_urls", "backup_urls"}) {
    const auto it = media.find(list);
    if (it == media.end() || !it->is_array()) continue;
    for (const auto& item : *it) {
      if (item.is_string() && visit(item.get_ref<const std::string&>())) return;
    }
  }
  const auto candidates = media.find("candidates");
  if (candidates == media.end() || !candidates->is_array()) return;
  for (const auto& item : *candidates) {
    if (!item.is_object()) continue;
    const auto it = item.find("url");
    if (it != item.end() && it->is_string() && visit(it->get_ref<const std::string&>())) return;
  }
}

}  // namespace

std::string media_folder_name(std::string_view name) {
  const std::string sanitized = sanitize_name(name);
  std::string_view view = sanitized;
  while (!view.empty() && view.front() == '_') view.remove_prefix(1);
  while (!view.empty() && view.back() == '_') view.remove_suffix(1);
  return view.empty() ? "media" : std::string(view);
}

stdfs::path media_asset_path(const stdfs::path& base, std::string_view name, std::string_view file_name) {
  const std::string folder = media_folder_name(name);
  std::string mapped;
  const std::string_view last = last_component(file_name);
  for (std::size_t pos = 0; pos < last.size();) {
    const auto c = static_cast<unsigned char>(last[pos]);
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.' || c == '_';
      mapped += keep ? static_cast<char>(c) : '_';
      ++pos;
    } else {
      unicode::decode_next(last, pos);  // one character, one underscore
      mapped += '_';
    }
  }
  std::string_view file = mapped;
  const auto strip = [](char c) { return c == '.' || c == '_' || c == '-'; };
  while (!file.empty() && strip(file.front())) file.remove_prefix(1);
  while (!file.empty() && strip(file.back())) file.remove_suffix(1);
  const stdfs::path dir = base / folder;
  create_folder(dir);
  return dir / (file.empty() ? std::string("asset.bin") : std::string(file));
}

stdfs::path save_media_bytes(const stdfs::path& base, std::string_view bytes, std::string_view name,
                             std::string_view extension) {
  const std::string hex = crypto::md5_hex(bytes);
  const std::string folder = media_folder_name(name);
  const stdfs::path dir = base / folder;
  create_folder(dir);
  const std::string ext = unicode::trim_white_space(extension).empty() ? ".bin" : std::string(extension);
  const stdfs::path path = dir / (folder + "_" + hex.substr(0, 10) + ext);
  write_media_file(path, bytes);
  return path;
}

void write_media_file(const stdfs::path& path, std::string_view bytes) {
  // Replaced, never written through: the name is known to the page (the
  // MD5 of its bytes), so a link planted there is replaced, not followed.
  fs::write_file_atomic(path, bytes, fs::kDefaultFileMode, fs::Durability::ProgramCrash);
}

std::string media_file_extension(std::string_view url, std::string_view default_extension) {
  const auto question = url.find('?');
  const std::string_view last = last_component(url.substr(0, question));
  const auto dot = last.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    const std::string ext = "." + text::to_lower_ascii(last.substr(dot + 1));
    if (ext.size() >= 2 && ext.size() <= 8) return ext;
  }
  return std::string(default_extension);
}

std::optional<std::string> is_downloadable_url(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (!is_http_prefixed(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

bool is_hls_playlist_url(std::string_view text) {
  const auto parsed = url::parse(text);
  if (!parsed) return false;
  return text::to_lower_ascii(parsed->path()).ends_with(".m3u8");
}

std::optional<std::string> first_allowed_media_url(const nlohmann::json& media, const MediaHostCheck& host_check) {
  std::optional<std::string> chosen;
  visit_candidates(media, {"resolved_url", "url"}, [&](const std::string& candidate) {
    const auto parsed = url::parse(candidate);
    if (!parsed || !host_check(*parsed) || is_hls_playlist_url(candidate)) return false;
    chosen = candidate;
    return true;
  });
  return chosen;
}

std::string best_media_url(const nlohmann::json& media) {
  std::string chosen;
  visit_candidates(media, {"resolved_url", "master_url", "url"}, [&](const std::string& candidate) {
    auto accepted = is_downloadable_url(candidate);
    if (!accepted) return false;
    chosen = std::move(*accepted);
    return true;
  });
  return chosen;
}

void json_insert_value(nlohmann::json& record, std::string_view key, nlohmann::json value) {
  if (record.is_object()) record[std::string(key)] = std::move(value);
}

void json_object_insert_str(nlohmann::json& record, std::string_view key, std::string_view text) {
  json_insert_value(record, key, std::string(text));
}

}  // namespace norva::media
