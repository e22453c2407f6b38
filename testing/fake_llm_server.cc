#include "testing/fake_llm_server.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "testing/loopback_server.h"

namespace norva::testing {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const char* route(FakeLlmServer::Family family) {
  switch (family) {
    case FakeLlmServer::Family::ChatCompletions: return R"(.*/chat/completions)";
    case FakeLlmServer::Family::Responses: return R"(.*/responses)";
    case FakeLlmServer::Family::AnthropicMessages: return R"(/v1/messages)";
  }
  return "/";
}

// A chat history holding a tool call whose arguments text is not JSON.
bool has_non_json_arguments(const nlohmann::json& request) {
  if (!request.is_object() || !request.contains("messages") || !request["messages"].is_array()) return false;
  for (const auto& message : request["messages"]) {
    if (!message.is_object() || !message.contains("tool_calls") || !message["tool_calls"].is_array()) continue;
    for (const auto& call : message["tool_calls"]) {
      const auto arguments = call.is_object() ? call.value(nlohmann::json::json_pointer("/function/arguments"), nlohmann::json()) : nlohmann::json();
      if (!arguments.is_string()) return true;
      if (nlohmann::json::parse(arguments.get<std::string>(), nullptr, false).is_discarded()) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

FakeLlmServer::FakeLlmServer(Family family, std::string address, Tls tls)
    : family_(family), address_(std::move(address)), tls_(tls) {
  if (tls == Tls::Yes) {
    const SelfSignedCertificate cert = make_self_signed_certificate({"localhost"}, {address_});
    certificate_file_ = dir_.path() / "cert.pem";
    const auto key_file = dir_.path() / "key.pem";
    std::ofstream(certificate_file_) << cert.certificate_pem;
    std::ofstream(key_file) << cert.private_key_pem;
    server_ = std::make_unique<httplib::SSLServer>(certificate_file_.c_str(), key_file.c_str());
    if (!server_->is_valid()) throw std::runtime_error("fake model server: TLS could not be set up");
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  server_->Post(route(family), [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded{req.method, req.path, {}, req.body};
    for (const auto& [name, value] : req.headers) {
      // httplib adds these itself; they are not part of what the client sent.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      recorded.headers.emplace_back(lower(name), value);
    }
    ScriptedReply reply = reply_to(req.body);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(recorded));
    }
    arrived_.notify_all();
    const auto quiet_until = std::chrono::steady_clock::now() + reply.silence;
    while (std::chrono::steady_clock::now() < quiet_until && !stopping_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.pieces <= 1) {
      res.set_content(reply.body, reply.content_type.c_str());
      return;
    }
    auto shared = std::make_shared<ScriptedReply>(std::move(reply));
    const std::size_t piece = (shared->body.size() + shared->pieces - 1) / shared->pieces;
    res.set_chunked_content_provider(
        shared->content_type, [this, shared, piece](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= shared->body.size()) {
            sink.done();
            return true;
          }
          if (offset > 0) {
            const auto resume = std::chrono::steady_clock::now() + shared->pause;
            while (std::chrono::steady_clock::now() < resume && !stopping_) {
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
          }
          const std::size_t size = std::min(piece, shared->body.size() - offset);
          return sink.write(shared->body.data() + offset, size);
        });
  });
  port_ = bind_loopback(*server_, address_);
  if (port_ <= 0) throw std::runtime_error("fake model server: cannot bind a loopback port");
  thread_ = std::jthread([this] { server_->listen_after_bind(); });
  // stop() is a no-op before the accept loop runs, so make sure it runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("fake model server did not start");
    std::this_thread::yield();
  }
}

FakeLlmServer::~FakeLlmServer() {
  stopping_ = true;
  stop_loopback(*server_, port_, address_);
  if (thread_.joinable()) thread_.join();
}

std::string FakeLlmServer::base_url() const {
  return (tls_ == Tls::Yes ? "https://" : "http://") + address_ + ":" + std::to_string(port_);
}

void FakeLlmServer::push_reply(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

void FakeLlmServer::push_json(nlohmann::json body, int status) {
  push_reply({status, "application/json", body.dump()});
}

void FakeLlmServer::push_events(const std::vector<nlohmann::json>& events, int status) {
  push_reply({status, "text/event-stream", event_stream(events)});
}

void FakeLlmServer::push_chunks(const std::vector<nlohmann::json>& chunks, int status) {
  push_reply({status, "text/event-stream", chat_stream(chunks)});
}

void FakeLlmServer::refuse_thinking_without_stream() {
  std::lock_guard lock(mutex_);
  refuse_thinking_without_stream_ = true;
}

void FakeLlmServer::refuse_non_json_arguments() {
  std::lock_guard lock(mutex_);
  refuse_non_json_arguments_ = true;
}

std::vector<RecordedRequest> FakeLlmServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeLlmServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

ScriptedReply FakeLlmServer::reply_to(const std::string& body) {
  const nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
  const bool stream = request.is_object() && request.value("stream", false) == true;
  const bool thinking = request.is_object() && request.value("enable_thinking", false) == true;
  {
    std::lock_guard lock(mutex_);
    if (refuse_thinking_without_stream_ && thinking && !stream) return thinking_refusal();
    if (refuse_non_json_arguments_ && has_non_json_arguments(request)) return arguments_refusal();
  }
  return next_reply(stream);
}

ScriptedReply FakeLlmServer::next_reply(bool stream) {
  std::lock_guard lock(mutex_);
  if (script_.empty()) return default_reply(family_, stream);
  ScriptedReply reply = std::move(script_.front());
  script_.pop_front();
  return reply;
}

std::string FakeLlmServer::event_stream(const std::vector<nlohmann::json>& events) {
  std::string text;
  for (const auto& event : events) {
    if (event.is_object() && event.contains("type") && event["type"].is_string()) {
      text += "event: " + event["type"].get<std::string>() + "\r\n";
    }
    text += "data: " + event.dump() + "\r\n\r\n";
  }
  text += "data: [DONE]\r\n\r\n";
  return text;
}

std::string FakeLlmServer::chat_stream(const std::vector<nlohmann::json>& chunks) {
  std::string text;
  for (const auto& chunk : chunks) text += "data: " + chunk.dump() + "\n\n";
  text += "data: [DONE]\n\n";
  return text;
}

ScriptedReply FakeLlmServer::arguments_refusal() {
  return {400, "application/json",
          nlohmann::json{{"error",
                          {{"code", "invalid_parameter_error"},
                           {"param", nullptr},
                           {"message", R"(The "function.arguments" parameter of the code model must be in JSON format.)"},
                           {"type", "invalid_request_error"}}},
                         {"id", "chatcmpl-refused"},
                         {"request_id", "req-refused"}}
              .dump()};
}

ScriptedReply FakeLlmServer::thinking_refusal() {
  return {400, "application/json",
          nlohmann::json{{"error",
                          {{"code", "invalid_parameter_error"},
                           {"param", nullptr},
                           {"message", "parameter.enable_thinking must be set to false for non-streaming calls"},
                           {"type", "invalid_request_error"}}},
                         {"id", "chatcmpl-refused"},
                         {"request_id", "req-refused"}}
              .dump()};
}

ScriptedReply FakeLlmServer::default_reply(Family family, bool stream) {
  using nlohmann::json;
  switch (family) {
    case Family::ChatCompletions:
      if (stream) {
        return {200, "text/event-stream",
                chat_stream({{{"choices", json::array({{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", "ok"}}}}})}},
                             {{"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}})}},
                             {{"choices", json::array()},
                              {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}}})};
      }
      return {200, "application/json",
              json{{"id", "chatcmpl-1"},
                   {"choices", json::array({{{"index", 0},
                                             {"message", {{"role", "assistant"}, {"content", "ok"}}},
                                             {"finish_reason", "stop"}}})},
                   {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}}
                  .dump()};
    case Family::Responses:
      return {200, "text/event-stream",
              event_stream({{{"type", "response.output_text.delta"}, {"delta", "ok"}},
                            {{"type", "response.completed"},
                             {"response", {{"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}}}}})};
    case Family::AnthropicMessages:
      return {200, "application/json",
              json{{"id", "msg_1"},
                   {"type", "message"},
                   {"role", "assistant"},
                   {"content", json::array({{{"type", "text"}, {"text", "ok"}}})},
                   {"stop_reason", "end_turn"},
                   {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}}
                  .dump()};
  }
  return {};
}

}  // namespace norva::testing
