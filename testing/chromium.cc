#include "testing/chromium.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace norva::testing {

namespace {

bool is_executable(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::pair<std::uint16_t, std::string>> read_active_port(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string port_line, path_line;
  if (!std::getline(in, port_line) || !std::getline(in, path_line) || path_line.empty()) return std::nullopt;
  try {
    const int port = std::stoi(port_line);
    if (port <= 0 || port > 65535) return std::nullopt;
    return std::make_pair(static_cast<std::uint16_t>(port), path_line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::filesystem::path> chromium_binary() {
  const char* configured = std::getenv("NORVA_TEST_CHROMIUM");
  const std::filesystem::path path =
      configured != nullptr && *configured != '\0' ? std::filesystem::path(configured) : "/usr/bin/chromium";
  if (!is_executable(path)) return std::nullopt;
  return path;
}

std::optional<std::string> chromium_missing() {
  if (chromium_binary()) return std::nullopt;
  return "Chromium not found (install Debian's chromium or set NORVA_TEST_CHROMIUM)";
}

ChromiumBrowser::ChromiumBrowser(ChromiumOptions options) {
  const auto binary = chromium_binary();
  if (!binary) throw std::runtime_error(*chromium_missing());
  user_data_dir_ = dir_.path() / "profile";
  log_path_ = dir_.path() / "chromium.log";
  std::filesystem::create_directories(user_data_dir_);

  std::vector<std::string> args = {
      binary->string(),
      "--headless",
      "--remote-debugging-port=0",
      "--user-data-dir=" + user_data_dir_.string(),
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-dev-shm-usage",
      "--mute-audio",
      "--host-resolver-rules=MAP * 127.0.0.1",
      "--ignore-certificate-errors",
      kNoBrowserUiPagesArg,
  };
  for (auto& extra : options.extra_args) args.push_back(extra);
  args.push_back("about:blank");

  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const int log_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) throw std::runtime_error("cannot create the Chromium log file");
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log_fd);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    ::setpgid(0, 0);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(log_fd);
  ::setpgid(pid, pid);  // also in the parent, so kill(-pid) works whoever runs first
  pid_ = pid;

  const auto marker = user_data_dir_ / "DevToolsActivePort";
  const auto deadline = std::chrono::steady_clock::now() + options.startup_timeout;
  for (;;) {
    if (auto found = read_active_port(marker)) {
      port_ = found->first;
      ws_url_ = fmt::format("ws://127.0.0.1:{}{}", found->first, found->second);
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      throw std::runtime_error("Chromium exited during start-up: " + log_tail());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill();
      throw std::runtime_error("Chromium did not write DevToolsActivePort in time: " + log_tail());
    }
    // Chromium announces its port only through the file; a short poll is the event here.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ChromiumBrowser::~ChromiumBrowser() { kill(); }

void ChromiumBrowser::kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

std::string ChromiumBrowser::log_tail() const {
  std::ifstream in(log_path_);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

}  // namespace norva::testing
