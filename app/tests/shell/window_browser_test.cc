#include "shell/window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "commands/dispatcher.h"
#include "shell/app_context.h"
#include "shell/embedded_files.h"
#include "shell/event_hub.h"
#include "shell/http_server.h"
#include "testing/chromium.h"
#include "testing/test_env.h"
#include "util/fs.h"

namespace norva::shell {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The command lines of the running processes whose command line names `part`.
std::vector<std::string> command_lines_naming(const std::string& part) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
    // A process can end between the listing and the read, which then fails
    // with ESRCH (a stream would throw): it names nothing any more.
    const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string line;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) line.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// The window as norva opens it, in a headless Chromium (the configured
// browser is a wrapper that adds the headless flags), on this process's own
// loopback server.
class AppWindowBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NORVA_REQUIRE_CHROMIUM();
    const stdfs::path wrapper = dir_.path() / "window-browser";
    fs::write_file_atomic(wrapper,
                          "#!/bin/sh\nexec " + testing::chromium_binary()->string() +
                              " --headless=new --no-sandbox --disable-gpu --disable-dev-shm-usage " +
                              testing::kNoBrowserUiPagesArg + " \"$@\"\n");
    stdfs::permissions(wrapper, stdfs::perms::owner_all);
    browser_env_.emplace("NORVA_CHROME_EXECUTABLE", wrapper.string());
    server_ = std::make_unique<ShellServer>(app_, commands::command_endpoint(dispatcher_), context_);
    server_->set_launch_used([profile = profile_](const std::string& url) { remove_launch_page(profile, url); });
    server_->start();
  }
  void TearDown() override { server_.reset(); }

  testing::TempDir dir_;
  const stdfs::path profile_ = dir_.path() / "window-profile";
  std::optional<testing::ScopedEnv> browser_env_;
  AppHandle app_{AppState{runtime::NorvaRuntime::create(), tasks::AgentTaskRegistry::from_tasks({}),
                          shell::GoogleAuthState::empty(), shell::FeishuState::idle(),
                          telemetry::DesktopTelemetry::disabled()}};
  std::shared_ptr<const commands::Dispatcher> dispatcher_ =
      std::make_shared<const commands::Dispatcher>(app_, commands::CommandTable::application());
  ApplicationContext context_ = build_context_on_own_thread([] { return generated_context(embedded_front_end()); });
  std::unique_ptr<ShellServer> server_;
};

// The one-use token is on no command line: the window opens a private page
// of its profile that forwards to the launch address, and that page is gone
// once the window has spent the token and drawn the front end.
TEST_F(AppWindowBrowserTest, TheLaunchTokenStaysOffTheCommandLineAndItsPageGoesOnceUsed) {
  const std::string url = server_->new_launch_url();
  const std::string token = url.substr(url.find("?k=") + 3);
  ASSERT_EQ(token.size(), 64u);

  const stdfs::path page = write_launch_page(profile_, url);
  struct stat info {};
  ASSERT_EQ(::stat(page.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const std::string& arg : AppWindow::command_line("/usr/bin/chromium", page, profile_)) {
    EXPECT_EQ(arg.find(token), std::string::npos) << arg;
  }

  const auto window = AppWindow::open(url, profile_);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((stdfs::exists(page) || app_.events().subscriber_count() == 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(stdfs::exists(page));
  // The front end drew and opened its event stream: the session is open.
  EXPECT_GT(app_.events().subscriber_count(), 0u);
  const auto window_processes = command_lines_naming("--user-data-dir=" + profile_.string());
  EXPECT_FALSE(window_processes.empty());
  for (const std::string& line : window_processes) EXPECT_EQ(line.find(token), std::string::npos) << line;

  // Spent: the address works no more.
  httplib::Client client("127.0.0.1", server_->port());
  const auto again = client.Get(url.substr(url.find("/launch")).c_str(), httplib::Headers{{"Sec-Fetch-Site", "none"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
}

}  // namespace
}  // namespace norva::shell
