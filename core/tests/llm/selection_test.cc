#include "agent/llm/selection.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/llm/auth_store.h"
#include "agent/llm/credentials.h"
#include "agent/llm/provider_table.h"
#include "core/tests/llm/llm_test_env.h"
#include "util/error.h"
#include "util/json.h"

namespace norva::llm {
namespace {

using test::CleanProviderEnv;

nlohmann::json read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

TEST(ProviderNames, ParseAcceptsAliasesOnly) {
  struct Case {
    const char* text;
    std::optional<ProviderKind> kind;
  };
  const Case cases[] = {{"GPT", ProviderKind::OpenAI},        {"Claude", ProviderKind::Anthropic},
                        {"DASHSCOPE-INTL", ProviderKind::QwenIntl}, {"qwen_intl", ProviderKind::QwenIntl},
                        {"hosted", ProviderKind::Norva},      {"router", ProviderKind::OpenRouter},
                        {" openai", std::nullopt},            {"managed", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_provider_kind(c.text), c.kind);
  }
}

TEST(ProviderSelection, RulesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    const char* auth;  // auth.json text, or nullptr
    std::optional<std::string> provider, model;
    ProviderKind kind;
    std::string resolved_model;
  };
  const Case cases[] = {
      {"argument wins over everything", {{"NORVA_LLM_PROVIDER", "kimi"}}, nullptr, " openai ", "claude-x",
       ProviderKind::OpenAI, "claude-x"},
      {"blank argument falls to the environment", {{"NORVA_LLM_PROVIDER", " deepseek "}}, nullptr, "  ",
       std::nullopt, ProviderKind::DeepSeek, "deepseek-v4-pro"},
      {"model prefix, any case", {}, nullptr, std::nullopt, "O3-mini", ProviderKind::OpenAI, "O3-mini"},
      {"qwq model", {}, nullptr, std::nullopt, "qwq-32b", ProviderKind::Qwen, "qwq-32b"},
      {"NORVA_MODEL when no model argument", {{"NORVA_MODEL", "doubao-x"}}, nullptr, std::nullopt, std::nullopt,
       ProviderKind::Doubao, "doubao-seed-2-1-turbo-260628"},
      {"blank model argument keeps NORVA_MODEL out", {{"NORVA_MODEL", "doubao-x"}}, nullptr, std::nullopt, " ",
       ProviderKind::OpenAI, "gpt-5.6-terra"},
      {"stored default with a key", {{"KIMI_API_KEY", "sk-kimi-123456"}},
       R"({"defaults":{"provider":"kimi","kimi_model":" kimi-k3 "}})", std::nullopt, std::nullopt,
       ProviderKind::Kimi, "kimi-k3"},
      {"stored default without a key is passed over", {{"QWEN_API_KEY", "sk-qwen-123456"}},
       R"({"defaults":{"provider":"deepseek"}})", std::nullopt, std::nullopt, ProviderKind::Qwen, "qwen3.7-max"},
      {"OpenRouter default model matches no prefix", {{"OPENROUTER_API_KEY", "sk-or-123456"}}, nullptr,
       std::nullopt, "openai/gpt-6-luna", ProviderKind::OpenRouter, "openai/gpt-6-luna"},
      {"nothing anywhere: OpenAI with its stored default model", {},
       R"({"defaults":{"provider":"deepseek","openai_model":"gpt-5.5"}})", std::nullopt, std::nullopt,
       ProviderKind::OpenAI, "gpt-5.5"},
      {"first provider with a credential in table order",
       {{"OPENROUTER_API_KEY", "sk-or-123456"}, {"ANTHROPIC_API_KEY", "sk-ant-123456"}}, nullptr, std::nullopt,
       std::nullopt, ProviderKind::Anthropic, "claude-sonnet-5"},
      {"short keys count as absent", {{"ANTHROPIC_API_KEY", "1234567"}}, R"({"anthropic":{"api_key":"  abcdefg "}})",
       std::nullopt, std::nullopt, ProviderKind::OpenAI, "gpt-5.6-terra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CleanProviderEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    if (c.auth) env.write_auth(c.auth);
    EXPECT_EQ(resolve_provider_selection(c.provider, c.model), (ProviderSelection{c.kind, c.resolved_model}));
  }
}

TEST(ProviderSelection, UnknownNamesFail) {
  CleanProviderEnv env;
  try {
    resolve_provider_kind(std::string(" managed "), std::nullopt);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "unknown provider: managed");
  }
  env.set("NORVA_LLM_PROVIDER", " bogus ");
  try {
    resolve_provider_kind(std::nullopt, std::nullopt);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "unknown NORVA_LLM_PROVIDER: bogus");
  }
}

TEST(Credentials, KeysComeFromEnvironmentThenAuthFile) {
  CleanProviderEnv env;
  env.write_auth(R"({"openai":{"api_key":" sk-stored-openai "},"kimi":{"api_key":"sk-stored-kimi"}})");
  env.set("OPENAI_API_KEY", "1234567");  // 7 bytes: ignored
  env.set("MOONSHOT_API_KEY", "  sk-moonshot-env  ");
  EXPECT_EQ(provider_api_key(ProviderKind::OpenAI), "sk-stored-openai");
  EXPECT_EQ(provider_api_key(ProviderKind::Kimi), "sk-moonshot-env");
  EXPECT_EQ(provider_api_key(ProviderKind::DeepSeek), std::nullopt);

  // A damaged file reads as empty.
  env.write_auth(R"({"openai":{"api_key":"sk-stored-openai"}} trailing)");
  EXPECT_EQ(provider_api_key(ProviderKind::OpenAI), std::nullopt);
}

TEST(Credentials, CodexLoginFile) {
  struct Case {
    const char* name;
    const char* file;
    std::optional<ProviderCredential> want;
  };
  const Case cases[] = {
      {"sign-in tokens", R"({"tokens":{"access_token":" tok-abcdefgh ","account_id":" acct-1 "}})",
       CodexOAuthCredential{"tok-abcdefgh", "acct-1"}},
      {"stored API key wins", R"({"OPENAI_API_KEY":"sk-codex-key","tokens":{"access_token":"tok-abcdefgh","account_id":"a"}})",
       ApiKeyCredential{"sk-codex-key"}},
      {"short stored key falls through to tokens",
       R"({"OPENAI_API_KEY":"short","tokens":{"access_token":"tok-abcdefgh","account_id":"a"}})",
       CodexOAuthCredential{"tok-abcdefgh", "a"}},
      {"account id null", R"({"tokens":{"access_token":"tok-abcdefgh","account_id":null}})", std::nullopt},
      {"tokens without access token spoil the whole file",
       R"({"OPENAI_API_KEY":"sk-codex-key","tokens":{"account_id":"a"}})", std::nullopt},
      {"member of the wrong type", R"({"OPENAI_API_KEY":5})", std::nullopt},
      {"not JSON", "{", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CleanProviderEnv env;
    const auto path = env.home() / "elsewhere" / "codex.json";
    CleanProviderEnv::write(path, c.file);
    env.set("NORVA_CODEX_AUTH_PATH", "  " + path.string() + " ");
    EXPECT_EQ(openai_credential(), c.want);
  }

  // A blank variable falls back to ~/.codex/auth.json.
  CleanProviderEnv env;
  env.set("NORVA_CODEX_AUTH_PATH", "   ");
  CleanProviderEnv::write(env.home() / ".codex" / "auth.json",
                          R"({"tokens":{"access_token":"tok-abcdefgh","account_id":"acct"}})");
  EXPECT_EQ(credential_status(ProviderKind::OpenAI), CredentialStatus::CodexOAuth);
  EXPECT_EQ(resolve_provider_kind(std::nullopt, std::nullopt), ProviderKind::OpenAI);
}

TEST(Credentials, RequireGivesTheMissingCredentialTexts) {
  CleanProviderEnv env;
  struct Case {
    const char* provider;
    const char* text;
  };
  const Case cases[] = {
      {"openai", "missing OpenAI credential \u2014 set OPENAI_API_KEY, save an OpenAI API key in norva, or run `codex login`."},
      {"norva", "sign in before using Norva Agent"},
      {"kimi", "missing API key for Kimi \u2014 set KIMI_API_KEY or MOONSHOT_API_KEY in your environment or via the CLI "
               "before running."},
      {"qwen-intl", "missing API key for Qwen International \u2014 set QWEN_INTL_API_KEY or DASHSCOPE_INTL_API_KEY in "
                    "your environment or via the CLI before running."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    try {
      require_provider_credential(std::string(c.provider), std::nullopt);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  env.set("DEEPSEEK_API_KEY", "sk-deepseek-1");
  EXPECT_EQ(check_provider_credentials(std::nullopt, std::string("deepseek-v4-flash")), ProviderKind::DeepSeek);
}

TEST(AuthStore, SavingKeepsOtherMembersAndIsPrivate) {
  CleanProviderEnv env;
  env.write_auth(R"({"norva_cloud":{"token":"cloud-secret"},"openai":{"api_key":"sk-openai-1","org":"o"},
                     "defaults":{"openai_model":"gpt-5.5"}})");
  const auto path = save_provider_api_key(ProviderKind::Kimi, "  sk-kimi-abc  ");
  EXPECT_EQ(path, env.auth_path());
  const auto saved = read_json(path);
  EXPECT_EQ(saved["norva_cloud"]["token"], "cloud-secret");
  EXPECT_EQ(saved["openai"], (nlohmann::json{{"api_key", "sk-openai-1"}, {"org", "o"}}));
  EXPECT_EQ(saved["kimi"]["api_key"], "sk-kimi-abc");
  EXPECT_EQ(saved["defaults"], (nlohmann::json{{"openai_model", "gpt-5.5"}, {"provider", "kimi"}}));

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Sorted members, two-space indentation, no newline at the end.
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.rfind("{\n  \"defaults\": {\n    \"openai_model\"", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');

  save_default_model(ProviderKind::DeepSeek, "  ");
  EXPECT_EQ(read_json(path)["defaults"], (nlohmann::json{{"openai_model", "gpt-5.5"}, {"provider", "deepseek"}}));
  save_default_model(ProviderKind::DeepSeek, " deepseek-v4-flash ");
  EXPECT_EQ(read_json(path)["defaults"]["deepseek_model"], "deepseek-v4-flash");
  EXPECT_EQ(default_model_for_provider(ProviderKind::DeepSeek), "deepseek-v4-flash");
  EXPECT_EQ(default_provider_from_auth(), ProviderKind::DeepSeek);
}

TEST(AuthStore, RefusesShortKeysAndNeverReplacesADamagedFile) {
  CleanProviderEnv env;
  try {
    save_provider_api_key(ProviderKind::OpenAI, "  abcd  ");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "API key looks too short (4 chars). Paste the full key.");
  }
  EXPECT_FALSE(std::filesystem::exists(env.auth_path()));
  save_provider_api_key(ProviderKind::OpenAI, "12345678");  // exactly 8 bytes is enough
  EXPECT_EQ(provider_api_key(ProviderKind::OpenAI), "12345678");

  const std::string damaged = R"({"norva_cloud": {"token": "keep me"}, oops)";
  env.write_auth(damaged);
  EXPECT_THROW(save_provider_api_key(ProviderKind::Kimi, "sk-kimi-abc"), Error);
  EXPECT_THROW(save_default_model(ProviderKind::Kimi, "kimi-k3"), Error);
  std::ifstream in(env.auth_path());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), damaged);
}

TEST(AuthStore, ConcurrentSavesLoseNothing) {
  CleanProviderEnv env;
  const ProviderKind kinds[] = {ProviderKind::Kimi, ProviderKind::Qwen, ProviderKind::Doubao, ProviderKind::DeepSeek,
                                ProviderKind::OpenRouter, ProviderKind::QwenIntl};
  std::vector<std::jthread> writers;
  for (auto kind : kinds) {
    writers.emplace_back([kind] {
      for (int i = 0; i < 5; ++i) save_provider_api_key(kind, "sk-key-" + std::to_string(i) + "-abcdef");
    });
  }
  writers.clear();  // joins
  for (auto kind : kinds) {
    SCOPED_TRACE(provider_info(kind).provider_id);
    EXPECT_EQ(provider_api_key(kind), "sk-key-4-abcdef");
  }
}

}  // namespace
}  // namespace norva::llm
