#include "commands/account_commands.h"

#include <optional>
#include <stop_token>
#include <utility>

#include "cloud/google.h"
#include "cloud/sms.h"
#include "commands/open_commands.h"
#include "util/error.h"
#include "util/log.h"

namespace norva::commands {

namespace {

std::shared_ptr<spdlog::logger> account_log() { return log::logger("norva_app::commands::account"); }

// Clears the running sign-in's slot when the sign-in ends, however it ends.
class GoogleSlotRelease {
 public:
  explicit GoogleSlotRelease(shell::GoogleAuthState::Slot& slot) : slot_(slot) {}
  ~GoogleSlotRelease() {
    std::lock_guard lock(slot_.mutex);
    slot_.cancel.reset();
  }
  GoogleSlotRelease(const GoogleSlotRelease&) = delete;
  GoogleSlotRelease& operator=(const GoogleSlotRelease&) = delete;

 private:
  shell::GoogleAuthState::Slot& slot_;
};

CommandReply auth_session(CommandContext&) { return CommandReply::json(cloud::auth_session_json()); }

CommandReply auth_sms_send(CommandContext& call) {
  return CommandReply::json(cloud::auth_sms_send(call.args.string("phone"), call.app.telemetry()).to_json());
}

CommandReply auth_sms_verify(CommandContext& call) {
  const cloud::CloudAccount account = cloud::auth_sms_verify(call.args.string("challengeId"), call.args.string("phone"),
                                                             call.args.string("code"), call.app.telemetry());
  return CommandReply::json(account_reply(account));
}

CommandReply auth_logout(CommandContext& call) {
  cloud::auth_logout(call.app.telemetry());
  return CommandReply::null();
}

CommandReply auth_google_login(CommandContext& call) {
  return CommandReply::json(account_reply(google_login(call.app, call.args.boolean("link"), call.stop)));
}

CommandReply auth_google_cancel(CommandContext& call) {
  cancel_google_login(call.app);
  return CommandReply::null();
}

}  // namespace

nlohmann::ordered_json account_reply(const cloud::CloudAccount& account) {
  nlohmann::ordered_json out = nlohmann::ordered_json::parse(account.to_json_text());
  out["cloud_available"] = true;
  return out;
}

void emit_google_browser_opened(const shell::AppHandle& app, const std::string& url) {
  try {
    open_external_url_and_wait(url);
  } catch (const std::exception&) {
    // The address carries the sign-in's state and challenge: keep it out of
    // the log and the reply.
    account_log()->warn("failed to open the Google sign-in page");
    throw Error("failed to open Google login browser");
  }
  app.emit(kGoogleBrowserOpenedEvent, nlohmann::json(nullptr));
}

cloud::CloudAccount google_login(const shell::AppHandle& app, bool link, std::stop_token stop) {
  shell::GoogleAuthState::Slot& slot = *app.google_auth().slot;
  std::stop_source cancel;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.cancel) throw Error("Google login already in progress");
    slot.cancel = cancel;
  }
  std::optional<cloud::CloudAccount> account;
  std::optional<Error> failure;
  {
    GoogleSlotRelease release(slot);
    // The application ending stops the sign-in like a cancel.
    std::stop_callback on_exit(stop, [cancel]() mutable { cancel.request_stop(); });
    try {
      account = cloud::google_login_timeout([&app](const std::string& url) { emit_google_browser_opened(app, url); },
                                            link, cancel.get_token());
    } catch (const Cancelled&) {
      failure = Error("Google login cancelled");
    } catch (const Error& e) {
      failure = e;
    } catch (const std::exception& e) {
      failure = Error(e.what());
    }
  }
  app.telemetry().record(
      "norva_auth_login",
      nlohmann::json{{"method", "google"}, {"link", link}, {"outcome", account ? "completed" : "failed"}});
  if (!account) throw *failure;
  // Bring the user back from the browser; a window that cannot take the
  // focus changes nothing.
  try {
    app.focus_main();
  } catch (const std::exception& e) {
    account_log()->debug("focusing the main window failed error={}", e.what());
  }
  return *account;
}

void cancel_google_login(const shell::AppHandle& app) {
  shell::GoogleAuthState::Slot& slot = *app.google_auth().slot;
  std::lock_guard lock(slot.mutex);
  if (!slot.cancel) return;
  std::stop_source running = std::exchange(*slot.cancel, std::stop_source());
  running.request_stop();
}

void register_account_commands(CommandTable& table) {
  table.bind("auth_session", auth_session);
  table.bind("auth_sms_send", auth_sms_send);
  table.bind("auth_sms_verify", auth_sms_verify);
  table.bind("auth_logout", auth_logout);
  table.bind("auth_google_login", auth_google_login);
  table.bind("auth_google_cancel", auth_google_cancel);
}

}  // namespace norva::commands
