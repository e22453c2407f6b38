#include "shell/window.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "platform/process.h"
#include "runtime/browser_launcher.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/secrets.h"

namespace norva::shell {

namespace {

constexpr std::string_view kLaunchPagePrefix = "launch-";
constexpr std::string_view kLaunchPageSuffix = ".html";

// Named after the address, not by it: the name says nothing of the token.
std::filesystem::path launch_page_path(const std::filesystem::path& profile_dir, const std::string& launch_url) {
  return profile_dir / fmt::format("{}{}{}", kLaunchPagePrefix, crypto::sha256_hex(launch_url).substr(0, 32),
                                   kLaunchPageSuffix);
}

std::string html_attribute(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// file:// address of an absolute path, every byte outside the unreserved set
// and "/" percent-encoded.
std::string file_url(const std::filesystem::path& path) {
  std::string url = "file://";
  for (const unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += fmt::format("%{:02X}", c);
    }
  }
  return url;
}

}  // namespace

std::filesystem::path write_launch_page(const std::filesystem::path& profile_dir, const std::string& launch_url) {
  std::filesystem::create_directories(profile_dir);
  const std::filesystem::path page = launch_page_path(profile_dir, launch_url);
  fs::write_file_atomic(page,
                        fmt::format("<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
                                    "<meta http-equiv=\"refresh\" content=\"0;url={}\"><title>norva</title>\n",
                                    html_attribute(launch_url)),
                        fs::kPrivateFileMode);
  return page;
}

void remove_launch_page(const std::filesystem::path& profile_dir, const std::string& launch_url) {
  std::error_code ignored;
  std::filesystem::remove(launch_page_path(profile_dir, launch_url), ignored);
}

void remove_stale_launch_pages(const std::filesystem::path& profile_dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(profile_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kLaunchPagePrefix) && name.ends_with(kLaunchPageSuffix)) {
      std::error_code ignored;
      std::filesystem::remove(entry.path(), ignored);
    }
  }
}

std::vector<std::string> AppWindow::command_line(const std::filesystem::path& executable,
                                                 const std::filesystem::path& start_page,
                                                 const std::filesystem::path& profile_dir) {
  std::vector<std::string> args = {executable.string(),
                                   "--user-data-dir=" + profile_dir.string(),
                                   "--app=" + file_url(start_page),
                                   "--window-size=1180,860",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-sync",
                                   "--force-light-mode"};
  // The browser refuses to start as root unless told to run without its
  // sandbox, which needs an unprivileged user; as the agent's browser does.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  return args;
}

std::unique_ptr<AppWindow> AppWindow::open(const std::string& launch_url, const std::filesystem::path& profile_dir) {
  const std::filesystem::path executable = runtime::find_browser_executable();
  const std::filesystem::path page = write_launch_page(profile_dir, launch_url);
  platform::ProcessOptions options;
  options.argv = command_line(executable, page, profile_dir);
  std::unique_ptr<platform::ChildProcess> process;
  try {
    process = std::make_unique<platform::ChildProcess>(options);
  } catch (...) {
    remove_launch_page(profile_dir, launch_url);
    throw;
  }
  // Its profile holds the session (and the launch page until it is used).
  secrets::protect_process(process->pid());
  secrets::protect_path(profile_dir, secrets::Protection::BrowserProfile);
  return std::unique_ptr<AppWindow>(new AppWindow(std::move(process), page));
}

AppWindow::AppWindow(std::unique_ptr<platform::ChildProcess> process, std::filesystem::path launch_page)
    : process_(std::move(process)), launch_page_(std::move(launch_page)) {}

AppWindow::~AppWindow() {
  close();
  std::error_code ignored;
  std::filesystem::remove(launch_page_, ignored);
}

bool AppWindow::closed() {
  if (closed_) return true;
  if (const auto status = process_->wait(std::chrono::milliseconds(0))) {
    closed_ = true;
    exit_code_ = status->exit_code;
    signal_ = status->signal;
  }
  return closed_;
}

bool AppWindow::failed() const { return signal_.has_value() || exit_code_.value_or(0) != 0; }

std::string AppWindow::ending() const {
  if (signal_) return fmt::format("signal {}", *signal_);
  return fmt::format("exit code {}", exit_code_.value_or(0));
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
