#include "runner/task_prompt.h"

#include <algorithm>
#include <any>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agent/loop/agent_loop.h"
#include "agent/loop/model_turn.h"
#include "agent/runs/conversation.h"
#include "agent/runs/record_json.h"
#include "agent/sandbox/shell_sandbox.h"
#include "agent/skills/system_prompt.h"
#include "artifact_tool/publish_artifact_tool.h"
#include "runner/tool_call_listener.h"
#include "runner/trace_staging.h"
#include "sites/login_wait.h"
#include "sites/site_definitions.h"
#include "sites/site_navigation.h"
#include "telemetry/trace_recorder.h"
#include "timeline/sign_in_record.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::runner {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// What the local tools reach, as the sandbox's mode has it.
constexpr std::string_view kBaseSection =
    "You are Norva, a research agent inside the desktop application, holding a conversation of several turns "
    "with the user. Besides the site and browser tools you have two local tools, `read_file` (reads text files "
    "and shows image and screenshot files) and `shell` (runs `sh` commands), which see one bounded part of this "
    "computer: this conversation's folder (the current run directory and the earlier turns; commands write there), "
    "the system's programs read-only, the user's tools on PATH, and the folders the user chose to share "
    "(`shell.readable` in ~/.norva/config.json), read-only. Nothing else of the user's files, other drives or "
    "other people's files is there, and commands have no network; when a file the request needs is not there, "
    "tell the user they can share its folder. Access only files that are relevant to the user's request. Keep "
    "continuity with the earlier turns of this chat.";

constexpr std::string_view kBaseSectionUnconfined =
    "You are Norva, a research agent inside the desktop application, holding a conversation of several turns "
    "with the user. Besides the site and browser tools you have two local tools: `read_file` reads text files and "
    "shows image and screenshot files, within this conversation's folder, the system's programs, the user's tools "
    "on PATH and the folders the user chose to share (`shell.readable` in ~/.norva/config.json); `shell` runs `sh` "
    "commands, which on this computer run unconfined with the user's rights (the sandbox is turned off), so "
    "absolute paths reach outside the current run directory. Access only files that are relevant to the user's "
    "request. Keep continuity with the earlier turns of this chat.";

constexpr std::string_view kBrowserRouting =
    "\n\n## Browser routing\n"
    "A new conversation starts on a blank tab. Do not navigate to Xiaohongshu or any other site until the request "
    "needs that platform. For LinkedIn, Instagram, Douyin and TikTok use `navigate_site`, read the site skill it "
    "returns and follow that platform's tools and workflow. The Xiaohongshu playbook applies only when the "
    "requested page is Xiaohongshu. Browser-tool JSON is internal evidence: never paste it into the final answer. "
    "Present concise findings with note citations (the desktop renders archived posts as grouped cards); keep "
    "JSON internal unless the user explicitly asks for an evidence export.\n";

constexpr std::string_view kCitingNotesHead =
    "\n\n## Citing notes in the final answer (required)\n"
    "The application renders citations of social posts as rich cards. In the final answer, cite every specific "
    "post you read (cached posts returned by scans included) inline as a Markdown link "
    "`[<post title>](note:<note_id>)` with the exact archived note id, for example: "
    "这家店的拿铁评价最高（[上海咖啡探店](note:64f1a2b3c4d5e6f7a8b9c0d1)）。 ";
// After the sites' own citation rules, each a clause ending in "; ".
constexpr std::string_view kCitingNotesTail =
    "never replace an archived note citation with the post's public URL.\n"
    "- The link text is the post's title with any square brackets inside it dropped.\n"
    "- Results that are not archived post cards link their canonical URL instead.\n"
    "- Cite each post where it is discussed, not in a separate list at the end.\n";

std::string citing_notes() {
  std::string rules;
  for (const sites::SiteDefinition* site : sites::site_definitions()) rules += site->citation_rule;
  std::string tail(kCitingNotesTail);
  if (rules.empty()) tail[0] = 'N';
  return std::string(kCitingNotesHead) + rules + tail;
}

// Whether the run puts the site's notes into its instructions.
bool takes_notes(const TaskRunContext& run, const sites::SiteDefinition& site) {
  switch (site.task_notes) {
    case sites::TaskNotes::kNone:
      return false;
    case sites::TaskNotes::kWhenNamed:
      return !run.automatic && contains(run.selection, site.id);
    case sites::TaskNotes::kWhenTaken:
      return contains(run.sites, site.id);
  }
  return false;
}

constexpr std::string_view kDeliverables =
    "\n\n## Deliverable files\n"
    "Answer an analysis request in the chat; do not manufacture file deliverables. Raw tool JSON, logs and "
    "intermediate files are internal evidence, published only when the user explicitly asks for them. After "
    "creating and verifying a requested file, call `publish_artifact` with the file's path. Creating or mentioning "
    "a file shows no download card: tell the user a file is downloadable only after `publish_artifact` "
    "succeeded.\n";

std::string sources_section(const TaskRunContext& run) {
  if (run.automatic) {
    return "\n\n## Sources: automatic\n"
           "The user asked you to choose the platform(s) that fit this request. Available platforms: " +
           platform_list(run.sites) +
           ". Choose by the actual question, using one or several platforms only when the research needs them. "
           "Start on the blank tab, go to the chosen site's home URL with `navigate_site`, read the returned skill "
           "and use its tools. Do not visit every site by default. Explain any access failure or coverage gap, cite "
           "evidence only from the sites actually used and claim no coverage of unused sites.\n";
  }
  return "\n\n## Selected sources\n"
         "The user selected these platforms: " +
         platform_list(run.selection) +
         ". Collect new evidence only from these platforms. Use `navigate_site` and the skill it returns for every "
         "platform other than Xiaohongshu, X included. Never use the shell or other tools to bypass this selection. "
         "When the request needs a platform that is not selected, explain that the user can change the source "
         "selection. Evidence already in the conversation may still be discussed, but must not be claimed as "
         "fetched again. In research across several selected platforms, report missing coverage and access "
         "failures instead of silently leaving a source out.\n";
}

// The stored and sent name of how a sign-in wait ended.
std::string_view sign_in_outcome_name(sites::LoginWaitEnd outcome) {
  switch (outcome) {
    case sites::LoginWaitEnd::SignedIn:
      return "signed_in";
    case sites::LoginWaitEnd::TimedOut:
      return "timed_out";
    case sites::LoginWaitEnd::Stopped:
      break;
  }
  return "stopped";
}

}  // namespace

agent::ToolList site_skill_tools(const std::shared_ptr<cdp::PageSession>& page,
                                 const std::vector<std::string>& platforms) {
  std::vector<std::string> sorted = platforms;
  std::stable_sort(sorted.begin(), sorted.end());
  auto selected = std::make_shared<const std::set<std::string, std::less<>>>(sorted.begin(), sorted.end());
  return sites::site_navigation_tools(page, std::move(selected));
}

std::string session_name_from_path(const std::filesystem::path& path) { return agent::session_path_string(path); }

bool uses_hosted_browser(const runtime::NorvaRuntime& runtime) { return runtime.uses_hosted_browser(); }

std::string platform_list(const std::vector<std::string>& sites) {
  std::string list;
  for (const std::string& id : sites) {
    const sites::SiteDefinition* site = sites::site_definition(id);
    if (site == nullptr) continue;
    if (!list.empty()) list += ", ";
    list += id + " (" + std::string(site->start_url) + ")";
  }
  return list;
}

std::string task_instructions(const TaskRunContext& run, std::string_view site_sections) {
  const bool sandboxed = agent::shell_sandbox_mode() == agent::ShellSandboxMode::On;
  std::string text = std::string(sandboxed ? kBaseSection : kBaseSectionUnconfined) + "\n\n" + run.history_prompt;
  for (const sites::SiteDefinition* site : sites::site_definitions()) {
    if (!takes_notes(run, *site)) continue;
    const auto& notes = site->load_agent_notes ? *site->load_agent_notes : site->load_notes;
    if (notes) text = notes(text);
  }
  text += kBrowserRouting;
  text += citing_notes();
  text += kDeliverables;
  text += sources_section(run);
  text += site_sections;
  return text;
}

agent::ToolList task_login_wait_tools(const std::shared_ptr<cdp::PageSession>& page,
                                      const std::vector<std::string>& sites, bool automatic, std::stop_token stop) {
  // A site whose reading goes through its module (LinkedIn: its package and
  // its login wait) fails a task that names it when the module is missing.
  if (!automatic) {
    for (const sites::SiteDefinition* site : sites::site_definitions()) {
      if (site->named_task_needs_agent_tools && contains(sites, site->id) && !sites::site_agent_tools_bound(site->id)) {
        throw Error(fmt::format("the agent tools of site {} are not available in this build", site->id));
      }
    }
  }
  agent::ToolList tools;
  for (auto& tool : sites::site_login_wait_tools(page, sites, stop)) tools.push_back(std::move(tool));
  return tools;
}

RunOutcome build_task_prompt(TaskRunContext& run, const TaskEventPublisher& publish, std::stop_token stop,
                             const AppEventEmitter& app_events) {
  const std::shared_ptr<cdp::PageSession>& page = run.lease.session;
  agent::ToolList tools;
  // "auto" takes every site; one whose tool module this build lacks is left
  // to the generic site tools rather than failing the run. A site the user
  // chose by name still fails with the clear "not available" error.
  for (const sites::SiteDefinition* site : sites::site_definitions()) {
    if (site->task_tools != sites::TaskTools::kModule || !contains(run.sites, site->id)) continue;
    if (run.automatic && !sites::site_agent_tools_bound(site->id)) continue;
    const auto& build = site->build_agent_tools ? *site->build_agent_tools : site->build_tools;
    for (auto& tool : build(page, std::any(run.provider), std::any(), stop)) tools.push_back(std::move(tool));
  }
  // A site the user named may read the page first (Instagram: its sign-in).
  std::string site_sections;
  if (!run.automatic) {
    for (const sites::SiteDefinition* site : sites::site_definitions()) {
      if (contains(run.sites, site->id)) site_sections += sites::site_task_section(site->id, page, stop);
    }
  }
  // A site's login wait lets the model hand a signed-out page to the person
  // at the browser instead of giving up on the site.
  for (auto& tool : task_login_wait_tools(page, run.sites, run.automatic, stop)) tools.push_back(std::move(tool));
  for (auto& tool : site_skill_tools(page, run.sites)) tools.push_back(std::move(tool));
  // The open web needs no site package: its tools are built in, on the run's
  // tab, and count as browser tools for recovery like the rest.
  for (const sites::SiteDefinition* site : sites::site_definitions()) {
    if (site->task_tools != sites::TaskTools::kBuiltIn || !contains(run.sites, site->id)) continue;
    for (auto& tool : site->build_tools(page, std::any(), std::any(), stop)) tools.push_back(std::move(tool));
  }

  DesktopBrowserRecovery::Inputs recovery;
  for (const auto& tool : tools) recovery.browser_tools.insert(tool->name());
  try {
    const nlohmann::json info = page->page_info(stop);
    if (info.is_object() && info.contains("url") && info["url"].is_string()) {
      recovery.last_page_url = info["url"].get<std::string>();
    }
  } catch (const std::exception&) {
    // No known page yet: a recovery that needs it gives up.
  }
  recovery.recording = run.recording;
  recovery.run_dir = run.run_dir;
  recovery.emit_app_event = app_events;
  recovery.session_id = run.session_id;
  recovery.browser_options = run.browser_options;
  recovery.runtime = run.runtime;
  recovery.page = page;
  recovery.start_url = run.start_url;
  auto browser_recovery = std::make_shared<DesktopBrowserRecovery>(std::move(recovery));

  for (auto& tool : agent::skills::SkillRegistry::load()) tools.push_back(std::move(tool));
  tools.push_back(std::make_shared<artifact_tool::PublishArtifactTool>(run.session.dir));

  agent::AgentEventSender events(kTaskEventCapacity);
  const tasks::AgentTaskRegistry& registry = run.recording.registry;
  std::jthread listener([&, receiver = events.subscribe()]() mutable {
    record_tool_call(run.recording.task_id, run.recording.telemetry, std::move(receiver), &registry, publish);
  });
  struct CloseOnExit {
    agent::AgentEventSender& events;
    ~CloseOnExit() { events.close(); }
  } close_on_exit{events};

  const std::string task_text(unicode::trim_white_space(run.task_text));
  if (task_text.empty()) throw Error("task is empty");

  agent::AgentLoopConfig config;
  // Chosen here, not by the loop: the run's login waits are keyed by it.
  config.run_id = agent::resolve_run_id(std::nullopt);
  // Each site's login wait that starts waiting asks the person, in the
  // thread, to sign in there, and says so again when it ends. The request is
  // kept in the run's directory too, so a window that reads the task's events
  // while the run waits shows it as well. When each waiting call asked is
  // kept, so that its end says how long it waited.
  std::mutex asked_mutex;
  std::map<std::string, std::uint64_t, std::less<>> asked_at;  // guarded by asked_mutex
  const auto sign_in_event = [&](const sites::LoginWaitCall& call, bool ended) {
    const std::uint64_t now = agent::unix_millis_now();
    timeline::SignInRecord record{std::string(call.call_id), std::string(call.site), now, std::nullopt, std::nullopt};
    if (ended) {
      {
        const std::lock_guard lock(asked_mutex);
        const auto it = asked_at.find(call.call_id);
        record.requested_at = it != asked_at.end() ? it->second : 0;
      }
      record.ended_at = now;
      record.outcome = std::string(sign_in_outcome_name(call.outcome));
      timeline::record_sign_in_end(run.run_dir, call.site, call.call_id, now, *record.outcome);
    } else {
      {
        const std::lock_guard lock(asked_mutex);
        asked_at[record.id] = now;
      }
      timeline::record_sign_in_request(run.run_dir, call.site, call.call_id, now);
    }
    if (publish) publish(run.recording.task_id, timeline::sign_in_kind(record), std::nullopt);
  };
  const sites::LoginWaitWatch login_waits(
      *config.run_id, [&](const sites::LoginWaitCall& call) { sign_in_event(call, false); },
      [&](const sites::LoginWaitCall& call) { sign_in_event(call, true); });
  config.max_steps = kTaskMaxSteps;
  config.max_tokens = kTaskMaxTokens;
  config.compaction_threshold = kTaskCompactionThreshold;
  config.compaction_keep = kTaskCompactionKeep;
  config.extra_instructions = task_instructions(run, site_sections);
  config.browser_recovery = std::move(browser_recovery);
  config.history = run.earlier_messages;
  config.run_dir = run.run_dir;
  config.session_id = run.session_id;
  config.notes_generation = run.notes_generation;
  config.system_prompt = std::make_shared<agent::skills::AgentSystemPromptBuilder>();
  config.trace = telemetry::trace_recorder_factory();
  const agent::AgentRunResult result =
      agent::run_agent_loop(std::move(config), tools, task_text, run.provider, events, stop);
  events.close();
  listener.join();
  if (result.error) throw RunEndedInFailure(*result.error, result.error_coded);
  if (result.browser_lost) {
    // Staged as every interrupted run's trace is, once, so that a later
    // start does not stage it again.
    stage_run_trace(result.run_dir, tasks::kStatusInterrupted, &run.recording.telemetry, stop);
  } else if (run.recording.telemetry.enabled()) {
    run.recording.telemetry.queue_run_trace(result.run_dir);
  }

  RunOutcome outcome;
  outcome.run_id = result.run_id;
  outcome.run_dir = result.run_dir.string();
  outcome.final_text = result.final_text;
  outcome.steps = result.steps;
  outcome.partial = result.degraded_reason.has_value();
  outcome.degraded_reason = result.degraded_reason;
  outcome.browser_lost = result.browser_lost;
  outcome.input_tokens = result.usage.input_tokens;
  outcome.output_tokens = result.usage.output_tokens;
  outcome.cached_input_tokens = result.usage.cache_read_input_tokens;
  outcome.cache_creation_input_tokens = result.usage.cache_creation_input_tokens;
  if (result.usage.cost) {
    outcome.estimated_cost = result.usage.cost->total;
    outcome.cost_currency = result.usage.cost->currency;
  }
  outcome.usage = result.usage;
  return outcome;
}

}  // namespace norva::runner
