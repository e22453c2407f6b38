#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "sites/race.h"
#include "util/change_channel.h"
#include "util/deadline.h"

namespace norva::sites {

// Whether the person at a hosted browser may sign in to a site while a site
// tool waits: NORVA_REMOTE_LOGIN_MODE is "interactive" (trimmed, any ASCII
// case). Read afresh on every call.
bool remote_login_interactive();

// One wait step of a login wait: ends when the login-wait channel reports a
// change or closes (or at the deadline, or on `stop`, which the caller races
// against its polling pause).
ChangeStatus login_wait_tick(ChangeReceiver& channel, Deadline deadline,
                             std::stop_token stop);

// How a login wait's pause ended: the login state changed, its channel
// closed, the pause's deadline came, or the wait was asked to stop.
enum class LoginWaitRaceOutcome { Changed, Closed, DeadlineReached, Stopped };

// One poll of the race between the next login-state change (the branch's
// ChangeStatus) and the pause's timer (true when it ran out).
std::optional<LoginWaitRaceOutcome> poll_login_wait_race(RaceBranch<ChangeStatus>& tick, RaceBranch<bool>& timer);

// The whole race: the next change of `channel` against `deadline`. The
// receiver takes the change as seen only when the change won.
LoginWaitRaceOutcome race_login_wait(ChangeReceiver& channel, Deadline deadline, std::stop_token stop);

// How a wait that asked the person to sign in ended: the site showed the
// sign-in, its time ran out, or it ended otherwise (stopped, or failed).
enum class LoginWaitEnd { SignedIn, TimedOut, Stopped };

// One wait for a sign-in as its watchers see it: the site and the model's call
// that waits; at its end, how it ended.
struct LoginWaitCall {
  std::string_view site;
  std::string_view call_id;
  LoginWaitEnd outcome = LoginWaitEnd::Stopped;
};

// One waiter's membership in the process-wide login-wait registry, held by a
// site's login wait for as long as it polls. Waiters under one key share an
// entry and its change channel; the last one to leave removes the entry,
// which closes the channel for anyone still watching it. Leaving happens in
// the destructor, so a wait that ends by error or cancellation leaves too.
class LoginWaitRegistration {
 public:
  LoginWaitRegistration(std::string key, ChangeReceiver changes, std::uint64_t entry_id, std::string site = {},
                        std::string call_id = {})
      : key_(std::move(key)),
        site_(std::move(site)),
        call_id_(std::move(call_id)),
        changes_(std::move(changes)),
        entry_id_(entry_id) {}
  LoginWaitRegistration(LoginWaitRegistration&& other) noexcept;
  LoginWaitRegistration& operator=(LoginWaitRegistration&&) = delete;
  LoginWaitRegistration(const LoginWaitRegistration&) = delete;
  LoginWaitRegistration& operator=(const LoginWaitRegistration&) = delete;
  ~LoginWaitRegistration();

  const std::string& key() const { return key_; }
  std::uint64_t entry_id() const { return entry_id_; }
  // The entry's change channel, as this waiter has seen it.
  ChangeReceiver& changes() { return *changes_; }

  // One pause of the wait (race_login_wait on the entry's channel). The
  // first one tells the key's watchers that the site now waits for the
  // person to sign in: a wait that finds the site signed in never pauses.
  // A wait that told them tells them again when it ends (the destructor).
  LoginWaitRaceOutcome pause(Deadline deadline, std::stop_token stop);

  // How the wait ends, told to the watchers at its end: a wait that says
  // nothing (an error, a stop) ended stopped.
  void ended(LoginWaitEnd outcome) { outcome_ = outcome; }

 private:
  std::string key_;
  std::string site_;
  std::string call_id_;
  std::optional<ChangeReceiver> changes_;
  std::uint64_t entry_id_;
  bool joined_ = true;
  bool announced_ = false;
  LoginWaitEnd outcome_ = LoginWaitEnd::Stopped;
};

// Joins the login waiters under `key` for `site` (a site id) on behalf of the
// model's call `call_id` (the tool context's, empty outside a model's call):
// creates the key's entry (with a new, never reused id and a fresh channel)
// when it has none. Never waits on other waiters and never fails.
LoginWaitRegistration login_wait_lock(std::string_view key, std::string_view site = {},
                                      std::string_view call_id = {});



// A watch of the login waits under one key (a run's), held by whoever shows
// them to the person: `on_wait` is called each time a wait under the key
// starts waiting for a sign-in, `on_end` when such a wait ends (however it
// ends), both on the waiting tool's thread. Ends with the watch's
// destruction, which waits for a call under way.
class LoginWaitWatch {
 public:
  LoginWaitWatch(std::string key, std::function<void(std::string_view site)> on_wait);
  LoginWaitWatch(std::string key, std::function<void(const LoginWaitCall&)> on_wait,
                 std::function<void(const LoginWaitCall&)> on_end);
  ~LoginWaitWatch();
  LoginWaitWatch(const LoginWaitWatch&) = delete;
  LoginWaitWatch& operator=(const LoginWaitWatch&) = delete;

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

// How many waiters the key's entry has now (0 when it has no entry).
std::uint64_t login_waiters(std::string_view key);

// The `timeout_seconds` of a login wait tool's input: a JSON integer within
// the signed 64-bit range, else 180; then held within 10 to 600.
std::int64_t login_wait_timeout_arg(const nlohmann::json& input);

}  // namespace norva::sites
