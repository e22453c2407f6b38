#include "testing/error_text.h"
#include "sites/site_navigation.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "site_skill_fixture.h"

namespace norva::sites {
namespace {

using nlohmann::json;

using norva::testing::error_of;

// The tools get no page at all: every refusal here must come before the tab is used.
TEST(SiteNavigationTest, SelectionIsCheckedForEverySkillOfTheHost) {
  SiteSkillsRoot root;
  root.install_fixture();
  root.install_fixture("fixture-two");
  const SelectedSources selected =
      std::make_shared<const std::set<std::string, std::less<>>>(std::set<std::string, std::less<>>{"fixture"});
  NavigateSiteTool navigate(nullptr, selected);
  const agent::ToolContext context("run", root.path());
  EXPECT_EQ(error_of([&] { navigate.call(json{{"url", "https://www.fixture.test/"}}, context); }),
            "platform fixture-two is not selected for this task; ask the user to change the source selection");

  EXPECT_EQ(error_of([] {
              check_selected_platforms(nullptr, json{{"skills", {{{"id", "any"}}}}});
            }),
            "<no error>");
  const SelectedSources none = std::make_shared<const std::set<std::string, std::less<>>>();
  EXPECT_EQ(error_of([&] { check_selected_platforms(none, json{{"skills", {{{"name", "no id"}}}}}); }), "<no error>");
  EXPECT_EQ(error_of([&] { check_selected_platforms(none, json{{"skills", {{{"id", "fixture"}}}}}); }),
            "platform fixture is not selected for this task; ask the user to change the source selection");
}

TEST(SiteNavigationTest, SkillViewAndUnreadableNotes) {
  SiteSkillsRoot root;
  const auto dir = root.install_fixture();
  const json view = load_site_skill_view("fixture");
  EXPECT_EQ(view.at("name"), "Fixture Site");
  EXPECT_EQ(view.at("domains"), json::array({"fixture.test", "*.fixture.test"}));
  EXPECT_EQ(view.at("browserTools").size(), 4u);
  std::filesystem::remove(dir / "knowledge.md");
  EXPECT_NE(error_of([] { load_site_skill_view("fixture"); }).find("failed to stat site skill resource"),
            std::string::npos);
}

}  // namespace
}  // namespace norva::sites
