// The speech worker's protocol lines: the request lines the norva-asr program
// answers (answer_request) and the answer lines the application reads back
// (WorkerResponse::parse). The same input is tried as both.
//
// Invariants: the program answers every line with one JSON object line
// that the application's reader accepts, carrying the request's id (0 when
// it has none) and ok=false with an error for a line that is not a valid
// request; the reader gives norva::Error for anything but a valid answer.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "media/asr/worker.h"
#include "request.h"
#include "util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto line = norva::fuzz::as_text(data, size);

  bool transcribed = false;
  norva::asr_program::Request seen;
  const std::string answer = norva::asr_program::answer_request(line, [&](const norva::asr_program::Request& request) {
    transcribed = true;
    seen = request;
    if (request.path.find("fail") != std::string::npos) throw norva::Error("decode failed");
    return std::string("transcript of ") + request.path;
  });
  NORVA_FUZZ_CHECK(answer.find('\n') == std::string::npos, answer);
  norva::media::asr::WorkerResponse response;
  try {
    response = norva::media::asr::WorkerResponse::parse(answer);
  } catch (const norva::Error& e) {
    norva::fuzz::fail(__FILE__, __LINE__, "the program's answer does not read", answer + ": " + e.what());
  }
  NORVA_FUZZ_CHECK(response.protocol == 1, answer);
  NORVA_FUZZ_CHECK(response.ok == response.transcript.has_value() && response.ok != response.error.has_value(), answer);
  if (transcribed) NORVA_FUZZ_CHECK(response.id == seen.id, answer);
  if (!transcribed) NORVA_FUZZ_CHECK(!response.ok, answer);

  try {
    (void)norva::media::asr::WorkerResponse::parse(line);
  } catch (const norva::Error&) {
  }
  return 0;
}
