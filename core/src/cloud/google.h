#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/store.h"

// Signing in (or linking) with Google: the authorisation-code flow with PKCE,
// a loopback listener for the browser's redirect, and the code handed to the
// cloud service, which answers with the same login as the SMS sign-in.
namespace norva::cloud {

inline constexpr std::chrono::seconds kGoogleLoginTimeout{300};
inline constexpr std::chrono::seconds kGoogleCallbackConnectionLimit{3};
inline constexpr std::string_view kGoogleCallbackPath = "/oauth/google/callback";

// The configuration endpoint's reply.
struct GoogleConfig {
  std::string client_id;
  static GoogleConfig parse(std::string_view body);
};

enum class GoogleCallbackKind { Code, Cancelled, Ignored };

// What one callback connection gave.
struct GoogleCallbackOutcome {
  GoogleCallbackKind kind = GoogleCallbackKind::Ignored;
  std::string code;  // for Code
};

// Opens the authorisation address in the user's browser; throws on failure.
using OpenBrowser = std::function<void(const std::string& address)>;

// Google's authorisation endpoint (a build setting).
std::string_view google_auth_endpoint();

// 64 lower-case hex digits from two random UUIDs.
std::string random_hex_token();
// base64url without padding of SHA-256(verifier): 43 characters.
std::string pkce_challenge(std::string_view verifier);

// The value of the only pair named `name`; none when absent or repeated.
std::optional<std::string> google_callback_param(const std::vector<std::pair<std::string, std::string>>& pairs,
                                                 std::string_view name);

// Serves one accepted connection (the socket descriptor, left open) within
// `deadline`: reads at most 8,192 bytes of request head, answers with the
// 200 or 400 page and tells what it carried. Throws Error on a read error,
// a head that is not UTF-8 or a target that does not parse.
GoogleCallbackOutcome handle_google_callback(int connection, std::string_view expected_state,
                                             std::chrono::steady_clock::time_point deadline);

// One attempt: the Google configuration from the service, the listener, the
// browser, the callback, the code exchange ("verify", or "link" with the
// stored token) and the stored login. Ends with Cancelled when `stop` is
// requested; the listener is closed whatever the outcome.
CloudAccount google_sign_in(const OpenBrowser& open_browser, bool link, std::stop_token stop);

// google_sign_in under the 300-second limit ("Google login timed out").
CloudAccount google_login_timeout(const OpenBrowser& open_browser, bool link, std::stop_token stop,
                                  std::chrono::milliseconds limit = kGoogleLoginTimeout);

}  // namespace norva::cloud
