#include <gtest/gtest.h>

#include "linkedin_post_fixture.h"
#include "sites/linkedin/hosts.h"
#include "util/stop.h"

namespace norva::sites::linkedin {
namespace {

using nlohmann::json;

// The comment action's page reads fail closed: a missing, doubled, covered or
// disabled control is a status, never a guess.
class LinkedInCommentTargetsTest : public LinkedInPostTest {
 protected:
  json read(std::string_view callable, const json& args) {
    return call_site_browser_tool(*page_, kLinkedInSiteId, callable, args, kNoStop);
  }
};

TEST_F(LinkedInCommentTargetsTest, EditorAndSubmitReadsFailClosed) {
  page_->navigate("https://www.linkedin.com/feed/update/urn:li:activity:8000/", std::chrono::seconds(30), kNoStop);
  const struct {
    const char* post;
    const char* editor;
    const char* submit;
  } cases[] = {
      {"8001", "comment_editor_not_found", "comment_editor_not_found"},  // a post and its repost
      {"8002", "comment_editor_ready", "comment_submit_ready"},          // the labelled editor is taken
      {"8003", "comment_editor_not_found", "comment_editor_not_found"},  // two labelled editors
      {"8004", "comment_editor_obscured", "comment_submit_obscured"},    // under a pop-up
      {"8005", "comment_editor_ready", "ambiguous_comment_submit"},      // Comment and Post side by side
      {"8006", "comment_editor_ready", "comment_submit_disabled"},
      {"9999", "comment_editor_not_found", "comment_editor_not_found"},  // not on the page
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.post);
    const json editor = read("commentEditorTarget", {{"post_id", c.post}});
    EXPECT_EQ(editor.at("status"), c.editor) << editor.dump();
    EXPECT_EQ(editor.at("ok"), std::string(c.editor) == "comment_editor_ready");
    const json submit = read("commentSubmitTarget", {{"post_id", c.post}});
    EXPECT_EQ(submit.at("status"), c.submit) << submit.dump();
    EXPECT_EQ(submit.at("ok"), std::string(c.submit) == "comment_submit_ready");
  }
  const json ready = read("commentEditorTarget", {{"post_id", "8002"}});
  EXPECT_EQ(ready.at("post_id"), "8002");
  EXPECT_EQ(ready.at("hit_owned"), true);
  EXPECT_GT(ready.at("width").get<double>(), 0);
  // A disabled control still tells where it is.
  const json disabled = read("commentSubmitTarget", {{"post_id", "8006"}});
  EXPECT_EQ(disabled.at("disabled"), true);
  EXPECT_EQ(disabled.at("text"), "Comment");
  EXPECT_TRUE(disabled.at("x").is_number());

  const json draft = read("commentDraftState", {{"post_id", "8002"}});
  EXPECT_EQ(draft, (json{{"ok", true}, {"status", "comment_editor_ready"}, {"post_id", "8002"},
                         {"focused", false}, {"value", ""}}));
  EXPECT_EQ(read("commentDraftState", {{"post_id", "8003"}}),
            (json{{"ok", false}, {"status", "comment_editor_not_found"}, {"value", ""}}));
}

TEST_F(LinkedInCommentTargetsTest, RenderedStateCountsOnlyTheMembersExactCommentsWithIds) {
  page_->navigate("https://www.linkedin.com/feed/update/urn:li:activity:8000/", std::chrono::seconds(30), kNoStop);
  const json state = read("renderedCommentState", {{"post_id", "8007"}, {"text", " Same   words "}});
  EXPECT_EQ(state.at("status"), "comment_visible") << state.dump(2);
  EXPECT_EQ(state.at("count"), 1);
  EXPECT_EQ(state.at("total_exact_count"), 3);  // the other member's and the one without an id too
  EXPECT_EQ(state.at("ids"), json::array({"urn:li:comment:(activity:8007,1)"}));
  EXPECT_EQ(state.at("actor"), (json{{"id", "me-member"}, {"display_name", "Me Member"}}));
  EXPECT_EQ(state.at("post_id"), "8007");

  EXPECT_EQ(read("renderedCommentState", {{"post_id", "8007"}, {"text", "  "}}).at("status"), "invalid_comment_text");
  EXPECT_EQ(read("renderedCommentState", {{"post_id", "8001"}, {"text", "Hi"}}).at("status"), "wrong_post");
  // Links to two profiles in the navigation: the member is unknown.
  page_->evaluate("document.getElementById('nav').insertAdjacentHTML('beforeend', "
                  "'<a href=\"/in/someone-else/\">Someone</a>')", kNoStop);
  EXPECT_EQ(read("renderedCommentState", {{"post_id", "8007"}, {"text", "Same words"}}),
            (json{{"ok", false}, {"status", "current_user_unknown"}, {"visible", false}, {"count", 0},
                  {"ids", json::array()}}));
}

}  // namespace
}  // namespace norva::sites::linkedin
