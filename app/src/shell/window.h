#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norva::platform {
class ChildProcess;
}

namespace norva::shell {

// The window's first page: a file in its profile folder, readable by the
// user alone, that forwards to the launch address. A command line can be read
// by every local user, so the one-use launch token never goes on one; the
// file goes once the token is spent (remove_launch_page) or the window closes.
std::filesystem::path write_launch_page(const std::filesystem::path& profile_dir, const std::string& launch_url);
// Removes the launch page of that address, if there is one. Never fails.
void remove_launch_page(const std::filesystem::path& profile_dir, const std::string& launch_url);
// Removes every launch page a window of an earlier run left (their tokens
// died with that run). Never fails.
void remove_stale_launch_pages(const std::filesystem::path& profile_dir);

// The application window: the user's Chromium-family browser in app mode on
// a profile of its own (separate from the agent's browser profile).
class AppWindow {
 public:
  // The browser's command line for the window, which opens `start_page`.
  static std::vector<std::string> command_line(const std::filesystem::path& executable,
                                               const std::filesystem::path& start_page,
                                               const std::filesystem::path& profile_dir);
  // Starts the window on the launch address, through its launch page. Throws
  // Error when no browser is found or it can't start.
  static std::unique_ptr<AppWindow> open(const std::string& launch_url, const std::filesystem::path& profile_dir);
  ~AppWindow();

  // True once the window's browser process has ended (the user closed it,
  // or it failed).
  bool closed();
  // Once closed: whether its browser ended with a failure (a non-zero exit
  // or a signal) rather than the user closing the window.
  bool failed() const;
  // Once closed: how its browser ended, as "exit code N" or "signal N".
  std::string ending() const;
  // Closes the window (ends its browser process).
  void close();

 private:
  AppWindow(std::unique_ptr<platform::ChildProcess> process, std::filesystem::path launch_page);
  std::unique_ptr<platform::ChildProcess> process_;
  std::filesystem::path launch_page_;
  bool closed_ = false;
  std::optional<int> exit_code_;
  std::optional<int> signal_;
};

// Whether a window can be shown: a display is set.
bool display_available();

}  // namespace norva::shell
