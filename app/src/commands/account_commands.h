#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "cloud/store.h"
#include "commands/command_table.h"
#include "shell/app_handle.h"

// The cloud account commands: the session read, the SMS sign-in, sign-out and
// the Google sign-in with its cancel. The exchanges with the service and the
// stored sign-in belong to the cloud layer; these commands order the steps,
// record what the Google sign-in did and shape the replies.
namespace norva::commands {

inline constexpr std::string_view kGoogleBrowserOpenedEvent = "auth-google-browser-opened";

// The reply of every command that answers with the account: the account
// members, then "cloud_available" (true: an account only comes from a
// service).
nlohmann::ordered_json account_reply(const cloud::CloudAccount& account);

// Opens the Google sign-in page with the desktop's URL opener, then tells
// the front end that the browser is open. Throws Error "failed to open Google
// login browser" (the opener's own text is dropped) and emits nothing then.
void emit_google_browser_opened(const shell::AppHandle& app, const std::string& url);

// One Google sign-in (or link, with `link`) at a time; `stop` ends it as
// cancelled too (the application ending). Records "norva_auth_login" and
// gives the main window the focus after a success. Throws Error "Google
// login already in progress", "Google login cancelled", "Google login timed
// out" or the flow's own text.
cloud::CloudAccount google_login(const shell::AppHandle& app, bool link, std::stop_token stop);
// Ends the running Google sign-in, if any, as cancelled.
void cancel_google_login(const shell::AppHandle& app);

// Binds auth_session, auth_sms_send, auth_sms_verify, auth_logout,
// auth_google_login and auth_google_cancel.
void register_account_commands(CommandTable& table);

}  // namespace norva::commands
