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

// The application window: the user's Chromium-family browser in app mode on
// a profile of its own (separate from the agent's browser profile).
class AppWindow {
 public:
  // The browser's command line for the window.
  static std::vector<std::string> command_line(const std::filesystem::path& executable, const std::string& url,
                                               const std::filesystem::path& profile_dir);
  // Starts the window. Throws Error when no browser is found or it can't start.
  static std::unique_ptr<AppWindow> open(const std::string& url, const std::filesystem::path& profile_dir);
  ~AppWindow();

  // True once the window's browser process has ended (the user closed it).
  bool closed();
  // Closes the window (ends its browser process).
  void close();

 private:
  explicit AppWindow(std::unique_ptr<platform::ChildProcess> process);
  std::unique_ptr<platform::ChildProcess> process_;
  bool closed_ = false;
};

// Whether a window can be shown: a display is set.
bool display_available();

}  // namespace norva::shell
