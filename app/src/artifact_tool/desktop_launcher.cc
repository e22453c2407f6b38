#include "artifact_tool/desktop_launcher.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "platform/process.h"
#include "util/error.h"
#include "util/stop.h"

namespace norva::artifact_tool {

namespace {

std::mutex launcher_mutex;
ProgramLauncher& installed_launcher() {
  static ProgramLauncher launcher;
  return launcher;
}

LaunchResult run_for_real(const std::vector<std::string>& argv) {
  platform::ProcessOptions options;
  options.argv = argv;
  // A dialog waits for the user; the file manager and URL openers return
  // at once. A day is only a bound against a program that never ends.
  // No stop: nothing cancels a launch the user asked for; the day bounds it.
  const auto result = platform::run_process(options, std::chrono::hours(24), kNoStop);
  return LaunchResult{result.exit_code, result.stdout_text};
}

}  // namespace

LaunchResult launch_and_wait(const std::vector<std::string>& argv) {
  ProgramLauncher launcher;
  {
    std::lock_guard lock(launcher_mutex);
    launcher = installed_launcher();
  }
  if (launcher) return launcher(argv);
  try {
    return run_for_real(argv);
  } catch (const Error& e) {
    throw Error(e.root_cause());
  }
}

void launch_detached(const std::vector<std::string>& argv, std::function<void(int exit_code)> on_exit) {
  ProgramLauncher launcher;
  {
    std::lock_guard lock(launcher_mutex);
    launcher = installed_launcher();
  }
  if (launcher) {
    const LaunchResult result = launcher(argv);
    if (on_exit) on_exit(result.exit_code);
    return;
  }
  platform::ProcessOptions options;
  options.argv = argv;
  std::function<void(const platform::ExitStatus&)> reaped;
  if (on_exit) {
    reaped = [on_exit = std::move(on_exit)](const platform::ExitStatus& status) { on_exit(status.exit_code); };
  }
  try {
    platform::start_detached(options, std::move(reaped));
  } catch (const Error& e) {
    throw Error(e.root_cause());
  }
}

ProgramLauncher set_program_launcher(ProgramLauncher launcher) {
  std::lock_guard lock(launcher_mutex);
  return std::exchange(installed_launcher(), std::move(launcher));
}

std::string exit_status_text(int exit_code) {
  if (exit_code < 0) return "terminated by a signal";
  return fmt::format("exit code: {}", exit_code);
}

}  // namespace norva::artifact_tool
