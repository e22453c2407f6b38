#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"
#include "sites/site_definitions.h"

// The publishing commands of the Xiaohongshu command catalogue.
namespace norva::sites::xhs::publish {

// The "media" argument as a list of paths, untrimmed. Throws "missing
// required argument: media" unless it is an array, "media paths must be
// strings" for any other element.
std::vector<std::string> media_paths_arg(const nlohmann::json& args);

// "prepare-publish": reads media, title and text (in that order, before any
// page work) and runs prepare_xhs_publish in a run directory of its own
// ("xhs_prepare_publish"), with debug snapshots there when asked. Gives
// {"command": "prepare-publish", "run_dir", "data": the prepare result}.
SiteToolRun xhs_subcommand_prepare_publish(std::shared_ptr<cdp::PageSession> page, nlohmann::json args,
                                           SiteToolRunOptions options);

// "commit-action" and "reconcile-action": read "action_id" and run
// commit_xhs_publish / reconcile_xhs_publish in a run directory of their own
// ("xhs_commit_action", "xhs_reconcile_action"). Give {"command", "run_dir",
// "data": the step's result}.
SiteToolRun xhs_subcommand_commit_action(std::shared_ptr<cdp::PageSession> page, nlohmann::json args,
                                         SiteToolRunOptions options);
SiteToolRun xhs_subcommand_reconcile_action(std::shared_ptr<cdp::PageSession> page, nlohmann::json args,
                                            SiteToolRunOptions options);

// Binds the publishing commands into the "xhs" site definition. Called once
// at start-up.
void bind_xhs_publish_commands();

}  // namespace norva::sites::xhs::publish
