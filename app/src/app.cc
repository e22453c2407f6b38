#include "app.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/llm/credential_secrets.h"
#include "agent/runs/run_dir.h"
#include "agent/sandbox/shell_sandbox.h"
#include "agent/sandbox/after_calls.h"
#include "agent/sandbox/sandbox_area.h"
#include "agent/sandbox/sandbox_bounds.h"
#include "agent/sandbox/shell_sandbox.h"
#include "agent/sandbox/visible_set.h"
#include "agent/sandbox/write_bound.h"
#include "cloud/services.h"
#include "cloud/store.h"
#include "commands/dispatcher.h"
#include "commands/watchers.h"
#include "feishu/connect_flow.h"
#include "media/background/background.h"
#include "shell/app_context.h"
#include "shell/asset_scope.h"
#include "shell/http_server.h"
#include "shell/instance.h"
#include "shell/window.h"
#include "tasks/task_snapshot.h"
#include "telemetry/records.h"
#include "platform/home.h"
#include "platform/process_hardening.h"
#include "runtime/browser_sources.h"
#include "sites/dy/tools/dy_tools.h"
#include "sites/instagram/tools/instagram_site.h"
#include "sites/linkedin/tools/linkedin_tools.h"
#include "sites/preview_video.h"
#include "sites/site_definitions.h"
#include "sites/site_skill.h"
#include "sites/tiktok/tools/site.h"
#include "sites/xhs/tools/xhs_tools.h"
#include "sites/x/tools/x_tools.h"
#include "util/config.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/work_threads.h"
#include "voice_input/voice_commands.h"

namespace norva::app {

namespace {

auto logger() { return log::logger("norva_app::startup"); }

// Every handler of the front end: the commands' own, then the connectors'
// (dictation, Feishu), which stand on the commands and so are bound here.
commands::CommandTable application_commands() {
  commands::CommandTable table = commands::CommandTable::application();
  voice_input::register_voice_input_commands(table);
  feishu::register_feishu_commands(table);
  return table;
}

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

// Becomes the one norva of the data folder, or hands over to the running one
// and ends this process: the running one opens its window, or gives a fresh
// launch address to print. Nothing of the task list has been read yet, so a
// second start never touches the first one's tasks.json.
std::optional<shell::InstanceLock> claim_data_folder(const std::filesystem::path& data_dir, bool want_window) {
  shell::InstanceClaim claim;
  try {
    claim = shell::claim_instance(data_dir, want_window);
  } catch (const std::exception& e) {
    std::fputs(fmt::format("norva: {}\n", e.what()).c_str(), stderr);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  if (claim.lock) return std::move(claim.lock);
  if (claim.handover->window_opened) {
    std::fputs("norva: already running; its window was opened\n", stdout);
  } else {
    std::fputs(fmt::format("norva: already running; open {}\n", claim.handover->launch_url).c_str(), stdout);
  }
  std::fflush(nullptr);
  std::_Exit(0);
}

[[noreturn]] void relaunch_self(char** argv) {
  // The new image must not inherit the blocked signals.
  const sigset_t signals = exit_signals();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  std::fflush(nullptr);
  // The new process scrubs the key variables again; it inherits no
  // connection of this one.
  platform::restore_secret_environment();
  platform::mark_descriptors_close_on_exec(3);
  ::execv("/proc/self/exe", argv);
  std::fprintf(stderr, "norva: relaunch failed: %s\n", std::strerror(errno));
  std::_Exit(1);
}

}  // namespace

void setup_app(const shell::AppHandle& app) {
  const std::filesystem::path runs_dir = agent::runs_root_dir();
  // What earlier versions' cap on the shell's writes left beside the runs,
  // the sandbox's copies and control groups of a norva that is gone.
  agent::sweep_earlier_write_areas(runs_dir);
  agent::sweep_sandbox_area();
  agent::sweep_sandbox_groups();
  // The tools' view made now, off the first call's path: a tool prefix of
  // many folders is searched whole once.
  if (agent::shell_sandbox_mode() == agent::ShellSandboxMode::On) {
    agent::after_the_answer([](std::stop_token) { agent::tool_visible_set({}); });
  }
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
  // The background downloads end (and settle their notes) while the browser
  // they may read through is still there.
  background_work_threads().stop_and_join();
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
  // The runtime paces, throttles and tells sites apart by what the site
  // table binds: each site's speed class, throttled tools and hosts.
  sites::bind_runtime_site_profiles();
  // Pacing finds a page's site by the installed site packages' host
  // patterns, so a local package's hosts are paced as that package.
  sites::install_site_skill_platform_lookup();
  // The Xiaohongshu tool sets and the publishing commands of the command
  // catalogue.
  sites::xhs::bind_xhs_site();
  // The X tool set and, for tasks that take X, its login wait.
  sites::x::bind_x_site();
  // Douyin's login wait, for tasks that take Douyin.
  sites::dy::bind_dy_site();
  // The site modules bind their tools into the site table before any task
  // runs or any site command line is read.
  sites::instagram::bind_instagram_site();
  sites::tiktok::bind_tiktok_site();
  sites::linkedin::bind_linkedin_site();
}

void run_app(int argc, char** argv) {
  // Before any thread starts: the key variables leave the environment (and
  // /proc/<pid>/environ), and no process of the same user can read this
  // one's memory.
  platform::scrub_secret_environment();
  if (!platform::make_process_undumpable()) std::fputs("norva: could not make the process non-dumpable\n", stderr);
  // What the agent's tools must never be given, or read.
  llm::install_credential_secrets();
  cloud::install_cloud_secrets();
  runtime::install_browser_profile_protection();
  // Exit signals are taken by the main loop only: block them before any
  // thread starts, so every thread inherits the mask.
  const sigset_t signals = exit_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  log::init();
  // Whether the agent's shell commands run confined is fixed here, from
  // norva's own environment (warned about when they don't).
  agent::configure_shell_sandbox();
  // Tasks, records, keys and the browser profiles under the norva home are
  // the user's alone; homes made by earlier versions were readable by all.
  fs::make_private_tree(norva_home());
  if (const auto home = platform::home_dir(); home && *home / ".norva" != norva_home()) {
    std::error_code ec;
    if (std::filesystem::is_directory(*home / ".norva", ec)) fs::make_private_tree(*home / ".norva");
  }

  const bool no_window = has_flag(argc, argv, "--no-window");
  const std::filesystem::path data_dir = tasks::app_data_dir();
  // Held for the life of the process (released by its end, also a crash).
  const auto instance_lock = claim_data_folder(data_dir, !no_window);
  // The port and session key of the last run: the same origin keeps the
  // window's web storage, the same key keeps an open page working.
  const auto previous = shell::read_instance_record(data_dir);

  install_process_services();
  runtime::RuntimeSettings runtime_settings;
  runtime_settings.sources.cloud_token = cloud::browser_cloud_token;
  // The site command lines of this data folder count against the same limit.
  runtime_settings.run_slot_folder = tasks::browser_run_slot_folder();
  auto runtime = runtime::NorvaRuntime::create(std::move(runtime_settings));
  const auto telemetry =
      telemetry::telemetry_enabled() ? telemetry::DesktopTelemetry::open(tasks::app_data_dir())
                                     : telemetry::DesktopTelemetry::disabled();
  // Tasks left queued or running by an earlier process are repaired here,
  // before anything can see the registry.
  auto registry = tasks::AgentTaskRegistry::load();
  // Their runs died with the earlier process; their tabs go as soon as a
  // browser answers, and stay on record until then.
  runtime->close_stale_run_pages(registry.stale_target_ids(),
                                 [](const std::string& target_id) { tasks::forget_left_open_run_tab(target_id); });
  shell::AppHandle app(shell::AppState{runtime, registry, shell::GoogleAuthState::empty(),
                                       shell::FeishuState::idle(), telemetry});
  auto dispatcher = std::make_shared<const commands::Dispatcher>(app, application_commands());

  const shell::ApplicationContext context = shell::build_context_on_own_thread(
      [] { return shell::generated_context(shell::embedded_front_end()); });

  shell::ShellServer server(app, commands::command_endpoint(dispatcher), context,
                            previous ? previous->session_key : std::string());
  const std::filesystem::path window_profile = data_dir / "window-profile";
  shell::remove_stale_launch_pages(window_profile);
  server.set_launch_used([window_profile](const std::string& url) { shell::remove_launch_page(window_profile, url); });
  try {
    server.start(previous ? previous->port : 0);
  } catch (const std::exception& e) {
    std::fputs(fmt::format("error while building norva: {}\n", e.what()).c_str(), stderr);
    std::exit(101);
  }
  // Windows opened for later starts: they don't end the application.
  std::mutex windows_mutex;
  std::vector<std::unique_ptr<shell::AppWindow>> later_windows;  // guarded by windows_mutex
  server.set_handover([&](const std::string& url) {
    if (!shell::display_available()) return false;
    auto opened = shell::AppWindow::open(url, window_profile);
    std::lock_guard lock(windows_mutex);
    later_windows.push_back(std::move(opened));
    return true;
  });
  try {
    shell::write_instance_record(data_dir, {static_cast<int>(::getpid()), server.port(), server.session_key()});
  } catch (const std::exception& e) {
    logger()->warn("instance record not written error={}", e.what());
  }
  try {
    app.asset_scope().allow_directory(
        platform::home_dir().value_or(std::filesystem::path(".")) / ".norva" / "runs");
  } catch (const std::exception& e) {
    logger()->warn("default runs dir not in asset scope error={}", e.what());
  }
  setup_app(app);

  // The window opened at start: its end ends the application.
  std::unique_ptr<shell::AppWindow> window;
  const std::string launch_url = server.new_launch_url();
  if (!no_window && shell::display_available()) {
    try {
      window = shell::AppWindow::open(launch_url, window_profile);
    } catch (const std::exception& e) {
      std::fputs(fmt::format("norva: cannot open the window: {}\n", e.what()).c_str(), stderr);
    }
  }
  if (!window) {
    std::fputs(fmt::format("norva: open {}\n", launch_url).c_str(), stdout);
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
    if (window && window->closed()) {
      if (!window->failed()) {
        g_request = Request::Exit;
      } else {
        // A window that could not start (or crashed) is no reason to stop:
        // tasks go on, and the address opens the window in any browser.
        std::fputs(fmt::format("norva: the window's browser ended ({}); open {}\n", window->ending(),
                               server.new_launch_url())
                       .c_str(),
                   stdout);
        std::fflush(stdout);
        window.reset();
      }
    }
    std::lock_guard lock(windows_mutex);
    std::erase_if(later_windows, [](const auto& later) { return later->closed(); });
  }

  handle_run_event(app, RunEvent::ExitRequested);
  if (window) window->close();
  server.stop();
  {
    std::lock_guard lock(windows_mutex);
    later_windows.clear();  // each closes its window
  }
  if (g_request.load() == Request::Relaunch) relaunch_self(argv);
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace norva::app
