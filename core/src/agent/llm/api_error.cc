#include "agent/llm/api_error.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "agent/llm/failure.h"
#include "agent/llm/provider_table.h"
#include "agent/llm/text_util.h"
#include "util/json.h"

namespace norva::llm {

namespace {

constexpr std::size_t kBodyChars = 500;
constexpr std::string_view kEmptyBodyHint =
    "empty response body \u2014 usually means a malformed/empty API key or auth header. Check ~/.norva/auth.json or "
    "run `norva` and use `/model` to re-enter.";

// The first `limit` characters (UTF-8 code points) and "…" when the text is longer.
std::string cut_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) continue;
    if (chars == limit) return std::string(text.substr(0, pos)) + "\u2026";
    ++chars;
  }
  return std::string(text);
}

std::string member_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return json::dump_lossy(value);
}

// The members of an error as its line names them, for its code.
struct Members {
  std::string message;
  std::string code;
  std::string type;
  std::string request_id;

  ProviderErrorMembers view() const { return {code, type, message, request_id}; }
};

// Adds "key=value" for each known error member with a non-empty text, and
// keeps the members.
bool add_member_parts(const nlohmann::json* error, std::vector<std::string>& parts, Members& members) {
  bool any = false;
  if (error == nullptr || !error->is_object()) return false;
  for (std::string_view key : {"message", "code", "type", "param"}) {
    auto it = error->find(key);
    // A member given as null says nothing: no "code=null".
    if (it == error->end() || it->is_null()) continue;
    std::string text = member_text(*it);
    if (text.empty()) continue;
    parts.push_back(fmt::format("{}={}", key, text));
    if (key == "message") members.message = text;
    if (key == "code") members.code = text;
    if (key == "type") members.type = text;
    any = true;
  }
  return any;
}

// The provider as people name it: "Anthropic", "Qwen International".
std::string display_label(std::string_view label) {
  if (label == "openai-codex") return "OpenAI Codex";
  for (const auto& row : provider_table()) {
    if (row.provider_id == label) return std::string(row.display_name);
  }
  return std::string(label);
}

// A server fault answered with a page (an HTML proxy page, plain text): its
// markup says nothing the status does not, so the line says what happened.
std::string unavailable_text(std::string_view label, std::uint16_t status) {
  return fmt::format("{} service unavailable (HTTP {})", display_label(label), status);
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += " | ";
    out += part;
  }
  return out;
}

struct ReadError {
  std::string line;
  Members members;
};

ReadError read_api_error(std::string_view label, std::uint16_t status, std::string_view body) {
  Members members;
  std::vector<std::string> parts{fmt::format("{} API error", label), fmt::format("status={}", status)};
  const std::string_view trimmed = trim(body);
  if (trimmed.empty()) {
    if (status == 400 || status == 401 || status == 403) parts.emplace_back(kEmptyBodyHint);
  } else {
    std::optional<nlohmann::json> document;
    try {
      document = json::parse_strict(trimmed, {.refuse_duplicate_keys = false});
    } catch (const std::exception&) {
    }
    bool any = false;
    if (document) {
      const nlohmann::json* error = nullptr;
      if (document->is_object()) {
        auto it = document->find("error");
        error = (it != document->end() && it->is_object()) ? &*it : &*document;
      }
      any = add_member_parts(error, parts, members);
      if (document->is_object()) {
        if (auto it = document->find("request_id"); it != document->end() && it->is_string()) {
          members.request_id = it->get<std::string>();
          parts.push_back("request_id=" + members.request_id);
        }
      }
    }
    if (!any && status >= 500 && status <= 599 && !document) {
      parts.push_back(unavailable_text(label, status));
    } else if (!any) {
      parts.push_back("body=" + cut_chars(trimmed, kBodyChars));
    }
  }
  std::vector<std::string> unique;
  for (auto& part : parts) {
    if (part.empty() || std::find(unique.begin(), unique.end(), part) != unique.end()) continue;
    unique.push_back(std::move(part));
  }
  return {join(unique), std::move(members)};
}

}  // namespace

std::string parse_api_error(std::string_view label, std::uint16_t status, std::string_view body) {
  return read_api_error(label, status, body).line;
}

ApiError http_api_error(std::string_view label, const http::Response& reply, std::string_view hint) {
  const auto status = static_cast<std::uint16_t>(reply.status);
  ReadError read = read_api_error(label, status, reply.body);
  return ApiError(read.line + std::string(hint), refusal_coded(label, status, read.members.view()),
                  retry_after(reply));
}

std::optional<std::chrono::seconds> retry_after(const http::Response& reply,
                                                std::chrono::system_clock::time_point now) {
  const auto value = reply.header("Retry-After");
  if (!value) return std::nullopt;
  const std::string_view text = trim(*value);
  if (text.empty()) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (text.size() > 6) return std::nullopt;
    std::uint32_t seconds = 0;
    for (const char c : text) seconds = seconds * 10 + static_cast<std::uint32_t>(c - '0');
    return std::chrono::seconds(seconds);
  }
  const auto date = http::parse_http_date(text);
  if (!date) return std::nullopt;
  if (*date <= now) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(*date - now);
}

namespace {

ReadError read_stream_error(std::string_view label, const nlohmann::json& event) {
  Members members;
  std::vector<std::string> parts{fmt::format("{} API error", label)};
  // "error": null is how a normal event says there is no error: it does not
  // count as an error member.
  const auto error_member = [](const nlohmann::json& object) -> const nlohmann::json* {
    auto it = object.find("error");
    return it == object.end() || it->is_null() ? nullptr : &*it;
  };
  const nlohmann::json* error = &event;
  if (event.is_object()) {
    auto response = event.find("response");
    const bool has_response = response != event.end() && response->is_object();
    if (const nlohmann::json* nested = has_response ? error_member(*response) : nullptr) {
      error = nested;
    } else if (const nlohmann::json* own = error_member(event)) {
      error = own;
    }
  }
  bool any = add_member_parts(error, parts, members);
  if (event.is_object()) {
    const nlohmann::json* request_id = nullptr;
    if (auto it = event.find("request_id"); it != event.end()) {
      request_id = &*it;
    } else if (auto response = event.find("response"); response != event.end() && response->is_object()) {
      if (auto rid = response->find("request_id"); rid != response->end()) request_id = &*rid;
    }
    if (request_id != nullptr && request_id->is_string()) {
      members.request_id = request_id->get<std::string>();
      parts.push_back("request_id=" + members.request_id);
    }
  }
  if (!any) parts.push_back("body=" + cut_chars(json::dump_lossy(event), kBodyChars));
  return {join(parts), std::move(members)};
}

}  // namespace

std::string parse_stream_error(std::string_view label, const nlohmann::json& event) {
  return read_stream_error(label, event).line;
}

CodedError stream_api_error(std::string_view label, const nlohmann::json& event) {
  ReadError read = read_stream_error(label, event);
  return CodedError(std::move(read.line), refusal_coded(label, std::nullopt, read.members.view()));
}

CodedError stream_cut_short(std::string_view label) {
  return CodedError(fmt::format("{} API error | stream ended before the reply finished", label),
                    plain_failure(failure_codes::kConnectionLost, label));
}

}  // namespace norva::llm
