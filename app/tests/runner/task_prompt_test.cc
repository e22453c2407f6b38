#include "runner/task_prompt.h"

#include <gtest/gtest.h>

namespace norva::runner {
namespace {

TEST(TaskPromptTest, PlatformListNamesEachKnownSiteWithItsStartUrl) {
  EXPECT_EQ(platform_list({"xhs", "x", "bogus", "web"}),
            "xhs (https://www.xiaohongshu.com/explore), x (), web (about:blank)");
  EXPECT_EQ(platform_list({}), "");
}

TEST(TaskPromptTest, InstructionsChooseTheSourcesSectionAndKeepTheSectionOrder) {
  TaskRunContext selected;
  selected.selection = {"web", "x"};
  selected.sites = selected.selection;
  selected.history_prompt = "Earlier turns: none.";
  const std::string text = task_instructions(selected, "\n\n## Instagram sign-in\nsigned in\n");
  const auto at = [&](std::string_view part) { return text.find(part); };
  EXPECT_NE(at("Earlier turns: none."), std::string::npos);
  EXPECT_LT(at("Earlier turns: none."), at("## Browser routing"));
  EXPECT_LT(at("## Browser routing"), at("## Citing notes in the final answer (required)"));
  EXPECT_LT(at("## Citing notes in the final answer (required)"), at("## Deliverable files"));
  EXPECT_LT(at("## Deliverable files"), at("## Selected sources"));
  EXPECT_LT(at("## Selected sources"), at("## Instagram sign-in"));
  EXPECT_NE(at("The user selected these platforms: web (about:blank), x (). "), std::string::npos);
  EXPECT_EQ(at("## Sources: automatic"), std::string::npos);

  TaskRunContext automatic;
  automatic.automatic = true;
  automatic.selection = {"auto"};
  automatic.sites = {"xhs", "dy", "tiktok", "instagram", "linkedin", "x", "web"};
  const std::string auto_text = task_instructions(automatic);
  EXPECT_NE(auto_text.find("## Sources: automatic"), std::string::npos);
  EXPECT_NE(auto_text.find("Available platforms: xhs (https://www.xiaohongshu.com/explore), dy (), tiktok (), "
                           "instagram (), linkedin (), x (), web (about:blank). "),
            std::string::npos);
  EXPECT_EQ(auto_text.find("## Selected sources"), std::string::npos);

  // The web research notes come with the web source, chosen or automatic,
  // after the earlier turns and before the routing.
  for (const std::string& body : {text, auto_text}) {
    EXPECT_NE(body.find("\n\n# Public Web research\n"), std::string::npos);
    EXPECT_LT(body.find("# Public Web research"), body.find("## Browser routing"));
  }
  EXPECT_LT(text.find("Earlier turns: none."), text.find("# Public Web research"));
  TaskRunContext x_only;
  x_only.selection = {"x"};
  x_only.sites = x_only.selection;
  EXPECT_EQ(task_instructions(x_only).find("# Public Web research"), std::string::npos);
}

TEST(TaskPromptTest, SiteSkillToolsAndSessionNames) {
  const agent::ToolList tools = site_skill_tools(nullptr, {"xhs", "dy", "x", "xhs"});
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]->name(), "navigate_site");
  EXPECT_EQ(tools[1]->name(), "read_site_skills");
  EXPECT_EQ(tools[2]->name(), "run_site_browser_tool");
  EXPECT_EQ(session_name_from_path("/runs/20250101_120000_x"), "20250101_120000_x");
  EXPECT_EQ(session_name_from_path("/"), "session");
}

}  // namespace
}  // namespace norva::runner
