#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fixture_server.h"
#include "testing/test_env.h"

namespace httplib {
class Server;
}

namespace norva::testing {

// One request as the fake model server received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // First header of that name (case-insensitive); none when absent.
  std::optional<std::string> header(std::string_view name) const;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

struct ScriptedReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Extra response headers (Retry-After, ...).
  std::vector<std::pair<std::string, std::string>> headers;
  // Nothing at all is sent for this long (not even the status line).
  std::chrono::milliseconds silence{0};
  // The body goes out in this many pieces, `pause` apart (a reply that keeps
  // arriving for pieces - 1 pauses).
  std::size_t pieces = 1;
  std::chrono::milliseconds pause{0};
};

// A model provider on 127.0.0.1 (free port) speaking one wire family. It
// records every request and answers with the scripted replies in order, or
// with a small success reply of its family once the script is used up.
// `address` puts it on another local IPv4 address (a VanishingAddress). With
// TLS it speaks HTTPS with a certificate made at start for that address,
// which certificate_file() holds for a client to trust.
class FakeLlmServer {
 public:
  enum class Family {
    ChatCompletions,    // POST <any prefix>/chat/completions
    Responses,          // POST <any prefix>/responses (also the Codex backend path)
    AnthropicMessages,  // POST /v1/messages
  };

  explicit FakeLlmServer(Family family, std::string address = "127.0.0.1", Tls tls = Tls::No);
  ~FakeLlmServer();
  FakeLlmServer(const FakeLlmServer&) = delete;
  FakeLlmServer& operator=(const FakeLlmServer&) = delete;

  // "http(s)://<address>:<port>"
  std::string base_url() const;
  // The certificate as a PEM file (with TLS only; empty otherwise).
  const std::filesystem::path& certificate_file() const { return certificate_file_; }

  void push_reply(ScriptedReply reply);
  void push_json(nlohmann::json body, int status = 200);
  // A Responses event stream, one "event:"/"data:" pair per event, CRLF line ends.
  void push_events(const std::vector<nlohmann::json>& events, int status = 200);
  // A streamed chat-completions reply: one "data:" line per chunk, then
  // "data: [DONE]".
  void push_chunks(const std::vector<nlohmann::json>& chunks, int status = 200);

  // Answers as Qwen's service does in thinking mode: a request that asks for
  // thinking ("enable_thinking": true) without "stream": true is refused with
  // its 400, and takes no scripted reply.
  void refuse_thinking_without_stream();
  // Answers as DashScope does a history whose tool-call arguments are not
  // JSON: refused with its 400, and takes no scripted reply.
  void refuse_non_json_arguments();

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests arrived; false at the time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // The event-stream text of `events` (CRLF line ends, "data: [DONE]" last).
  static std::string event_stream(const std::vector<nlohmann::json>& events);
  // The chat-completions stream text of `chunks` (LF line ends, "data: [DONE]" last).
  static std::string chat_stream(const std::vector<nlohmann::json>& chunks);
  // Qwen's refusal of a thinking call that is not streamed.
  static ScriptedReply thinking_refusal();
  // DashScope's refusal of a tool call whose arguments are not JSON.
  static ScriptedReply arguments_refusal();
  // A request that asks for a stream gets a streamed "ok" in the chat family.
  static ScriptedReply default_reply(Family family, bool stream = false);

 private:
  ScriptedReply reply_to(const std::string& body);
  ScriptedReply next_reply(bool stream);

  Family family_;
  std::string address_;
  Tls tls_;
  TempDir dir_;
  std::filesystem::path certificate_file_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::deque<ScriptedReply> script_;
  std::vector<RecordedRequest> requests_;
  bool refuse_thinking_without_stream_ = false;
  bool refuse_non_json_arguments_ = false;
  std::atomic<bool> stopping_{false};
  std::jthread thread_;
};

}  // namespace norva::testing
