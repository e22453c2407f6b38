#include "sites/xhs/publish/commands.h"

#include <utility>

#include "agent/run_dir.h"
#include "agent/tool_result.h"
#include "cdp/debug_snapshot.h"
#include "sites/xhs/publish/media_staging.h"
#include "sites/xhs/publish/prepare.h"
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

void bind_xhs_site() { bind_site_command("xhs", "prepare-publish", &xhs_subcommand_prepare_publish); }

}  // namespace norva::sites::xhs::publish
