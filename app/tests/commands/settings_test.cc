#include <gtest/gtest.h>

#include "testing/norva_app.h"

namespace norva::commands {
namespace {

using nlohmann::json;

TEST(SettingsCommandsTest, ConfigRoundTripsThroughTheCommands) {
  testing::NorvaApp app(testing::NorvaApp::Options{.env = {{"NORVA_RUNS_DIR", "  "}}});
  auto view = app.invoke("config_get");
  ASSERT_EQ(view.status, 200) << view.body;
  json shown = view.json();
  // nlohmann::json sorts keys; the order on the wire is checked on the body.
  EXPECT_LT(view.body.find("chrome_source"), view.body.find("chrome_profile_dir\""));
  EXPECT_LT(view.body.find("chrome_profile_dir_default"), view.body.find("output_dir\""));
  EXPECT_LT(view.body.find("output_dir\""), view.body.find("output_dir_default"));
  EXPECT_EQ(shown["chrome_source"], "");
  EXPECT_EQ(shown["chrome_profile_dir"], "");
  EXPECT_EQ(shown["output_dir"], "");
  EXPECT_FALSE(shown["chrome_profile_dir_default"].get<std::string>().empty());
  // A blank NORVA_RUNS_DIR falls back to the home-based default.
  EXPECT_EQ(shown["output_dir_default"], app.home().string() + "/.norva/runs");

  EXPECT_EQ(app.invoke("config_set", {{"key", "chrome.profile"}, {"value", "Managed "}}).body, "null");
  EXPECT_EQ(app.invoke("config_set", {{"key", "runs.dir"}, {"value", "relative/runs"}}).status, 200);
  shown = app.invoke("config_get").json();
  EXPECT_EQ(shown["chrome_source"], "managed");
  EXPECT_TRUE(std::filesystem::path(shown["output_dir"].get<std::string>()).is_absolute()) << shown;

  const auto blank = app.invoke("config_set", {{"key", "runs.dir"}, {"value", " "}});
  EXPECT_EQ(blank.status, 422);
  EXPECT_EQ(blank.json(), "config value cannot be empty; use `norva config unset runs.dir` to clear it");
  EXPECT_EQ(app.invoke("config_get").json()["output_dir"], shown["output_dir"]);

  EXPECT_EQ(app.invoke("config_unset", {{"key", "runs.dir"}}).body, "null");
  EXPECT_EQ(app.invoke("config_unset", {{"key", "runs.dir"}}).body, "null");
  EXPECT_EQ(app.invoke("config_get").json()["output_dir"], "");
}

}  // namespace
}  // namespace norva::commands
