#include "agent/llm/openai_compat_provider.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/llm/api_error.h"
#include "agent/llm/catalogue.h"
#include "agent/llm/chat_completions.h"
#include "agent/llm/hosted_endpoint.h"
#include "agent/llm/provider_table.h"
#include "agent/llm/responses.h"
#include "agent/llm/selection.h"
#include "agent/llm/text_util.h"
#include "util/error.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/log.h"

namespace norva::llm {

namespace {

constexpr std::string_view kDefaultCodexBaseUrl = "https://chatgpt.com";

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool is_codex_login(const ProviderCredential& credential) {
  return std::holds_alternative<CodexOAuthCredential>(credential);
}

http::Response post_json(const std::string& url, http::Headers headers, std::string body,
                         const HttpClientSettings& client, const ReplyLimits& limits, std::string_view label,
                         std::stop_token stop) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  headers.emplace_back("Content-Type", "application/json");
  request.headers = std::move(headers);
  request.body = std::move(body);
  apply_time_limits(request, client, limits);
  return send_model_request(request, label, stop);
}

// A refused or failed answer: the error line, and its body and Retry-After in
// the log (the line keeps only what the provider's error fields say).
[[noreturn]] void throw_http_error(std::string_view label, const http::Response& reply, std::string_view hint = {}) {
  log::logger("norva_core::llm")
      ->warn("{} answered HTTP {} retry_after={} body={}", label, reply.status,
             reply.header("Retry-After").value_or(""), reply.body.substr(0, 4096));
  throw http_api_error(label, reply, hint);
}

// How long a chat reply of `kind` may take. Doubao's max_tokens leaves the
// chain of thought out, and its seed models think by default, so nothing in
// the request bounds the reply; DeepSeek may queue a request under load
// before it starts (sending empty lines meanwhile).
ReplyLimits chat_reply_limits(ProviderKind kind, bool streamed, std::uint32_t max_tokens) {
  if (streamed) return {ReplyForm::Streamed};
  if (kind == ProviderKind::Doubao) return {ReplyForm::Whole, std::nullopt};
  return {ReplyForm::Whole, max_tokens, kind == ProviderKind::DeepSeek};
}

}  // namespace

std::string codex_backend_base_url() {
  if (auto value = env_value("NORVA_CODEX_BASE_URL"); value && !is_blank(*value)) {
    return without_trailing_slashes(std::string(trim(*value)));
  }
  return std::string(kDefaultCodexBaseUrl);
}

std::shared_ptr<OpenAiCompatProvider> OpenAiCompatProvider::create(ProviderKind kind, std::string model,
                                                                   const std::optional<std::string>& task_id) {
  const auto& info = provider_info(kind);
  std::optional<ProviderCredential> credential;
  std::string base_url;
  if (kind == ProviderKind::Norva) {
    HostedEndpoint endpoint = hosted_endpoint();
    base_url = without_trailing_slashes(endpoint.base_url) + "/v1/llm";
    credential = ApiKeyCredential{endpoint.bearer_token};
  } else {
    if (kind == ProviderKind::OpenAI) {
      credential = openai_credential();
      if (!credential) {
        throw Error(
            "no OpenAI credential found. Set OPENAI_API_KEY, save openai.api_key to ~/.norva/auth.json, or run "
            "`codex login`.");
      }
    } else if (auto key = provider_api_key(kind)) {
      credential = ApiKeyCredential{*key};
    } else {
      throw Error(fmt::format("no {} API key found. Set {} or add {}.api_key to ~/.norva/auth.json.",
                              info.display_name, api_key_env_names(kind), info.provider_id));
    }
    auto url = provider_base_url(kind);
    if (!url) throw Error(fmt::format("provider {} is not OpenAI-compatible", info.kind_name));
    base_url = without_trailing_slashes(*url);
  }
  if (is_blank(model)) model = std::string(info.default_model);
  std::optional<std::string> trimmed_task;
  if (task_id && !is_blank(*task_id)) trimmed_task = std::string(trim(*task_id));
  return std::make_shared<OpenAiCompatProvider>(kind, std::move(model), std::move(base_url), std::move(*credential),
                                                std::move(trimmed_task));
}

OpenAiCompatProvider::OpenAiCompatProvider(ProviderKind kind, std::string model, std::string base_url,
                                           ProviderCredential credential, std::optional<std::string> task_id)
    : kind_(kind),
      model_(std::move(model)),
      base_url_(without_trailing_slashes(std::move(base_url))),
      credential_(std::move(credential)),
      task_id_(std::move(task_id)),
      client_(shared_http_client()) {}

void OpenAiCompatProvider::set_client_settings(HttpClientSettings settings) {
  client_ = std::make_shared<const HttpClientSettings>(settings);
}

std::string OpenAiCompatProvider::label() const { return provider_name() + ":" + model_; }

std::string OpenAiCompatProvider::error_label() const {
  return kind_ == ProviderKind::OpenAI && is_codex_login(credential_) ? "openai-codex" : provider_name();
}

namespace {

// OpenRouter's default routed id, an OpenAI model of the generation after the
// catalogue's reasoning models. Routed, effort-based reasoning takes most of
// max_tokens, so it gets the room of OpenAI's reasoning models; a model that
// does not reason spends nothing of it.
constexpr std::uint32_t kRoutedDefaultRoom = 25000;

// The catalogue's figure for a routed model name. OpenRouter writes version
// numbers with dots where a vendor may write dashes ("claude-opus-4.7" for
// "claude-opus-4-7"), so a name not listed as written is compared with both
// sides' dots read as dashes.
std::optional<std::uint32_t> routed_catalogue_room(ProviderKind kind, std::string_view model) {
  if (auto room = lookup_reasoning_tokens(kind, model)) return room;
  const auto dashed = [](std::string_view name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), '.', '-');
    return out;
  };
  const std::string wanted = dashed(model);
  for (const auto& entry : model_catalog(kind)) {
    if (dashed(entry.id) == wanted) return entry.reasoning_tokens;
  }
  return std::nullopt;
}

// OpenRouter counts the routed model's reasoning as output and derives its
// reasoning budget from max_tokens, so a routed id whose vendor model thinks
// needs that model's room: "<vendor>/<model>[:variant]" looked up as the
// vendor's model, the variant (":free", ":thinking", ...) left out.
std::uint32_t routed_reasoning_room(std::string_view routed) {
  const auto slash = routed.find('/');
  if (slash == std::string_view::npos) return 0;
  // The variant (":online", ":free", ...) routes the same model.
  const std::string_view unvaried = routed.substr(0, routed.find(':', slash));
  if (unvaried == provider_info(ProviderKind::OpenRouter).default_model) return kRoutedDefaultRoom;
  const std::string_view vendor = routed.substr(0, slash);
  const std::string_view model = unvaried.substr(slash + 1);
  std::optional<ProviderKind> kind;
  if (vendor == "openai") kind = ProviderKind::OpenAI;
  if (vendor == "anthropic") kind = ProviderKind::Anthropic;
  if (vendor == "deepseek") kind = ProviderKind::DeepSeek;
  if (vendor == "moonshotai") kind = ProviderKind::Kimi;
  if (vendor == "qwen") kind = ProviderKind::Qwen;
  if (!kind) return 0;
  if (auto room = routed_catalogue_room(*kind, model)) return *room;
  if (*kind == ProviderKind::OpenAI && is_reasoning_model(model)) return kDefaultReasoningRoom;
  return 0;
}

}  // namespace

std::uint32_t OpenAiCompatProvider::reasoning_room() const {
  if (auto room = lookup_reasoning_tokens(kind_, model_)) return *room;
  if (kind_ == ProviderKind::OpenRouter) return routed_reasoning_room(model_);
  // Models the catalogue does not list still think when the request asks.
  const bool thinking_requested =
      kind_ == ProviderKind::OpenAI ? is_reasoning_model(model_) : chat_requests_thinking(kind_, model_);
  return thinking_requested ? kDefaultReasoningRoom : 0;
}

std::string OpenAiCompatProvider::provider_name() const { return std::string(provider_info(kind_).provider_id); }

nlohmann::json OpenAiCompatProvider::request_body(const std::string& system, const std::vector<ChatMessage>& messages,
                                                  const std::vector<ToolDefinition>& tools,
                                                  std::uint32_t max_tokens) const {
  if (kind_ == ProviderKind::OpenAI) {
    auto auth = is_codex_login(credential_) ? ResponsesAuth::CodexLogin : ResponsesAuth::ApiKey;
    return build_responses_request(model_, auth, system, messages, tools, max_tokens).to_json();
  }
  if (kind_ == ProviderKind::DeepSeek) validate_tool_history(messages);
  return build_chat_completions_request(kind_, model_, system, messages, tools, max_tokens).to_json();
}

LLMResponse OpenAiCompatProvider::complete(const std::string& system, const std::vector<ChatMessage>& messages,
                                           const std::vector<ToolDefinition>& tools, std::uint32_t max_tokens,
                                           std::stop_token stop) const {
  if (kind_ == ProviderKind::OpenAI) return complete_responses(system, messages, tools, max_tokens, stop);
  return complete_chat(system, messages, tools, max_tokens, stop);
}

LLMResponse OpenAiCompatProvider::complete_chat(const std::string& system, const std::vector<ChatMessage>& messages,
                                                const std::vector<ToolDefinition>& tools, std::uint32_t max_tokens,
                                                std::stop_token stop) const {
  if (kind_ == ProviderKind::DeepSeek) validate_tool_history(messages);
  const ChatCompletionsRequest request = build_chat_completions_request(kind_, model_, system, messages, tools, max_tokens);
  auto body = request.serialize();
  if (is_codex_login(credential_)) throw Error("Codex OAuth credentials require the Codex Responses backend");
  http::Headers headers = {{"Authorization", "Bearer " + std::get<ApiKeyCredential>(credential_).key}};
  // The task id is the hosted service's own header; no third party gets it.
  if (task_id_ && kind_ == ProviderKind::Norva) headers.emplace_back("X-Norva-Task-ID", *task_id_);
  http::Response reply = post_json(base_url_ + "/chat/completions", std::move(headers), json::dump_lossy(body),
                                   *client_, chat_reply_limits(kind_, request.stream, request.max_tokens),
                                   provider_name(), stop);
  if (reply.status < 200 || reply.status > 299) throw_http_error(provider_name(), reply);
  if (request.stream) return parse_chat_completions_stream(kind_, model_, reply.body);
  return parse_chat_completions_response(kind_, model_, reply.body);
}

LLMResponse OpenAiCompatProvider::complete_responses(const std::string& system,
                                                     const std::vector<ChatMessage>& messages,
                                                     const std::vector<ToolDefinition>& tools,
                                                     std::uint32_t max_tokens, std::stop_token stop) const {
  const bool codex = is_codex_login(credential_);
  auto body = build_responses_request(model_, codex ? ResponsesAuth::CodexLogin : ResponsesAuth::ApiKey, system,
                                      messages, tools, max_tokens)
                  .serialize();
  std::string url;
  http::Headers headers;
  if (codex) {
    const auto& login = std::get<CodexOAuthCredential>(credential_);
    url = codex_backend_base_url() + "/backend-api/codex/responses";
    headers = {{"Authorization", "Bearer " + login.access_token}, {"ChatGPT-Account-ID", login.account_id}};
  } else {
    url = base_url_ + "/responses";
    headers = {{"Authorization", "Bearer " + std::get<ApiKeyCredential>(credential_).key}};
  }
  http::Response reply = post_json(url, std::move(headers), json::dump_lossy(body), *client_,
                                   {ReplyForm::Streamed}, error_label(), stop);
  if (reply.status < 200 || reply.status > 299) {
    throw_http_error(error_label(), reply,
                     codex && reply.status == 401 ? "\nHint: run `codex login`, then retry norva." : "");
  }
  return parse_codex_responses_stream(reply.body, ProviderKind::OpenAI, model_,
                                      codex ? ResponsesAuth::CodexLogin : ResponsesAuth::ApiKey);
}

}  // namespace norva::llm
