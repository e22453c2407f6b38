#include "commands/open_commands.h"

#include <fmt/format.h>

#include "artifact_tool/desktop_launcher.h"
#include "util/error.h"

namespace norva::commands {

namespace {

CommandReply open_external(CommandContext& call) {
  open_external_url(call.args.string("url"));
  return CommandReply::null();
}

CommandReply open_chrome_data_access_settings(CommandContext&) {
  throw Error("chrome data access settings are only available on macOS");
}

}  // namespace

namespace {

// Only web addresses reach the desktop: a file, mail or custom-scheme link
// would make the opener run whatever handles it.
void refuse_non_web_url(const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    throw Error(fmt::format("refusing to open non-web url: {}", url));
  }
}

}  // namespace

void open_external_url(const std::string& url, std::function<void(const std::string& error)> failed) {
  refuse_non_web_url(url);
  std::function<void(int)> on_exit;
  if (failed) {
    on_exit = [url, failed = std::move(failed)](int exit_code) {
      if (exit_code != 0) failed(fmt::format("failed to open {}: {}", url, artifact_tool::exit_status_text(exit_code)));
    };
  }
  try {
    // The address is one argument: no shell sees it. The opener may run the
    // browser in the foreground for as long as the browser runs, so it is
    // not waited for: the command answers once it has started.
    artifact_tool::launch_detached({"xdg-open", url}, std::move(on_exit));
  } catch (const Error& e) {
    throw Error(fmt::format("failed to open {}: {}", url, e.root_cause()));
  }
}

void open_external_url_and_wait(const std::string& url) {
  refuse_non_web_url(url);
  artifact_tool::LaunchResult result;
  try {
    result = artifact_tool::launch_and_wait({"xdg-open", url});
  } catch (const Error& e) {
    throw Error(fmt::format("failed to open {}: {}", url, e.root_cause()));
  }
  if (result.exit_code != 0) {
    throw Error(fmt::format("failed to open {}: {}", url, artifact_tool::exit_status_text(result.exit_code)));
  }
}

void register_open_commands(CommandTable& table) {
  table.bind("open_external", open_external);
  table.bind("open_chrome_data_access_settings", open_chrome_data_access_settings);
}

}  // namespace norva::commands
