#include <gtest/gtest.h>

#include "linkedin_post_fixture.h"

namespace norva::sites::linkedin {
namespace {

using nlohmann::json;

constexpr const char* kReadPost = "https://www.linkedin.com/feed/update/urn:li:activity:7001/";

std::vector<std::string> texts(const json& comments) {
  std::vector<std::string> out;
  for (const json& comment : comments) out.push_back(comment.at("text"));
  return out;
}

TEST_F(LinkedInPostTest, GetPostsReadsThePostAndItsCommentsWithRepliesNested) {
  const json report =
      run("get_posts", {{"posts", {"  https://www.linkedin.com/posts/jane-doe_roaster-activity-7001-AbCd/ "}},
                        {"num_comments", 10},
                        {"wait_seconds", 10}});
  ASSERT_EQ(report.at("ok"), true) << report.dump(2);
  EXPECT_EQ(report.at("count"), 1);
  const json& entry = report.at("posts").at(0);
  EXPECT_EQ(entry.at("input"), "https://www.linkedin.com/posts/jane-doe_roaster-activity-7001-AbCd/");
  EXPECT_EQ(entry.at("url"), "https://www.linkedin.com/posts/jane-doe_roaster-activity-7001-AbCd/");
  const json& post = entry.at("entity");
  EXPECT_EQ(post.at("post_id"), "7001");
  EXPECT_EQ(post.at("activity_urn"), "urn:li:activity:7001");
  EXPECT_EQ(post.at("url"), kReadPost);
  EXPECT_EQ(post.at("author"), (json{{"name", "Jane Doe"}, {"profile_id", "jane-doe"},
                                     {"url", "https://www.linkedin.com/in/jane-doe/"}}));
  EXPECT_EQ(post.at("text"), "We shipped the new roaster today.\nThanks to everyone who helped.");
  EXPECT_EQ(post.at("published_at"), "3d •");
  EXPECT_EQ(post.at("engagement"), (json{{"reactions", "128"}, {"comments", "6 comments"}}));
  EXPECT_EQ(post.at("has_media"), true);
  EXPECT_EQ(post.at("media").at(0).at("alt"), "The new roaster");
  EXPECT_EQ(post.at("login_gate_present"), false);

  // The reply shown only after "View 1 reply" lands under its parent, the
  // comments behind "Load more comments" are collected, and the repeated node
  // is read once.
  const json& comments = entry.at("comments");
  EXPECT_EQ(texts(comments), (std::vector<std::string>{"Congratulations, it looks great!", "When can we taste it?",
                                                       "Loaded later: nice work.", "Loaded later too."}))
      << comments.dump(2);
  EXPECT_EQ(texts(comments.at(0).at("replies")), std::vector<std::string>{"Thank you Bob!"});
  EXPECT_EQ(texts(comments.at(1).at("replies")), std::vector<std::string>{"Friday at the shop."});
  EXPECT_EQ(comments.at(0).at("author"), "Bob Brew");
  EXPECT_EQ(comments.at(0).at("author_id"), "bob-brew");
  EXPECT_EQ(comments.at(0).at("author_url"), "https://www.linkedin.com/in/bob-brew/");
  EXPECT_EQ(comments.at(0).at("comment_id"), "urn:li:comment:(activity:7001,1)");
  EXPECT_EQ(comments.at(0).at("published_at"), "2d");
  EXPECT_EQ(comments.at(0).at("reactions"), "4");
  EXPECT_EQ(comments.at(0).at("position"), 0);
  EXPECT_EQ(comments.at(0).at("replies").at(0).at("position"), 1);
  EXPECT_EQ(comments.at(2).at("replies"), json::array());

  // No comment limit: no comment script runs, and the post is still read.
  const json bare = run("get_posts", {{"posts", {kReadPost}}, {"num_comments", 0}, {"wait_seconds", 10}});
  EXPECT_EQ(bare.at("posts").at(0).at("comments"), json::array()) << bare.dump(2);
  EXPECT_EQ(bare.at("posts").at(0).at("entity").at("post_id"), "7001");
}

// A gate on one post is that post's entry; the other posts are still read.
TEST_F(LinkedInPostTest, GatesAreEntriesOfTheirOwnNeverEmptySuccesses) {
  const json report = run("get_posts", {{"posts",
                                         {"https://www.linkedin.com/feed/update/urn:li:activity:7100/",
                                          "https://www.linkedin.com/feed/update/urn:li:activity:7103/",
                                          "https://www.linkedin.com/feed/update/urn:li:activity:7101/",
                                          "https://www.linkedin.com/feed/update/urn:li:activity:7102/", kReadPost}},
                                        {"num_comments", 1},
                                        {"wait_seconds", 5}});
  EXPECT_EQ(report.at("ok"), false);
  EXPECT_EQ(report.at("count"), 5);
  const char* reasons[] = {"login_required", "login_required", "challenge_required", "rate_limited"};
  for (int i = 0; i < 4; ++i) {
    const json& entry = report.at("posts").at(i);
    EXPECT_EQ(entry.at("ok"), false) << entry.dump(2);
    EXPECT_EQ(entry.at("reason"), reasons[i]) << entry.dump(2);
    EXPECT_EQ(entry.at("entity").at("ok"), false);
    EXPECT_FALSE(entry.contains("comments"));
  }
  EXPECT_EQ(report.at("posts").at(0).at("url"), "https://www.linkedin.com/feed/update/urn:li:activity:7100/");
  const json& read = report.at("posts").at(4);
  EXPECT_EQ(read.at("ok"), true) << read.dump(2);
  EXPECT_EQ(read.at("comments").size(), 1u);
}

TEST_F(LinkedInPostTest, TheGetPostsCommandCarriesTheRun) {
  const json input = {{"posts", {kReadPost}}, {"num_comments", 2}, {"wait_seconds", 10}};
  const json result = command("get-posts").handler(page_, input, {})({});
  EXPECT_EQ(result.at("command"), "get-posts") << result.dump(2);
  ASSERT_TRUE(result.contains("run")) << result.dump(2);
  EXPECT_TRUE(result.at("run").is_object());
  // The limit counts replies too: the first comment and its reply fill it.
  const json& comments = result.at("data").at("posts").at(0).at("comments");
  ASSERT_EQ(comments.size(), 1u) << result.dump(2);
  EXPECT_EQ(comments.at(0).at("replies").size(), 1u);
}

}  // namespace
}  // namespace norva::sites::linkedin
