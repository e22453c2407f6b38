#include "shell/window.h"

#include <cstdlib>

#include "platform/process.h"
#include "runtime/browser_launcher.h"
#include "util/secrets.h"

namespace norva::shell {

std::vector<std::string> AppWindow::command_line(const std::filesystem::path& executable, const std::string& url,
                                                 const std::filesystem::path& profile_dir) {
  return {executable.string(),
          "--user-data-dir=" + profile_dir.string(),
          "--app=" + url,
          "--window-size=1180,860",
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-sync",
          "--force-light-mode"};
}

std::unique_ptr<AppWindow> AppWindow::open(const std::string& url, const std::filesystem::path& profile_dir) {
  std::filesystem::create_directories(profile_dir);
  platform::ProcessOptions options;
  options.argv = command_line(runtime::find_browser_executable(), url, profile_dir);
  auto process = std::make_unique<platform::ChildProcess>(options);
  // Its command line carries the launch token and its profile the session.
  secrets::protect_process(process->pid());
  secrets::protect_path(profile_dir, secrets::Protection::BrowserProfile);
  return std::unique_ptr<AppWindow>(new AppWindow(std::move(process)));
}

AppWindow::AppWindow(std::unique_ptr<platform::ChildProcess> process) : process_(std::move(process)) {}

AppWindow::~AppWindow() { close(); }

bool AppWindow::closed() {
  if (!closed_ && process_->wait(std::chrono::milliseconds(0))) closed_ = true;
  return closed_;
}

void AppWindow::close() {
  if (closed_ || !process_) return;
  process_->kill_tree();
  closed_ = true;
}

bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace norva::shell
