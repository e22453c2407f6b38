#include "sites/browser_script/site_authority.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "cdp/page_scripts.h"
#include "sites/browser_script/page_checks.h"
#include "util/error.h"
#include "util/held_since.h"
#include "util/sync.h"

namespace norva::sites::browser_script {
namespace {

constexpr auto kMonitorPeriod = std::chrono::milliseconds(20);
// How far a run's commands may outlast its deadline before the transport itself
// would end them; the run's stop token always ends them first.
constexpr auto kCommandSlack = std::chrono::seconds(5);
// How long the tab may stay between renderer processes before the monitor
// gives up on it.
constexpr auto kTransientDetachGrace = std::chrono::seconds(10);

bool is_transient_detach(const Error& e) {
  return std::string_view(e.what()).find("Not attached to an active page") != std::string_view::npos;
}

}  // namespace

std::chrono::milliseconds command_deadline_after(const Deadline& deadline) {
  if (deadline.is_never()) return cdp::default_command_deadline();
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remaining()) + kCommandSlack;
}

nlohmann::json check_page_on_site(const BridgeSiteContext& context, bool allow_blank) {
  context.page->debug_snapshot(context.stop);
  nlohmann::json info = context.page->evaluate_with_timeout(cdp::scripts::page_info(),
                                                            command_deadline_after(context.deadline), context.stop);
  const auto it = info.is_object() ? info.find("url") : info.end();
  const bool has_url = it != info.end() && it->is_string();
  const std::string url = has_url ? it->get<std::string>() : std::string("unknown");
  if (has_url && site_url_allowed(context.site, url)) return info;
  if (has_url && allow_blank && url == "about:blank") return info;
  throw Error(fmt::format("browser_script refused page outside the configured {} site: {}", context.site, url));
}

void restore_tab_after_offsite_navigation(const std::string& site, const std::string& starting_url,
                                          const cdp::PageClient& client, BlockedUrlSlot& slot,
                                          std::stop_token stop) {
  const std::string url = cdp::PageSession::current_url(client, stop);
  if (site_url_allowed(site, url)) return;
  if (!slot.url) slot.url = url;
  try {
    cdp::PageSession::stop_loading(client, stop);
  } catch (const std::exception&) {
    // The restoring navigation below replaces whatever is loading anyway.
  }
  try {
    cdp::PageSession::navigate_via(client, starting_url, stop);
  } catch (Error& e) {
    e.add_context("failed to restore the browser tab after blocked off-site navigation");
    throw;
  }
}

struct SiteAuthorityMonitor::Shared {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool stop_signalled = false;  // guarded by mutex
  bool finished = false;        // guarded by mutex
  bool failed = false;          // guarded by mutex
  Outcome outcome;              // guarded by mutex; valid once finished
};

SiteAuthorityMonitor::SiteAuthorityMonitor(std::string site, std::string starting_url, cdp::PageClient client,
                                           std::function<void()> on_failure, std::stop_token stop)
    : shared_(std::make_shared<Shared>()) {
  thread_ = std::jthread([shared = shared_, site = std::move(site), starting_url = std::move(starting_url),
                          client = std::move(client), on_failure = std::move(on_failure), stop](std::stop_token) {
    Outcome outcome;
    BlockedUrlSlot slot;
    bool failed = false;
    try {
      auto next = std::chrono::steady_clock::now();
      // Since when the tab has been between renderer processes.
      HeldSince transient_detach;
      for (;;) {
        bool signalled;
        {
          std::unique_lock lock(shared->mutex);
          if (transient_detach.holding() && shared->stop_signalled) {
            lock.unlock();
            sleep_until(Deadline::at(next), stop);
            lock.lock();
          } else {
            wait_until(shared->cv, lock, Deadline::at(next), stop, [&] { return shared->stop_signalled; });
          }
          signalled = shared->stop_signalled;
        }
        if (stop.stop_requested() && !signalled) throw Cancelled("site authority monitor cancelled");
        try {
          restore_tab_after_offsite_navigation(site, starting_url, client, slot, stop);
          transient_detach.reset();
        } catch (const Error& e) {
          // While a navigation moves the tab to another renderer process the
          // protocol briefly answers "Not attached to an active page"; that is
          // the moment an off-site navigation must be caught, not a failure.
          if (!is_transient_detach(e)) throw;
          const auto now = std::chrono::steady_clock::now();
          if (transient_detach.hold(now) > kTransientDetachGrace) throw;
          if (signalled) {
            next = now + kMonitorPeriod;
            continue;
          }
        }
        if (signalled) break;
        // A slow check delays the next one instead of making it up in a burst.
        next = std::max(next + kMonitorPeriod, std::chrono::steady_clock::now());
      }
      outcome.blocked_url = slot.url;
    } catch (const std::exception& e) {
      outcome.error = e.what();
      failed = true;
    } catch (const Cancelled& e) {
      // The monitor's thread reports every ending to stop(), a stopped one too.
      outcome.error = e.what();
      failed = true;
    }
    {
      std::lock_guard lock(shared->mutex);
      shared->outcome = std::move(outcome);
      shared->failed = failed;
      shared->finished = true;
    }
    shared->cv.notify_all();
    if (failed && on_failure) on_failure();
  });
}

SiteAuthorityMonitor::~SiteAuthorityMonitor() { signal_stop(); }

void SiteAuthorityMonitor::signal_stop() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop_signalled = true;
  }
  shared_->cv.notify_all();
}

SiteAuthorityMonitor::Outcome SiteAuthorityMonitor::stop() {
  signal_stop();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(shared_->mutex);
  if (!shared_->finished) {
    Outcome died;
    died.died = true;
    died.died_cause = "the monitor thread ended without an outcome";
    return died;
  }
  return shared_->outcome;
}

bool SiteAuthorityMonitor::failed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->failed;
}

}  // namespace norva::sites::browser_script
