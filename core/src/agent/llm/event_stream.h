#pragma once

#include <string>
#include <string_view>

namespace norva::llm {

// Calls `on_data` with the data of each server-sent event of `body`: the
// "data" lines of one event joined by line feeds, one leading blank of each
// removed. Lines may end in LF or CRLF; comments and other fields are skipped.
// An event whose lines all ended but whose closing blank line is missing still
// counts; a last line cut off before its line end is an event that did not
// finish: it is not passed on, and the return value says so (true).
template <typename F>
bool for_each_event_data(std::string_view body, F&& on_data) {
  std::string data;
  bool has_data = false;
  const auto dispatch = [&] {
    if (has_data) on_data(std::string_view(data));
    data.clear();
    has_data = false;
  };
  std::size_t start = 0;
  while (start < body.size()) {
    const std::size_t end = body.find('\n', start);
    // A connection closed inside a line: the event it belongs to is incomplete.
    if (end == std::string_view::npos) return true;
    std::string_view line = body.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      dispatch();
    } else if (line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      if (value.starts_with(' ')) value.remove_prefix(1);
      if (has_data) data += '\n';
      data += value;
      has_data = true;
    }
    start = end + 1;
  }
  dispatch();
  return false;
}

}  // namespace norva::llm
