#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/agent_tool.h"
#include "agent/tools/tool_progress.h"
#include "cdp/page_session.h"

// The fixed table of the sites the agent can be pointed at, and each site's
// command catalogue: the site tools that can be run one at a time by name.
// Nothing of it is read from disk or changed at run time; the sites' tool
// sets and command handlers are bound by the site modules.
namespace norva::sites {

// How a command-line value goes into the tool's JSON input.
enum class SiteArgKind : std::uint8_t {
  Text = 0,          // one string
  TextList = 1,      // repeatable flag: an array of strings
  Number = 2,        // one number
  Switch = 3,        // no value: true when present
  GroupOptions = 4,  // repeatable "group=option": an object group -> option
};

struct SiteToolArg {
  std::optional<std::string_view> flag;  // absent for a positional argument
  std::string_view key;                  // key in the tool's input object
  std::string_view value_name;
  std::string_view help;
  SiteArgKind kind;
  bool required;
};

struct SiteToolRunOptions {
  bool debug_snapshots = false;
  std::optional<agent::ToolEventSender> events;
};

// A started command: runs it on the calling thread when invoked.
using SiteToolRun = std::function<nlohmann::json(std::stop_token stop)>;
using SiteToolHandler =
    std::function<SiteToolRun(std::shared_ptr<cdp::PageSession> page, nlohmann::json input, SiteToolRunOptions options)>;

struct SiteToolSpec {
  std::string_view subcommand;
  std::string_view tool;
  std::string_view description;
  std::vector<SiteToolArg> args;
  SiteToolHandler handler;
};

using SiteToolSet = std::vector<std::shared_ptr<agent::AgentTool>>;
// Builds a site's tool set on the run's page; the two further run handles
// come from the caller and go to the site unchanged.
using SiteToolsBuilder = std::function<SiteToolSet(std::shared_ptr<cdp::PageSession> page, const std::any& second,
                                                   const std::any& third, std::stop_token stop)>;
using SiteNotesLoader = std::function<std::string(std::string_view base_notes)>;

struct SiteDefinition {
  std::string_view id;
  std::string_view label;
  std::string_view start_url;  // empty: none
  SiteToolsBuilder build_tools;
  SiteNotesLoader load_notes;
  std::vector<SiteToolSpec> commands;
  // Where present, used instead of the two above for an agent task.
  std::optional<SiteToolsBuilder> build_agent_tools;
  std::optional<SiteNotesLoader> load_agent_notes;
};

// The definition of an id, compared whole and case-sensitive; nullptr for
// any other text. The reference lives as long as the program.
const SiteDefinition* site_definition(std::string_view id);

// Every definition in the order a task's "auto" selection takes them.
std::span<const SiteDefinition* const> site_definitions();

// The site modules bind their tool sets and, where a command needs more than
// the generic run, its handler. Until bound, building fails with a clear error.
void bind_site_tools(std::string_view site, SiteToolsBuilder builder);
void bind_site_agent_tools(std::string_view site, SiteToolsBuilder builder);
void bind_site_command(std::string_view site, std::string_view subcommand, SiteToolHandler handler);

// Whether a command of the catalogue can run in this build: a site module
// bound its handler, or bound the site's tool set that the generic handler
// runs it through.
bool site_command_bound(std::string_view site, std::string_view subcommand);

// A site's login wait as task tools (one tool as a rule, its
// "wait_for_<site>_login"), bound by the site's module beside its tool set.
// A task gets the bound login waits of the sites it takes; a site whose module
// binds none adds nothing.
void bind_site_login_wait(std::string_view site, SiteToolsBuilder builder);

// The login-wait tools of the sites among `sites`, built on the run's page, in
// the one order instagram, tiktok, dy, linkedin, x.
SiteToolSet site_login_wait_tools(const std::shared_ptr<cdp::PageSession>& page, std::span<const std::string> sites,
                                  std::stop_token stop);

// Whether building the site's run tools (its agent tool set where it has one)
// would find a bound module rather than fail.
bool site_agent_tools_bound(std::string_view site);

}  // namespace norva::sites
