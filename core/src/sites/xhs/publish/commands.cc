#include "sites/xhs/publish/commands.h"

#include <utility>

#include "agent/runs/run_dir.h"
#include "agent/tools/tool_result.h"
#include "cdp/debug_snapshot.h"
#include "sites/xhs/publish/commit.h"
#include "sites/xhs/publish/media_staging.h"
#include "sites/xhs/publish/prepare.h"
#include "sites/xhs/publish/reconcile.h"
#include "util/error.h"

namespace norva::sites::xhs::publish {

std::vector<std::string> media_paths_arg(const nlohmann::json& args) {
  const auto it = args.is_object() ? args.find("media") : args.end();
  if (!args.is_object() || it == args.end() || !it->is_array()) throw Error("missing required argument: media");
  std::vector<std::string> paths;
  paths.reserve(it->size());
  for (const nlohmann::json& element : *it) {
    if (!element.is_string()) throw Error("media paths must be strings");
    paths.push_back(element.get<std::string>());
  }
  return paths;
}

SiteToolRun xhs_subcommand_prepare_publish(std::shared_ptr<cdp::PageSession> page, nlohmann::json args,
                                           SiteToolRunOptions options) {
  // No progress is reported: the sender is dropped here.
  return [page = std::move(page), args = std::move(args),
          debug_snapshots = options.debug_snapshots](std::stop_token stop) -> nlohmann::json {
    XhsPublishInput input;
    input.media = media_paths_arg(args);
    input.title = agent::missing_required_argument(args, "title");
    input.text = agent::missing_required_argument(args, "text");
    const std::filesystem::path run_dir = agent::new_run_dir("xhs_prepare_publish");
    nlohmann::json data = cdp::with_debug_snapshots(
        page, run_dir, debug_snapshots ? cdp::DebugSnapshots::On : cdp::DebugSnapshots::Off,
        [&] { return prepare_xhs_publish(*page, input, stop); }, stop);
    return {{"command", "prepare-publish"}, {"run_dir", path_to_string(run_dir)}, {"data", std::move(data)}};
  };
}

namespace {

// A command on one action: reads "action_id" before any page work and runs
// `step` in a run directory of its own, with debug snapshots there when asked.
template <typename Step>
SiteToolRun action_command(std::shared_ptr<cdp::PageSession> page, nlohmann::json args, SiteToolRunOptions options,
                           const char* command, const char* run_name, Step step) {
  return [page = std::move(page), args = std::move(args), debug_snapshots = options.debug_snapshots, command,
          run_name, step](std::stop_token stop) -> nlohmann::json {
    const std::string action_id = agent::missing_required_argument(args, "action_id");
    const std::filesystem::path run_dir = agent::new_run_dir(run_name);
    nlohmann::json data = cdp::with_debug_snapshots(
        page, run_dir, debug_snapshots ? cdp::DebugSnapshots::On : cdp::DebugSnapshots::Off,
        [&] { return step(action_id, *page, stop); }, stop);
    return {{"command", command}, {"run_dir", path_to_string(run_dir)}, {"data", std::move(data)}};
  };
}

}  // namespace

SiteToolRun xhs_subcommand_commit_action(std::shared_ptr<cdp::PageSession> page, nlohmann::json args,
                                         SiteToolRunOptions options) {
  return action_command(std::move(page), std::move(args), options, "commit-action", "xhs_commit_action",
                        [](const std::string& id, const cdp::PageSession& session, std::stop_token stop) {
                          return commit_xhs_publish(id, session, std::move(stop));
                        });
}

SiteToolRun xhs_subcommand_reconcile_action(std::shared_ptr<cdp::PageSession> page, nlohmann::json args,
                                            SiteToolRunOptions options) {
  return action_command(std::move(page), std::move(args), options, "reconcile-action", "xhs_reconcile_action",
                        [](const std::string& id, const cdp::PageSession& session, std::stop_token stop) {
                          return reconcile_xhs_publish(id, session, std::move(stop));
                        });
}

void bind_xhs_publish_commands() {
  bind_site_command("xhs", "prepare-publish", &xhs_subcommand_prepare_publish);
  bind_site_command("xhs", "commit-action", &xhs_subcommand_commit_action);
  bind_site_command("xhs", "reconcile-action", &xhs_subcommand_reconcile_action);
}

}  // namespace norva::sites::xhs::publish
