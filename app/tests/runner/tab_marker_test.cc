#include "runner/tab_marker.h"

#include <gtest/gtest.h>

#include "util/unicode.h"

namespace norva::runner {
namespace {

TEST(TabMarkerTextTest, TitlesCollapseWhiteSpaceAndCutAtFortyEightCharacters) {
  EXPECT_EQ(task_title("  find\t\tcoffee   shops \u3000 near me\n"), "task · find coffee shops near me");
  EXPECT_EQ(page_title_marker("task-1765963200000-12"), "task:task-1765963200000-12");

  // A 21-character id makes a 26-character marker: the label keeps the first
  // 12 characters of the task text.
  const std::string id = "task-1765963200000-12";
  EXPECT_EQ(tab_label(id, "compare   espresso machines under 300 euros"),
            "task:task-1765963200000-12 · task · compare espr");
  EXPECT_EQ(unicode::char_count(tab_label(id, "咖啡机对比咖啡机对比咖啡机对比")), 48u);
  EXPECT_EQ(tab_title_prefix("task-1-1", "hi"), "◼ norva · task:task-1-1 · task · hi");

  const std::string long_text(100, 'a');
  EXPECT_EQ(task_title(long_text), "task · " + std::string(48, 'a'));
}

TEST(TabMarkerTextTest, ScriptCarriesThePrefixAsAJsonLiteral) {
  const std::string script = tab_marker_script(R"(◼ norva · task:x · task · say "hi" \ now)");
  EXPECT_EQ(script.front(), '\n');
  EXPECT_EQ(script.back(), '\n');
  EXPECT_NE(script.find("\n  const prefix = \"◼ norva · task:x · task · say \\\"hi\\\" \\\\ now\";\n"),
            std::string::npos);
  EXPECT_NE(script.find("if (count > 1200) clearInterval(window.__norvaTitleTimer);"), std::string::npos);
}

}  // namespace
}  // namespace norva::runner
