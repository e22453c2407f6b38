#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace norva::asr_program {

// One request line of the application: {"protocol":1,"id":N,"path":"...",
// "max_seconds":N}.
struct Request {
  std::uint64_t id = 0;
  std::string path;
  std::uint64_t max_seconds = 0;
};

using Transcriber = std::function<std::string(const Request&)>;

// The answer line (without its line feed) to one request line:
// {"protocol":1,"id":N,"ok":true,"transcript":"..."} or, when the line is not
// a valid request or `transcribe` throws, {"protocol":1,"id":N,"ok":false,
// "error":"..."} with the failure's text. The id is the request's own, or 0
// when the line carries none.
std::string answer_request(std::string_view line, const Transcriber& transcribe);

}  // namespace norva::asr_program
