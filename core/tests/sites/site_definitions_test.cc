#include "sites/site_definitions.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sites/login_wait.h"
#include "testing/test_env.h"
#include "util/error.h"
#include "util/stop.h"

namespace norva::sites {
namespace {

TEST(SiteDefinitionsTest, LookupIsExact) {
  for (const char* id : {"X", " x", "xhs ", "", "auto", "web2"}) EXPECT_EQ(site_definition(id), nullptr) << id;
  std::vector<std::string> order;
  for (const SiteDefinition* definition : site_definitions()) {
    order.emplace_back(definition->id);
    EXPECT_EQ(site_definition(definition->id), definition);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"xhs", "dy", "tiktok", "instagram", "linkedin", "x", "web"}));
  const SiteDefinition* web = site_definition("web");
  EXPECT_EQ(web->label, "Public Web browser research");
  EXPECT_EQ(web->start_url, "about:blank");
  EXPECT_TRUE(web->commands.empty());
  EXPECT_FALSE(web->build_agent_tools.has_value());
  EXPECT_EQ(web->load_notes("  "), web->load_notes(""));
  EXPECT_EQ(site_definition("xhs")->start_url, "https://www.xiaohongshu.com/explore");
  EXPECT_EQ(site_definition("x")->label, "X (x.com)");
  for (const char* id : {"x", "dy", "tiktok", "linkedin", "instagram"}) {
    EXPECT_TRUE(site_definition(id)->start_url.empty()) << id;
  }
  for (const char* id : {"x", "dy", "tiktok", "instagram"}) {
    EXPECT_FALSE(site_definition(id)->build_agent_tools.has_value()) << id;
  }
  EXPECT_TRUE(site_definition("xhs")->build_agent_tools.has_value());
  EXPECT_TRUE(site_definition("linkedin")->build_agent_tools.has_value());
}

TEST(SiteDefinitionsTest, CatalogueShape) {
  const std::vector<std::pair<std::string, std::size_t>> counts = {{"x", 12},       {"dy", 4},       {"xhs", 9},
                                                                   {"tiktok", 4},   {"linkedin", 9}, {"instagram", 6}};
  for (const auto& [id, count] : counts) EXPECT_EQ(site_definition(id)->commands.size(), count) << id;
  const auto command_of = [](std::string_view site, std::string_view subcommand) -> const SiteToolSpec& {
    for (const SiteToolSpec& command : site_definition(site)->commands) {
      if (command.subcommand == subcommand) return command;
    }
    throw Error("no command");
  };
  for (const char* site : {"dy", "xhs", "tiktok"}) EXPECT_EQ(command_of(site, "author").tool, "author_scan");
  EXPECT_EQ(command_of("x", "get-posts").tool, "get_posts");
  EXPECT_EQ(command_of("dy", "get-videos").tool, "get_videos");
  EXPECT_EQ(command_of("xhs", "get-notes").tool, "get_notes");
  EXPECT_EQ(command_of("instagram", "search_accounts").tool, "search_accounts");
  EXPECT_EQ(command_of("x", "page_state").tool, "page_state");
  EXPECT_TRUE(command_of("xhs", "albums").args.empty());

  const SiteToolArg& x_filter = command_of("x", "search").args.at(1);
  EXPECT_EQ(x_filter.flag, "filter");
  EXPECT_EQ(x_filter.key, "filter");
  EXPECT_EQ(x_filter.kind, SiteArgKind::Text);
  const SiteToolArg& xhs_filter = command_of("xhs", "search").args.at(1);
  EXPECT_EQ(xhs_filter.key, "filters");
  EXPECT_EQ(xhs_filter.kind, SiteArgKind::GroupOptions);
  const SiteToolArg& posts = command_of("x", "get-posts").args.at(0);
  EXPECT_EQ(posts.key, "posts");
  EXPECT_EQ(posts.kind, SiteArgKind::TextList);
  EXPECT_TRUE(posts.required);
  const SiteToolArg& query = command_of("x", "search").args.at(0);
  EXPECT_FALSE(query.flag.has_value());
  EXPECT_EQ(query.value_name, "QUERY");
  EXPECT_EQ(static_cast<int>(SiteArgKind::GroupOptions), 4);
}

TEST(SiteDefinitionsTest, UnboundToolSetsFailClearly) {
  const SiteToolRun run = site_definition("linkedin")->commands.front().handler(nullptr, nlohmann::json::object(), {});
  try {
    run({});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "the tools of site linkedin are not available in this build");
  }
  testing::TempHome home;
  EXPECT_EQ(site_definition("dy")->load_notes(" base "), "base");
}

TEST(SiteDefinitionsTest, BoundToolSetsAreKnownBeforeBuilding) {
  // xhs has an agent tool set of its own, x only the plain one.
  EXPECT_FALSE(site_agent_tools_bound("xhs"));
  EXPECT_FALSE(site_agent_tools_bound("no-such-site"));
  bind_site_tools("xhs", [](auto, const std::any&, const std::any&, std::stop_token) { return SiteToolSet{}; });
  EXPECT_FALSE(site_agent_tools_bound("xhs"));
  bind_site_agent_tools("xhs", [](auto, const std::any&, const std::any&, std::stop_token) { return SiteToolSet{}; });
  EXPECT_TRUE(site_agent_tools_bound("xhs"));
  bind_site_tools("x", [](auto, const std::any&, const std::any&, std::stop_token) { return SiteToolSet{}; });
  EXPECT_TRUE(site_agent_tools_bound("x"));
}

TEST(RemoteLoginTest, InteractiveModeAndTicks) {
  const struct {
    const char* value;
    bool interactive;
  } cases[] = {{nullptr, false},         {"", false},           {"0", false},
               {"interactive", true},    {"INTERACTIVE", true}, {" Interactive\n", true},
               {"interactive mode", false}, {"interactivex", false}};
  for (const auto& c : cases) {
    auto env = c.value ? std::make_unique<testing::ScopedEnv>("NORVA_REMOTE_LOGIN_MODE", c.value)
                       : std::make_unique<testing::ScopedEnv>("NORVA_REMOTE_LOGIN_MODE");
    EXPECT_EQ(remote_login_interactive(), c.interactive) << (c.value ? c.value : "unset");
  }

  auto [sender, receiver] = make_change_channel();
  EXPECT_EQ(login_wait_tick(receiver, Deadline::in(std::chrono::milliseconds(10)), kNoStop), ChangeStatus::TimedOut);
  sender.publish();
  EXPECT_EQ(login_wait_tick(receiver, Deadline::never(), kNoStop), ChangeStatus::Changed);
  {
    auto gone = std::move(sender);
  }
  EXPECT_EQ(login_wait_tick(receiver, Deadline::never(), kNoStop), ChangeStatus::Closed);
}

TEST(LoginWaitRegistryTest, WaitersShareAnEntryUntilTheLastLeaves) {
  const std::string key = "login-wait-registry-test";
  std::uint64_t first_id = 0;
  {
    auto one = login_wait_lock(key);
    auto two = login_wait_lock(key);
    auto other = login_wait_lock(key + "-other");
    first_id = one.entry_id();
    EXPECT_EQ(two.entry_id(), first_id);
    EXPECT_NE(other.entry_id(), first_id);
    EXPECT_EQ(login_waiters(key), 2u);

    // A moved registration leaves once, from where it ended up.
    std::optional<LoginWaitRegistration> moved(std::move(two));
    EXPECT_EQ(login_waiters(key), 2u);
    moved.reset();
    EXPECT_EQ(login_waiters(key), 1u);
    EXPECT_EQ(login_wait_tick(one.changes(), Deadline::in(std::chrono::milliseconds(10)), kNoStop),
              ChangeStatus::TimedOut);

    // Whoever still watches the channel learns that the last waiter left.
    ChangeReceiver watcher = one.changes().subscribe();
    {
      auto last = std::move(one);
    }
    EXPECT_EQ(login_waiters(key), 0u);
    EXPECT_EQ(login_wait_tick(watcher, Deadline::never(), kNoStop), ChangeStatus::Closed);
  }
  auto again = login_wait_lock(key);
  EXPECT_GT(again.entry_id(), first_id);
  EXPECT_EQ(login_waiters(key), 1u);
}

TEST(SiteLoginWaitTest, ATaskGetsTheBoundWaitsOfItsSitesInOneOrder) {
  std::vector<std::string> built;
  auto binder = [&built](std::string name) {
    return [&built, name](std::shared_ptr<cdp::PageSession>, const std::any&, const std::any&, std::stop_token) {
      built.push_back(name);
      return SiteToolSet{};
    };
  };
  bind_site_login_wait("x", binder("x"));
  bind_site_login_wait("instagram", binder("instagram"));
  bind_site_login_wait("dy", binder("dy"));
  // linkedin has no wait bound; dy's is bound but the task doesn't take dy.
  const std::vector<std::string> sites = {"x", "linkedin", "xhs", "instagram"};
  EXPECT_TRUE(site_login_wait_tools(nullptr, sites, {}).empty());
  EXPECT_EQ(built, (std::vector<std::string>{"instagram", "x"}));
}

// Each site tool's description fits the 1,024 characters a Chat
// Completions function's description may hold.
TEST(SiteDefinitionsTest, EveryToolDescriptionFitsAFunctionDescription) {
  for (const SiteDefinition* definition : site_definitions()) {
    for (const SiteToolSpec& command : definition->commands) {
      EXPECT_LE(command.description.size(), 1024u) << definition->id << " " << command.tool;
    }
  }
}

}  // namespace
}  // namespace norva::sites
