#include "media/image/image_records.h"

#include "util/unicode.h"

namespace norva::media::image {

std::vector<std::string> image_record_urls(const std::vector<nlohmann::json>& records) {
  std::vector<std::string> urls;
  urls.reserve(records.size());
  for (const nlohmann::json& record : records) {
    auto it = record.is_object() ? record.find("url") : record.end();
    urls.push_back(record.is_object() && it != record.end() && it->is_string() ? it->get<std::string>() : "");
  }
  return urls;
}

void set_poster_url_if_missing(nlohmann::json& video, std::string_view address) {
  std::string_view trimmed = unicode::trim_white_space(address);
  if (trimmed.empty()) return;
  if (video.is_object()) {
    auto it = video.find("poster_url");
    if (it != video.end() && it->is_string() && !unicode::trim_white_space(it->get_ref<const std::string&>()).empty()) {
      return;
    }
  }
  json_object_entry_insert(video, "poster_url", trimmed);
}

void json_object_entry_insert(nlohmann::json& value, const std::string& key, std::string_view text) {
  if (!value.is_object()) value = nlohmann::json::object();
  value[key] = std::string(text);
}

std::string truncate_chars_marked(std::string_view text, std::size_t limit) {
  std::string_view trimmed = unicode::trim_white_space(text);
  if (unicode::char_count(trimmed) <= limit) return std::string(trimmed);
  return std::string(unicode::truncate_chars(trimmed, limit)) + "... [truncated]";
}

std::string get_shared_string(SharedString& slot) {
  std::lock_guard hold(slot.mutex);
  return slot.text.value_or("");
}

}  // namespace norva::media::image
