#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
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
#include "sites/archive_reader.h"
#include "util/config.h"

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
  // Whether the generic run's result tells where the call's files went
  // (media downloads, the X post reader).
  bool include_run = false;
};

using SiteToolSet = std::vector<std::shared_ptr<agent::AgentTool>>;
// Builds a site's tool set on the run's page; the two further run handles
// come from the caller and go to the site unchanged.
using SiteToolsBuilder = std::function<SiteToolSet(std::shared_ptr<cdp::PageSession> page, const std::any& second,
                                                   const std::any& third, std::stop_token stop)>;
using SiteNotesLoader = std::function<std::string(std::string_view base_notes)>;

// How the browser-script tool's diagnosis tells whether the site's page can
// be trusted now; a site without one takes no local overrides.
enum class PageDiagnosis : std::uint8_t {
  kNone,
  kLoginState,  // its `loginState` must say "in", then the page scan and the block probe
  kPageState,   // the tab must be on its hosts and its `pageState` unblocked, then the block probe
};

// What the generic machinery (the archives, the list collection) must know
// of a site. Its module binds them with its tools; a site without bound
// facts has no media hosts, no archived tools and no scrolling companions.
struct SiteFacts {
  // Host suffixes the site's videos may be saved from; empty: none is.
  std::vector<std::string> media_hosts;
  // Whether a run that keeps a notes generation saves the site's videos in
  // the background.
  bool background_media = false;
  // The site's post id in a post page's URL path ("" when there is none);
  // without it, comment results are not attached to a post.
  std::function<std::string(std::string_view path)> post_id_from_path;
  // How each tool's result enters the archives; a tool not listed does not.
  std::map<std::string, ArchiveReader, std::less<>> archive_readers;
  // The scrolling companion of each list-reading tool.
  std::map<std::string, std::string, std::less<>> scroll_companions;
};

// Whether a task run puts the site's notes into its instructions.
enum class TaskNotes : std::uint8_t {
  kNone,
  kWhenNamed,  // when the user chose the site by name (not for "auto")
  kWhenTaken,  // whenever the run takes the site, chosen or automatic
};

// Whether a task run that takes the site builds the site's tools itself;
// other sites are reached through their packages (navigate_site).
enum class TaskTools : std::uint8_t {
  kNone,
  kModule,   // the module's tool set (its agent tools where it has them); "auto" takes it only when bound
  kBuiltIn,  // tools built into the program, after the packages' tools
};

// A section a site adds to a task's instructions when the user chose it by
// name, read from the run's page before the agent starts ("" for none).
using SiteTaskSection = std::function<std::string(const std::shared_ptr<cdp::PageSession>& page, std::stop_token stop)>;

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
  // The site's own domains: a URL whose host is one of them or lies below
  // one is the site's (for pacing and the platform ids, and the page check of
  // a page-state diagnosis).
  std::vector<std::string_view> hosts;
  // The site's name in the errors of its page scripts ("Douyin page script
  // pageState returned array, expected object").
  std::string_view script_label;
  PageDiagnosis page_diagnosis = PageDiagnosis::kNone;
  // The site's name in the titles of what it archives ("TikTok post").
  std::string_view display_name;
  // The site's pace, unless browser.action_speeds.<id> says otherwise.
  BrowserActionSpeed speed = BrowserActionSpeed::kNormal;
  // The site tools the site rate-limits; their page scripts may take a
  // validated local override.
  std::vector<std::string_view> throttled_tools;

  // What a task run takes of the site beside its package and login wait.
  TaskNotes task_notes = TaskNotes::kNone;
  TaskTools task_tools = TaskTools::kNone;
  // Whether a task that names the site fails when its agent tools are not
  // bound (the site's reading goes through its module).
  bool named_task_needs_agent_tools = false;
  // How an answer cites the site's archived posts when that differs from
  // the plain note id: a clause of the citing rules, ending in "; ".
  std::string_view citation_rule;

  // The facts the site's module bound; nullptr until it binds them.
  std::shared_ptr<const SiteFacts> facts() const;
};

// The definition of an id, compared whole and case-sensitive; nullptr for
// any other text. The reference lives as long as the program.
const SiteDefinition* site_definition(std::string_view id);

// Every definition in the order a task's "auto" selection takes them.
std::span<const SiteDefinition* const> site_definitions();

// Binds the runtime's site profiles (runtime/site_profile.h) from the table:
// each site's speed class, throttled tools and hosts. Called once at
// start-up, before any page is paced.
void bind_runtime_site_profiles();

// The site a task takes when it names none; the runner keys a run's page by
// it, a lost tool of that site's own returns to its start page, and its
// tools' calls (which bear no site prefix) are reported as that site's.
const SiteDefinition& default_site();

// The site modules bind their tool sets and, where a command needs more than
// the generic run, its handler. Until bound, building fails with a clear error.
void bind_site_tools(std::string_view site, SiteToolsBuilder builder);
void bind_site_agent_tools(std::string_view site, SiteToolsBuilder builder);
void bind_site_command(std::string_view site, std::string_view subcommand, SiteToolHandler handler);
// Binding again replaces the earlier facts; a caller holding them keeps its copy.
void bind_site_facts(std::string_view site, SiteFacts facts);

// The facts bound for the site of an id (site_definition(id)->facts());
// nullptr for an id outside the table or a site whose module bound none.
std::shared_ptr<const SiteFacts> site_facts(std::string_view site);
// The archive reader the site bound for a tool; nullptr for a tool it does
// not archive. The reader lives as long as the returned handle.
std::shared_ptr<const ArchiveReader> site_archive_reader(std::string_view site, std::string_view tool);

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

// A site's task section, bound by its module; the section of a site that
// bound none is "".
void bind_site_task_section(std::string_view site, SiteTaskSection section);
std::string site_task_section(std::string_view site, const std::shared_ptr<cdp::PageSession>& page,
                              std::stop_token stop);

// Whether building the site's run tools (its agent tool set where it has one)
// would find a bound module rather than fail.
bool site_agent_tools_bound(std::string_view site);

}  // namespace norva::sites
