#include <gtest/gtest.h>

#include "testing/norva_app.h"

namespace norva::commands {
namespace {

using nlohmann::json;

json entries_of(const json& list, const std::string& provider) {
  json out = json::array();
  for (const auto& entry : list) {
    if (entry["provider"] == provider) out.push_back(entry);
  }
  return out;
}

json default_entries(const json& list) {
  json out = json::array();
  for (const auto& entry : list) {
    if (entry["is_default"] == true) out.push_back(entry);
  }
  return out;
}

TEST(ModelCommandsTest, WithoutACloudOwnKeysWorkAndTheHostedModelIsNotOffered) {
  testing::NorvaApp app(testing::NorvaApp::Options{
      .env = {{"ANTHROPIC_API_KEY", "sk-ant-0123456789"}}});
  json list = app.invoke("agent_list_models").json();
  EXPECT_TRUE(entries_of(list, "norva").empty());
  const json anthropic = entries_of(list, "anthropic");
  ASSERT_FALSE(anthropic.empty());
  EXPECT_EQ(anthropic[0]["has_key"], true);
  EXPECT_EQ(anthropic[0]["credential_kind"], "api_key");
  EXPECT_EQ(anthropic[0]["credential_preview"], "sk-ant-0\u2026");
  EXPECT_EQ(entries_of(list, "kimi")[0]["has_key"], false);
  EXPECT_TRUE(entries_of(list, "kimi")[0]["credential_kind"].is_null());

  const auto refused = [&](const json& args) { return app.invoke("agent_save_api_key", args).json(); };
  EXPECT_EQ(refused({{"provider", "nope"}, {"apiKey", "k"}}), "unknown provider: nope");
  EXPECT_EQ(refused({{"provider", "norva"}, {"apiKey", "k"}}),
            "norva agent uses your signed-in account, not an API key");
  EXPECT_EQ(app.invoke("agent_save_api_key", {{"provider", " kimi "}, {"apiKey", " sk-kimi-0123456789 "}}).body,
            "null");
  EXPECT_EQ(entries_of(app.invoke("agent_list_models").json(), "kimi")[0]["credential_preview"], "sk-kimi-\u2026");

  EXPECT_EQ(app.invoke("agent_set_default_model", {{"provider", "kimi"}, {"model", " kimi-custom "}}).body, "null");
  list = app.invoke("agent_list_models").json();
  const json defaults = default_entries(list);
  ASSERT_EQ(defaults.size(), 1u) << defaults;
  EXPECT_EQ(defaults[0]["provider"], "kimi");
  EXPECT_EQ(defaults[0]["model_id"], "kimi-custom");
  EXPECT_EQ(defaults[0]["source"], "saved-default");
  EXPECT_EQ(entries_of(list, "kimi")[0]["model_id"], "kimi-custom");
}

TEST(ModelCommandsTest, SignedOutWithACloudTheHostedModelIsTheDefault) {
  testing::NorvaApp app(testing::NorvaApp::Options{
      .env = {{"NORVA_CLOUD_BASE_URL", "http://127.0.0.1:9"}, {"NORVA_LLM_PROVIDER", "kimi"}}});
  const json list = app.invoke("agent_list_models").json();
  const json hosted = entries_of(list, "norva");
  ASSERT_EQ(hosted.size(), 1u) << list;
  EXPECT_EQ(hosted[0]["model_id"], "managed");
  EXPECT_EQ(hosted[0]["has_key"], true);
  EXPECT_TRUE(hosted[0]["credential_kind"].is_null());
  EXPECT_EQ(hosted[0]["is_default"], true);
  EXPECT_EQ(default_entries(list).size(), 1u);
}

}  // namespace
}  // namespace norva::commands
