#include "runtime/browser_sources.h"

#include <fmt/format.h>

#include "cdp/browser_status.h"
#include "cdp/endpoint.h"
#include "runtime/browser_launcher.h"
#include "util/error.h"
#include "util/log.h"
#include "util/secrets.h"

namespace norva::runtime {
namespace {

namespace stdfs = std::filesystem;
constexpr const char* kSourcesLogTarget = "norva_core::runtime::sources";
constexpr std::chrono::seconds kSetupCommandDeadline{10};

// Opens the socket and reads what the status shows about the browser.
ResolvedBrowser open_browser(const std::string& ws_url, cdp::ConnectedInfo info, const BrowserSourceSettings& settings,
                             std::stop_token stop) {
  cdp::RawCdpClient client = cdp::RawCdpClient::connect(ws_url, Deadline::in(settings.socket_connect_timeout), stop);
  try {
    const auto version = client.call_with_timeout("Browser.getVersion", nlohmann::json::object(), std::nullopt,
                                                  kSetupCommandDeadline, stop);
    info.browser_version = version.value("product", std::string());
    const auto targets = client.call_with_timeout("Target.getTargets", nlohmann::json::object(), std::nullopt,
                                                  kSetupCommandDeadline, stop);
    info.targets = cdp::parse_target_infos(targets);
  } catch (...) {
    client.close();
    throw;
  }
  info.endpoint = ws_url;
  return ResolvedBrowser{std::move(client), std::move(info), std::nullopt, std::nullopt, std::nullopt};
}

std::optional<ResolvedBrowser> try_existing(const BrowserSourceSettings& settings, std::stop_token stop) {
  const auto endpoint = cdp::find_debugging_endpoint({}, stop);
  if (!endpoint) return std::nullopt;
  cdp::ConnectedInfo info;
  info.source = endpoint->source;
  constexpr std::string_view kActivePort = "active_port:";
  if (endpoint->source.starts_with(kActivePort)) {
    info.user_data_dir = stdfs::path(endpoint->source.substr(kActivePort.size())).parent_path().string();
  }
  return open_browser(endpoint->ws_url, std::move(info), settings, stop);
}

ResolvedBrowser connect_managed(const ChromeConnectOptions& options, const BrowserSourceSettings& settings,
                                std::stop_token stop) {
  const stdfs::path profile = options.managed_dir();
  cdp::ConnectedInfo info;
  info.managed = true;
  info.user_data_dir = profile.string();
  const auto log = log::logger(kSourcesLogTarget);

  // A managed browser launched earlier (possibly by an earlier run of the
  // application) is still up: attach to it instead of fighting over the profile.
  if (auto running = read_active_port(profile)) {
    try {
      info.source = "managed:" + running->file.string();
      return open_browser(running->ws_url(), info, settings, stop);
    } catch (const Error& e) {
      log->info("managed browser announcement is stale; launching profile_dir={} error={}", profile.string(),
                e.what());
    }
  }
  LaunchOptions launch;
  launch.executable = find_browser_executable();
  launch.user_data_dir = profile;
  launch.extra_args = settings.extra_launch_args;
  launch.deadline = Deadline::in(settings.launch_timeout);
  const LaunchedBrowser launched = launch_browser(launch, stop);
  info.source = "managed:" + launched.endpoint.file.string();
  ResolvedBrowser browser = open_browser(launched.endpoint.ws_url(), info, settings, stop);
  browser.launched_pid = launched.pid;
  return browser;
}

ResolvedBrowser connect_remote(const BrowserSourceSettings& settings, std::stop_token stop) {
  const std::string base_url = remote_browser_base_url();
  const RemoteBrowserClient cloud(base_url, settings.cloud_token);
  RemoteBrowserLease lease = cloud.lease(stop);
  cdp::ConnectedInfo info;
  info.source = "remote";
  info.remote = true;
  info.remote_timeout_seconds = lease.timeout_seconds;
  info.remote_remaining_seconds = lease.remaining_seconds();
  try {
    ResolvedBrowser browser = open_browser(lease.ws_url, info, settings, stop);
    browser.info.remote_remaining_seconds = lease.remaining_seconds();
    browser.lease = std::move(lease);
    browser.cloud_base_url = base_url;
    return browser;
  } catch (Error& e) {
    // Nobody will use this session: give it back now rather than let it run out.
    log_release_outcome(cloud.release(lease.session_id), lease.session_id);
    e.add_context("remote browser connect failed");
    throw;
  } catch (const Cancelled&) {
    // Stopped: nobody will use it either.
    log_release_outcome(cloud.release(lease.session_id), lease.session_id);
    throw;
  }
}

}  // namespace

ChromeConnectOptions ChromeConnectOptions::from_config() {
  const NorvaConfig config = NorvaConfig::load();
  ChromeConnectOptions options;
  options.profile = config.chrome_profile.value_or(ChromeProfile::kExisting);
  if ((options.profile == ChromeProfile::kManaged || options.profile == ChromeProfile::kAuto) &&
      config.chrome_profile_dir) {
    options.profile_dir = expand_tilde(*config.chrome_profile_dir);
  }
  return options;
}

void install_browser_profile_protection() {
  secrets::add_path_source("runtime.browser_profiles", [] {
    std::vector<secrets::ProtectedPath> paths{{managed_profile_dir(), secrets::Protection::BrowserProfile}};
    try {
      paths.push_back({ChromeConnectOptions::from_config().managed_dir(), secrets::Protection::BrowserProfile});
    } catch (const std::exception&) {
      // An unreadable configuration names no other folder.
    }
    return paths;
  });
}

stdfs::path ChromeConnectOptions::managed_dir() const { return profile_dir.value_or(managed_profile_dir()); }

ResolvedBrowser connect_browser_source(const ChromeConnectOptions& options, const BrowserSourceSettings& settings,
                                       std::stop_token stop) {
  switch (options.profile) {
    case ChromeProfile::kExisting: {
      auto browser = try_existing(settings, stop);
      if (!browser) {
        throw Error(
            "no browser with remote debugging found; enable it at chrome://inspect/#remote-debugging or choose the "
            "isolated profile");
      }
      return std::move(*browser);
    }
    case ChromeProfile::kManaged:
      return connect_managed(options, settings, stop);
    case ChromeProfile::kAuto: {
      try {
        if (auto browser = try_existing(settings, stop)) return std::move(*browser);
      } catch (const Error& e) {
        log::logger(kSourcesLogTarget)->info("no usable existing browser; using the managed one error={}", e.what());
      }
      return connect_managed(options, settings, stop);
    }
    case ChromeProfile::kRemote:
      return connect_remote(settings, stop);
  }
  throw Error("unknown browser source");
}

}  // namespace norva::runtime
