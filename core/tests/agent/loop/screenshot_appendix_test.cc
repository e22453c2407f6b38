#include "agent/loop/screenshot_appendix.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/loop/first_line_title.h"

namespace norva::agent {
namespace {

using nlohmann::json;

void add_image(RunState& state, std::string path, std::string title, std::string format = "image",
               json metadata = {{"category", "screenshot"}}, std::string kind = "page") {
  state.record_artifact(std::move(path), std::move(kind), std::move(format), "tool",
                        std::move(title), 1, std::move(metadata), std::nullopt);
}

TEST(ScreenshotAppendixTest, ListsScreenshotsWithSafeAltText) {
  auto state = std::make_shared<RunState>("t");
  add_image(*state, "shots/001.png", "Search [page 1]");
  add_image(*state, "shots/002.png", "   ");
  add_image(*state, "shots/003.png", "Upper", "IMAGE");
  add_image(*state, "shots/004.png", "wrong category", "image", {{"category", "Screenshot"}});
  add_image(*state, "data.json", "not an image", "json");
  EXPECT_EQ(append_screenshot_artifacts("Answer.  \n\n", state),
            "Answer.\n\n## Artifacts\n"
            "- Search [page 1]\n  ![Search (page 1)](shots/001.png)\n"
            "- page\n  ![page](shots/002.png)\n"
            "- Upper\n  ![Upper](shots/003.png)\n");
}

TEST(ScreenshotAppendixTest, KeepsTheFirstTwelveOrLeavesTheAnswerUntouched) {
  auto state = std::make_shared<RunState>("t");
  for (int i = 1; i <= 15; ++i) add_image(*state, fmt::format("s{:02}.png", i), fmt::format("s{}", i));
  const std::string out = append_screenshot_artifacts("A", state);
  EXPECT_NE(out.find("(s12.png)"), std::string::npos);
  EXPECT_EQ(out.find("(s13.png)"), std::string::npos);

  auto images_only = std::make_shared<RunState>("t");
  add_image(*images_only, "x.png", "x", "image", {{"category", "photo"}});
  EXPECT_EQ(append_screenshot_artifacts("Answer  ", images_only), "Answer  ");
  EXPECT_EQ(append_screenshot_artifacts("Answer  ", nullptr), "Answer  ");
}

TEST(FirstLineTitleTest, TakesTheTrimmedFirstLineUpTo60Characters) {
  const std::string sixty(60, 'a');
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } kCases[] = {
      {"three lines", "  first line \r\nsecond\nthird", "first line"},
      {"leading blank lines", "\n\n  title\nrest", "title"},
      {"exactly 60", sixty, sixty},
      {"61 characters", sixty + "b", sixty + "\u2026"},
      {"CJK cut by characters", [] { std::string s; for (int i = 0; i < 61; ++i) s += "茶"; return s; }(),
       [] { std::string s; for (int i = 0; i < 60; ++i) s += "茶"; return s + "\u2026"; }()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_line_title(c.text), c.expected);
  }
}

}  // namespace
}  // namespace norva::agent
