#include "request.h"

#include <exception>
#include <limits>

#include "util/error.h"
#include "util/json.h"

namespace norva::asr_program {
namespace {

std::uint64_t unsigned_field(const json::Json& request, const char* key) {
  const auto it = request.find(key);
  if (it == request.end() || !it->is_number_unsigned()) {
    throw Error(std::string("\"") + key + "\" is not an unsigned number");
  }
  return it->get<std::uint64_t>();
}

Request parse_request(const json::Json& value) {
  if (!value.is_object()) throw Error("the request is not a JSON object");
  if (unsigned_field(value, "protocol") != 1) throw Error("unsupported protocol version");
  Request request;
  request.id = unsigned_field(value, "id");
  const auto path = value.find("path");
  if (path == value.end() || !path->is_string()) throw Error("\"path\" is not a string");
  request.path = path->get<std::string>();
  request.max_seconds = unsigned_field(value, "max_seconds");
  return request;
}

std::string answer(std::uint64_t id, bool ok, const std::string& text) {
  json::OrderedJson out;
  out["protocol"] = 1;
  out["id"] = id;
  out["ok"] = ok;
  out[ok ? "transcript" : "error"] = text;
  return json::dump_lossy(out);
}

}  // namespace

std::string answer_request(std::string_view line, const Transcriber& transcribe) {
  std::uint64_t id = 0;
  Request request;
  try {
    const json::Json value = json::parse_strict(line);
    // The id is echoed even when the rest of the request is wrong.
    if (value.is_object()) {
      const auto it = value.find("id");
      if (it != value.end() && it->is_number_unsigned()) id = it->get<std::uint64_t>();
    }
    request = parse_request(value);
  } catch (const std::exception& e) {
    return answer(id, false, std::string("invalid request: ") + e.what());
  }
  try {
    return answer(id, true, transcribe(request));
  } catch (const std::exception& e) {
    return answer(id, false, e.what());
  }
}

}  // namespace norva::asr_program
