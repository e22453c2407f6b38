#include "sites/login_wait.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <variant>
#include <vector>

#include "util/stop.h"
#include "util/sync.h"
#include "util/text.h"
#include "util/unicode.h"

namespace norva::sites {

bool remote_login_interactive() {
  const char* raw = std::getenv("NORVA_REMOTE_LOGIN_MODE");
  if (!raw || !unicode::is_valid_utf8(raw)) return false;
  return text::equals_ignore_case(unicode::trim_white_space(raw), "interactive");
}

ChangeStatus login_wait_tick(ChangeReceiver& channel, Deadline deadline, std::stop_token stop) {
  return channel.changed(deadline, std::move(stop));
}

std::optional<LoginWaitRaceOutcome> poll_login_wait_race(RaceBranch<ChangeStatus>& tick, RaceBranch<bool>& timer) {
  const auto outcome = poll_race(tick, timer);
  if (!outcome) return std::nullopt;
  if (outcome->index() == 1) {
    return std::get<1>(*outcome) ? LoginWaitRaceOutcome::DeadlineReached : LoginWaitRaceOutcome::Stopped;
  }
  switch (std::get<0>(*outcome)) {
    case ChangeStatus::Changed:
      return LoginWaitRaceOutcome::Changed;
    case ChangeStatus::Closed:
      return LoginWaitRaceOutcome::Closed;
    case ChangeStatus::TimedOut:
    case ChangeStatus::Stopped:
      break;
  }
  return LoginWaitRaceOutcome::Stopped;
}

LoginWaitRaceOutcome race_login_wait(ChangeReceiver& channel, Deadline deadline, std::stop_token stop) {
  // Each branch ends on its own stop (the race is over) or on the caller's.
  const auto either = [stop](std::stop_token own, auto&& wait) {
    std::stop_source both;
    const std::stop_callback on_caller(stop, [&] { both.request_stop(); });
    const std::stop_callback on_own(own, [&] { both.request_stop(); });
    return wait(both.get_token());
  };
  // The tick waits on a copy, so a change it meets after losing the race is
  // not consumed: the caller's receiver still holds it for the next wait.
  ChangeReceiver probe = channel;
  LoginWaitRaceOutcome outcome;
  {
    Race<ChangeStatus, bool> race(
        [&](std::stop_token own) {
          return either(own, [&](std::stop_token token) { return login_wait_tick(probe, Deadline::never(), token); });
        },
        [&](std::stop_token own) {
          return either(own, [&](std::stop_token token) { return sleep_until(deadline, token); });
        });
    outcome = race.run(poll_login_wait_race, stop);
  }
  // Takes the change the tick met off the caller's receiver; never waits.
  if (outcome == LoginWaitRaceOutcome::Changed) channel.changed(Deadline::in(std::chrono::seconds(0)), kNoStop);
  return outcome;
}

namespace {

struct LoginWaitEntry {
  std::uint64_t id = 0;
  std::uint64_t waiters = 0;
  // Destroying the entry destroys the sender, which closes the channel.
  std::optional<ChangeSender> sender;
  std::optional<ChangeReceiver> receiver;
};

struct LoginWaitRegistry {
  std::mutex mutex;
  std::map<std::string, LoginWaitEntry, std::less<>> entries;  // guarded by mutex
  std::uint64_t last_id = 0;                                   // guarded by mutex
};

LoginWaitRegistry& login_wait_registry() {
  static LoginWaitRegistry registry;
  return registry;
}

}  // namespace

// The watchers of each key. A call runs outside the registry's lock but
// under its entry's own, which the watch's destructor takes: a watch never
// ends while its callback runs.
struct LoginWaitWatch::Entry {
  std::string key;
  std::mutex calling;
  // Both guarded by calling; emptied when the watch ends.
  std::function<void(const LoginWaitCall&)> on_wait;
  std::function<void(const LoginWaitCall&)> on_end;
};

namespace {

struct LoginWaitWatchers {
  std::mutex mutex;
  std::vector<std::shared_ptr<LoginWaitWatch::Entry>> entries;  // guarded by mutex
};

LoginWaitWatchers& login_wait_watchers() {
  static LoginWaitWatchers watchers;
  return watchers;
}

enum class LoginWaitNews { Started, Ended };

void announce_login_wait(std::string_view key, const LoginWaitCall& call, LoginWaitNews news) {
  std::vector<std::shared_ptr<LoginWaitWatch::Entry>> found;
  {
    LoginWaitWatchers& watchers = login_wait_watchers();
    std::lock_guard lock(watchers.mutex);
    for (const auto& entry : watchers.entries) {
      if (entry->key == key) found.push_back(entry);
    }
  }
  for (const auto& entry : found) {
    std::lock_guard lock(entry->calling);
    const auto& tell = news == LoginWaitNews::Started ? entry->on_wait : entry->on_end;
    if (tell) tell(call);
  }
}

}  // namespace

LoginWaitWatch::LoginWaitWatch(std::string key, std::function<void(std::string_view site)> on_wait)
    : LoginWaitWatch(
          std::move(key),
          [on_wait = std::move(on_wait)](const LoginWaitCall& call) {
            if (on_wait) on_wait(call.site);
          },
          {}) {}

LoginWaitWatch::LoginWaitWatch(std::string key, std::function<void(const LoginWaitCall&)> on_wait,
                               std::function<void(const LoginWaitCall&)> on_end)
    : entry_(std::make_shared<Entry>()) {
  entry_->key = std::move(key);
  entry_->on_wait = std::move(on_wait);
  entry_->on_end = std::move(on_end);
  LoginWaitWatchers& watchers = login_wait_watchers();
  std::lock_guard lock(watchers.mutex);
  watchers.entries.push_back(entry_);
}

LoginWaitWatch::~LoginWaitWatch() {
  {
    LoginWaitWatchers& watchers = login_wait_watchers();
    std::lock_guard lock(watchers.mutex);
    std::erase(watchers.entries, entry_);
  }
  std::lock_guard lock(entry_->calling);
  entry_->on_wait = nullptr;
  entry_->on_end = nullptr;
}

LoginWaitRaceOutcome LoginWaitRegistration::pause(Deadline deadline, std::stop_token stop) {
  if (!announced_) {
    announced_ = true;
    if (!site_.empty()) announce_login_wait(key_, LoginWaitCall{site_, call_id_}, LoginWaitNews::Started);
  }
  return race_login_wait(*changes_, deadline, std::move(stop));
}

LoginWaitRegistration login_wait_lock(std::string_view key, std::string_view site, std::string_view call_id) {
  LoginWaitRegistry& registry = login_wait_registry();
  std::lock_guard lock(registry.mutex);
  auto found = registry.entries.find(key);
  if (found == registry.entries.end()) {
    auto [sender, receiver] = make_change_channel();
    LoginWaitEntry entry;
    entry.id = ++registry.last_id;
    entry.sender.emplace(std::move(sender));
    entry.receiver.emplace(std::move(receiver));
    found = registry.entries.emplace(std::string(key), std::move(entry)).first;
  }
  ++found->second.waiters;
  return LoginWaitRegistration(std::string(key), found->second.receiver->subscribe(), found->second.id,
                               std::string(site), std::string(call_id));
}

LoginWaitRegistration::LoginWaitRegistration(LoginWaitRegistration&& other) noexcept
    : key_(std::move(other.key_)),
      site_(std::move(other.site_)),
      call_id_(std::move(other.call_id_)),
      changes_(std::move(other.changes_)),
      entry_id_(other.entry_id_),
      joined_(std::exchange(other.joined_, false)),
      announced_(other.announced_),
      outcome_(other.outcome_) {}

LoginWaitRegistration::~LoginWaitRegistration() {
  if (!joined_) return;
  std::optional<LoginWaitEntry> removed;  // closed outside the lock
  {
    LoginWaitRegistry& registry = login_wait_registry();
    std::lock_guard lock(registry.mutex);
    auto found = registry.entries.find(key_);
    // An entry with another id was created after ours was removed: not ours.
    if (found != registry.entries.end() && found->second.id == entry_id_) {
      if (found->second.waiters > 1) {
        --found->second.waiters;
      } else {
        removed.emplace(std::move(found->second));
        registry.entries.erase(found);
      }
    }
  }
  if (announced_ && !site_.empty()) {
    announce_login_wait(key_, LoginWaitCall{site_, call_id_, outcome_}, LoginWaitNews::Ended);
  }
}

std::uint64_t login_waiters(std::string_view key) {
  LoginWaitRegistry& registry = login_wait_registry();
  std::lock_guard lock(registry.mutex);
  auto found = registry.entries.find(key);
  return found == registry.entries.end() ? 0 : found->second.waiters;
}

std::int64_t login_wait_timeout_arg(const nlohmann::json& input) {
  std::int64_t seconds = 180;
  if (input.is_object()) {
    const auto found = input.find("timeout_seconds");
    if (found != input.end()) {
      if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          seconds = static_cast<std::int64_t>(value);
        }
      } else if (found->is_number_integer()) {
        seconds = found->get<std::int64_t>();
      }
    }
  }
  return std::clamp<std::int64_t>(seconds, 10, 600);
}

}  // namespace norva::sites
