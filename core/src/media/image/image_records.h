#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace norva::media::image {

// The `url` text of each record, untrimmed, in order; empty where it is
// missing or not a string.
std::vector<std::string> image_record_urls(const std::vector<nlohmann::json>& records);

// Sets the video record's `poster_url` to the trimmed address when the address
// is not blank and the record has no usable poster address yet.
void set_poster_url_if_missing(nlohmann::json& video, std::string_view address);

// Sets `key` to `text`; a value that is not an object becomes one first.
void json_object_entry_insert(nlohmann::json& value, const std::string& key, std::string_view text);

// The text trimmed, and cut to `limit` characters followed by
// "... [truncated]" when longer.
std::string truncate_chars_marked(std::string_view text, std::size_t limit);

// A text shared between tasks under a lock (the last extracted note id).
struct SharedString {
  std::mutex mutex;
  std::optional<std::string> text;
};
// A copy of the text, or the empty text when there is none.
std::string get_shared_string(SharedString& slot);

}  // namespace norva::media::image
