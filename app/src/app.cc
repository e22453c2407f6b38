#include "app.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agent/run_dir.h"
#include "cloud/services.h"
#include "commands/dispatcher.h"
#include "commands/watchers.h"
#include "media/background/background.h"
#include "shell/app_context.h"
#include "shell/asset_scope.h"
#include "shell/http_server.h"
#include "shell/window.h"
#include "tasks/task_snapshot.h"
#include "telemetry/records.h"
#include "platform/home.h"
#include "sites/preview_video.h"
#include "sites/site_skill.h"
#include "util/log.h"

namespace norva::app {

namespace {

auto logger() { return log::logger("norva_app::startup"); }

// What ends the main loop.
enum class Request { None, Exit, Relaunch };
std::atomic<Request> g_request{Request::None};

sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

bool has_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == flag) return true;
  }
  return false;
}

[[noreturn]] void relaunch_self(char** argv) {
  // The new image must not inherit the blocked signals.
  const sigset_t signals = exit_signals();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  std::fflush(nullptr);
  ::execv("/proc/self/exe", argv);
  std::fprintf(stderr, "norva: relaunch failed: %s\n", std::strerror(errno));
  std::_Exit(1);
}

}  // namespace

void setup_app(const shell::AppHandle& app) {
  const std::filesystem::path runs_dir = agent::runs_root_dir();
  try {
    app.asset_scope().allow_directory(runs_dir);
  } catch (const std::exception& e) {
    std::fputs(fmt::format("failed to allow runs dir {} in asset scope: {}\n", runs_dir.string(), e.what()).c_str(),
               stderr);
  }
  commands::spawn_browser_status_watcher(app);
  commands::spawn_notes_watcher(app);
}

void handle_run_event(const shell::AppHandle& app, RunEvent event) {
  if (event != RunEvent::ExitRequested) return;
  try {
    app.runtime()->disconnect();
  } catch (const std::exception& e) {
    logger()->warn("disconnect at exit failed error={}", e.what());
  }
}

void install_process_services() {
  // The hosted model and the hosted browser lease reach the cloud service
  // through these sources; with no service configured they fail with a clear
  // error instead of calling anywhere.
  cloud::install_cloud_services();
  // Background preview videos and the media layer's downloads share the one
  // process-wide download permit.
  sites::set_download_permit_source([](std::stop_token stop) {
    auto permit = media::BACKGROUND_DOWNLOAD_GATE().acquire(Deadline::never(), std::move(stop));
    if (!permit) return sites::DownloadPermit{sites::PermitStatus::Stopped, nullptr};
    return sites::DownloadPermit{sites::PermitStatus::Taken,
                                 std::make_shared<media::BackgroundDownloadPermit>(std::move(*permit))};
  });
  // Pacing finds a page's site by the installed site packages' host
  // patterns, so a local package's hosts are paced as that package.
  sites::install_site_skill_platform_lookup();
}

void run_app(int argc, char** argv) {
  // Exit signals are taken by the main loop only: block them before any
  // thread starts, so every thread inherits the mask.
  const sigset_t signals = exit_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  log::init();

  install_process_services();
  runtime::RuntimeSettings runtime_settings;
  runtime_settings.sources.cloud_token = cloud::browser_cloud_token;
  auto runtime = runtime::NorvaRuntime::create(std::move(runtime_settings));
  const auto telemetry =
      telemetry::telemetry_enabled() ? telemetry::DesktopTelemetry::open(tasks::app_data_dir())
                                     : telemetry::DesktopTelemetry::disabled();
  // Tasks left queued or running by an earlier process are repaired here,
  // before anything can see the registry.
  auto registry = tasks::AgentTaskRegistry::load();
  shell::AppHandle app(shell::AppState{runtime, registry, commands::GoogleAuthState::empty(),
                                       commands::FeishuState::idle(), telemetry});
  auto dispatcher = std::make_shared<const commands::Dispatcher>(app, commands::CommandTable::application());

  const shell::ApplicationContext context = shell::build_context_on_own_thread(
      [] { return shell::generated_context(shell::embedded_front_end()); });

  shell::ShellServer server(app, dispatcher, context);
  try {
    server.start();
  } catch (const std::exception& e) {
    std::fputs(fmt::format("error while building norva: {}\n", e.what()).c_str(), stderr);
    std::exit(101);
  }
  try {
    app.asset_scope().allow_directory(
        platform::home_dir().value_or(std::filesystem::path(".")) / ".norva" / "runs");
  } catch (const std::exception& e) {
    logger()->warn("default runs dir not in asset scope error={}", e.what());
  }
  setup_app(app);

  std::unique_ptr<shell::AppWindow> window;
  if (!has_flag(argc, argv, "--no-window") && shell::display_available()) {
    try {
      window = shell::AppWindow::open(server.launch_url(), tasks::app_data_dir() / "window-profile");
    } catch (const std::exception& e) {
      std::fputs(fmt::format("norva: cannot open the window: {}\n", e.what()).c_str(), stderr);
    }
  }
  if (!window) {
    std::fputs(fmt::format("norva: open {}\n", server.launch_url()).c_str(), stdout);
    std::fflush(stdout);
  }
  app.set_controls(shell::AppControls{
      .focus_main = [] {},
      .relaunch = [] { g_request = Request::Relaunch; },
      .exit = [] { g_request = Request::Exit; },
  });

  // The event loop: wait for an exit signal, the window's end or a request.
  while (g_request.load() == Request::None) {
    timespec wait{0, 200'000'000};
    const int sig = ::sigtimedwait(&signals, nullptr, &wait);
    if (sig > 0) {
      g_request = Request::Exit;
      break;
    }
    if (window && window->closed()) g_request = Request::Exit;
  }

  handle_run_event(app, RunEvent::ExitRequested);
  if (window) window->close();
  server.stop();
  if (g_request.load() == Request::Relaunch) relaunch_self(argv);
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace norva::app
