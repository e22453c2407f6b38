#include "agent/loop/model_call.h"

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/llm/anthropic.h"
#include "agent/llm/failure.h"
#include "agent/llm/openai_compat_provider.h"
#include "testing/fake_llm_server.h"
#include "testing/scripted_llm_server.h"
#include "util/coded.h"
#include "util/error.h"

namespace norva::agent {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedLlmServer;

nlohmann::json error_body(const std::string& message, const std::string& code = "") {
  nlohmann::json error = {{"message", message}};
  if (!code.empty()) error["code"] = code;
  return {{"error", error}};
}

class ModelCallTest : public ::testing::Test {
 protected:
  // Records the delays asked for and spends none of them.
  ModelRetryPolicy recording_policy() {
    ModelRetryPolicy policy;
    policy.sleep = [this](std::chrono::milliseconds delay, std::stop_token) {
      delays_.push_back(delay);
      return true;
    };
    return policy;
  }

  llm::LLMResponse call(const ModelRetryPolicy& policy, std::stop_token stop = {}) {
    return call_model_with_retry(*provider_, "system", {llm::ChatMessage::user("hi")}, {}, 1000, 1, policy, stop);
  }

  ScriptedLlmServer server_;
  std::shared_ptr<llm::OpenAiCompatProvider> provider_ = std::make_shared<llm::OpenAiCompatProvider>(
      llm::ProviderKind::Kimi, "kimi-k3", server_.base_url(), llm::ApiKeyCredential{"sk-test-0123456789"},
      std::nullopt);
  std::vector<std::chrono::milliseconds> delays_;
};

TEST_F(ModelCallTest, TransientFailuresAreRetriedAfterTwoAndSixSeconds) {
  server_.push(error_body("busy 1"), 503);
  server_.push(error_body("busy 2"), 503);
  server_.push(ScriptedLlmServer::text_reply("answer"));
  const auto reply = call(recording_policy());
  EXPECT_EQ(reply.text_blocks, std::vector<std::string>{"answer"});
  EXPECT_EQ(delays_, (std::vector<std::chrono::milliseconds>{2s, 6s}));
  EXPECT_EQ(server_.requests().size(), 3u);
}

// The line gives the failure that ended the call whole, first, and what the
// earlier attempts met beside it; each failure is named once, with how many
// attempts in a row met it. The code (what the window's card says) is the
// last failure's alone, whatever kind the earlier attempts met, with the
// number of attempts.
TEST_F(ModelCallTest, AThirdTransientFailureIsReturned) {
  namespace codes = llm::failure_codes;
  const auto busy = [](int status, const std::string& message, const std::string& code = "") {
    return std::pair{status, error_body(message, code)};
  };
  const struct {
    const char* name;
    std::vector<std::pair<int, nlohmann::json>> replies;
    const char* line;
    std::string_view code;
    int status;
  } kCases[] = {
      {"three different",
       {busy(503, "busy 1"), busy(503, "busy 2"), busy(503, "busy 3")},
       "kimi API error | status=503 | message=busy 3 (after 2 earlier attempts: "
       "kimi API error | status=503 | message=busy 1; kimi API error | status=503 | message=busy 2)",
       codes::kUnavailable, 503},
      {"a 503, then a context too long",
       {busy(503, "busy"), busy(400, "context too long", "context_length_exceeded")},
       "kimi API error | status=400 | message=context too long | code=context_length_exceeded "
       "(after 1 earlier attempt: kimi API error | status=503 | message=busy)",
       codes::kContextTooLong, 400},
      {"repeated in a row",
       {busy(503, "busy"), busy(503, "busy"), busy(429, "slow down")},
       "kimi API error | status=429 | message=slow down (after 2 earlier attempts: "
       "kimi API error | status=503 | message=busy (on 2 attempts))",
       codes::kRateLimited, 429},
      {"the last two the same",
       {busy(429, "slow down"), busy(503, "busy"), busy(503, "busy")},
       "kimi API error | status=503 | message=busy (on the last 2 attempts, after 1 earlier attempt: "
       "kimi API error | status=429 | message=slow down)",
       codes::kUnavailable, 503},
      {"the same every time",
       {busy(503, "busy"), busy(503, "busy"), busy(503, "busy")},
       "kimi API error | status=503 | message=busy (on all 3 attempts)", codes::kUnavailable, 503},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    delays_.clear();
    for (const auto& [status, body] : c.replies) server_.push(body, status);
    try {
      call(recording_policy());
      ADD_FAILURE() << "the call did not fail";
    } catch (const CodedError& e) {
      EXPECT_EQ(std::string(e.what()), c.line);
      EXPECT_EQ(e.coded().code, c.code);
      EXPECT_EQ(e.coded().params.at("status"), c.status);
      EXPECT_EQ(e.coded().params.at("provider"), "kimi");
      EXPECT_EQ(e.coded().params.at("attempts"), c.replies.size());
    }
    EXPECT_EQ(delays_.size(), c.replies.size() - 1);
  }
  EXPECT_EQ(server_.requests().size(), 14u);

  // A proxy's error page is not quoted: the line says the service was unavailable.
  delays_.clear();
  const std::string page = "<html><head><title>503 Service Temporarily Unavailable</title></head><body>" +
                           std::string(500, ' ') + "</body></html>";
  for (int i = 1; i <= 3; ++i) server_.push_raw(page, 503);
  EXPECT_THAT([&] { call(recording_policy()); },
              ::testing::ThrowsMessage<Error>(
                  ::testing::StrEq("kimi API error | status=503 | Kimi service unavailable (HTTP 503) (on all 3 attempts)")));
  EXPECT_EQ(delays_.size(), 2u);

  // One attempt: its failure alone, and no count of attempts.
  server_.push(error_body("bad"), 400);
  try {
    call(recording_policy());
    ADD_FAILURE() << "the call did not fail";
  } catch (const CodedError& e) {
    EXPECT_EQ(std::string(e.what()), "kimi API error | status=400 | message=bad");
    EXPECT_EQ(e.coded().code, codes::kFailed);
    EXPECT_FALSE(e.coded().params.contains("attempts"));
  }
}

TEST_F(ModelCallTest, PermanentFailuresAreReturnedAtOnce) {
  const struct {
    const char* name;
    int status;
    nlohmann::json body;
  } kCases[] = {
      {"not found", 404, error_body("no such model")},
      {"quota", 429, error_body("You exceeded your quota", "insufficient_quota")},
      {"bad request", 400, error_body("bad")},
  };
  std::size_t sent = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.push(c.body, c.status);
    EXPECT_THROW(call(recording_policy()), Error);
    EXPECT_EQ(server_.requests().size(), ++sent);
    EXPECT_TRUE(delays_.empty());
  }
}

// A Responses stream that fails with an "error" event: the server's code and
// message are the call's error (a member given as null is no part of it),
// and the code decides whether to ask again.
TEST_F(ModelCallTest, AResponsesStreamErrorIsRetriedByItsCode) {
  testing::FakeLlmServer openai(testing::FakeLlmServer::Family::Responses);
  const llm::OpenAiCompatProvider provider(llm::ProviderKind::OpenAI, "gpt-5.6-terra", openai.base_url() + "/v1",
                                           llm::ApiKeyCredential{"sk-openai-0123456789"}, std::nullopt);
  const auto error_event = [](const char* code, const char* message) {
    return nlohmann::json{{"type", "error"}, {"code", code}, {"message", message}, {"param", nullptr},
                          {"sequence_number", 1}};
  };
  const auto call_openai = [&] {
    return call_model_with_retry(provider, "system", {llm::ChatMessage::user("hi")}, {}, 1000, 1, recording_policy(),
                                 {});
  };

  openai.push_events({{{"type", "response.created"}}, error_event("server_error", "The server had an error")});
  EXPECT_EQ(call_openai().text_blocks, std::vector<std::string>{"ok"});
  EXPECT_EQ(openai.requests().size(), 2u);
  EXPECT_EQ(delays_.size(), 1u);

  openai.push_events({error_event("insufficient_quota", "You exceeded your current quota")});
  EXPECT_THAT(call_openai, ::testing::ThrowsMessage<Error>(::testing::StrEq(
                               "openai API error | message=You exceeded your current quota | code=insufficient_quota | "
                               "type=error")));
  EXPECT_EQ(openai.requests().size(), 3u);
  EXPECT_EQ(delays_.size(), 1u);
}

TEST_F(ModelCallTest, AStopDuringTheWaitEndsTheCallAtOnce) {
  server_.push(error_body("busy"), 503);
  std::stop_source stop;
  auto running = std::async(std::launch::async, [&] {
    EXPECT_THROW(call(ModelRetryPolicy{}, stop.get_token()), Cancelled);
  });
  ASSERT_TRUE(server_.wait_for_requests(1, 10s));
  stop.request_stop();
  ASSERT_EQ(running.wait_for(1s), std::future_status::ready);  // well before the 2 s delay ends
  running.get();
  EXPECT_EQ(server_.requests().size(), 1u);
}

// The wait before a retry is the planned delay or the Retry-After, whichever
// is longer, at most a minute.
TEST_F(ModelCallTest, RetryAfterLengthensTheWaitUpToAMinute) {
  testing::FakeLlmServer kimi(testing::FakeLlmServer::Family::ChatCompletions);
  const llm::OpenAiCompatProvider provider(llm::ProviderKind::Kimi, "kimi-k3", kimi.base_url(),
                                           llm::ApiKeyCredential{"sk-test-0123456789"}, std::nullopt);
  const struct {
    const char* retry_after;
    std::chrono::milliseconds waited;
  } kCases[] = {{"7", 7s}, {"1", 2s}, {"600", 60s}, {"Wed, 21 Oct 2026 07:28:00 GMT", 2s}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.retry_after);
    delays_.clear();
    kimi.push_reply({429, "application/json", error_body("slow down").dump(), {{"Retry-After", c.retry_after}}});
    const auto reply = call_model_with_retry(provider, "system", {llm::ChatMessage::user("hi")}, {}, 1000, 1,
                                             recording_policy(), {});
    EXPECT_EQ(reply.text_blocks, std::vector<std::string>{"ok"});
    EXPECT_EQ(delays_, std::vector<std::chrono::milliseconds>{c.waited});
  }
}

// A connection closed inside an event is a reply cut short: asked again like
// a reset, on both streamed rows.
TEST_F(ModelCallTest, AStreamClosedInsideAnEventIsAskedAgain) {
  using Family = testing::FakeLlmServer::Family;
  testing::FakeLlmServer chat(Family::ChatCompletions);
  testing::FakeLlmServer responses(Family::Responses);
  const llm::OpenAiCompatProvider qwen(llm::ProviderKind::Qwen, "qwen3.7-max", chat.base_url(),
                                       llm::ApiKeyCredential{"sk-test-0123456789"}, std::nullopt);
  const llm::OpenAiCompatProvider openai(llm::ProviderKind::OpenAI, "gpt-5.6-terra", responses.base_url() + "/v1",
                                         llm::ApiKeyCredential{"sk-openai-0123456789"}, std::nullopt);
  const std::string chat_body = testing::FakeLlmServer::default_reply(Family::ChatCompletions, true).body;
  const std::string events_body = testing::FakeLlmServer::default_reply(Family::Responses).body;
  const struct {
    const char* name;
    testing::FakeLlmServer& server;
    const llm::OpenAiCompatProvider& provider;
    std::string cut;
  } kCases[] = {
      // Inside the chunk that carries the finish reason; inside response.completed.
      {"qwen", chat, qwen, chat_body.substr(0, chat_body.find("finish_reason") + 5)},
      {"openai", responses, openai, events_body.substr(0, events_body.rfind("\"type\":\"response.completed\""))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    delays_.clear();
    c.server.push_reply({200, "text/event-stream", c.cut});
    const auto reply = call_model_with_retry(c.provider, "system", {llm::ChatMessage::user("hi")}, {}, 1000, 1,
                                             recording_policy(), {});
    EXPECT_EQ(reply.text_blocks, std::vector<std::string>{"ok"});
    EXPECT_EQ(delays_.size(), 1u);
    EXPECT_EQ(c.server.requests().size(), 2u);
  }
}

// No text and no tool call, in each wire family's form of it: asked once more
// at once, then the provider's error.
TEST_F(ModelCallTest, AnEmptyReplyIsAskedOnceMoreThenNamedByItsProvider) {
  using Family = testing::FakeLlmServer::Family;
  const nlohmann::json no_choice_data = {{"choices", nlohmann::json::array()},
                                         {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 0}}}};
  const struct {
    const char* name;
    Family family;
    std::function<llm::LlmProviderHandle(const std::string&)> provider;
    testing::ScriptedReply empty;
    const char* error;
  } kCases[] = {
      {"qwen stream without choice data", Family::ChatCompletions,
       [](const std::string& base) {
         return std::make_shared<llm::OpenAiCompatProvider>(llm::ProviderKind::Qwen, "qwen3.7-max", base,
                                                            llm::ApiKeyCredential{"sk-test-0123456789"}, std::nullopt);
       },
       {200, "text/event-stream", testing::FakeLlmServer::chat_stream({no_choice_data})},
       "qwen returned an empty reply"},
      {"kimi without choices", Family::ChatCompletions,
       [](const std::string& base) {
         return std::make_shared<llm::OpenAiCompatProvider>(llm::ProviderKind::Kimi, "kimi-k3", base,
                                                            llm::ApiKeyCredential{"sk-test-0123456789"}, std::nullopt);
       },
       {200, "application/json", no_choice_data.dump()}, "kimi returned an empty reply"},
      {"responses completed without output", Family::Responses,
       [](const std::string& base) {
         return std::make_shared<llm::OpenAiCompatProvider>(llm::ProviderKind::OpenAI, "gpt-5.6-terra", base + "/v1",
                                                            llm::ApiKeyCredential{"sk-test-0123456789"}, std::nullopt);
       },
       {200, "text/event-stream",
        testing::FakeLlmServer::event_stream({{{"type", "response.completed"}, {"response", {{"output", nlohmann::json::array()}}}}})},
       "openai returned an empty reply"},
      {"anthropic without content", Family::AnthropicMessages,
       [](const std::string& base) {
         return std::make_shared<llm::AnthropicProvider>("claude-sonnet-5", "sk-ant-0123456789", base);
       },
       {200, "application/json",
        R"({"type":"message","role":"assistant","content":[],"stop_reason":"end_turn","usage":{"input_tokens":5,"output_tokens":0}})"},
       "anthropic returned an empty reply"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::FakeLlmServer server(c.family);
    const auto provider = c.provider(server.base_url());
    const auto ask = [&] {
      return call_model_with_retry(*provider, "system", {llm::ChatMessage::user("hi")}, {}, 1000, 1,
                                   recording_policy(), {});
    };
    server.push_reply(c.empty);
    EXPECT_EQ(ask().text_blocks, std::vector<std::string>{"ok"});
    server.push_reply(c.empty);
    server.push_reply(c.empty);
    EXPECT_THAT(ask, ::testing::ThrowsMessage<EmptyReply>(::testing::StrEq(c.error)));
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_TRUE(delays_.empty());
  }
}

}  // namespace
}  // namespace norva::agent
