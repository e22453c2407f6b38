#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/app_context.h"
#include "shell/app_handle.h"
#include "shell/command_endpoint.h"

namespace norva::shell {

// Request limits of the loopback server.
inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kKeyHeader = "X-Norva-Key";
// The session cookie is named after the port, as cookies are kept per host
// and not per port: instances on one machine, each on its own port, never
// replace each other's. A cookie of another name (the older "norva_key"
// among them) is not looked at.
inline constexpr std::string_view kKeyCookiePrefix = "norva_key_";
inline std::string key_cookie_name(int port) { return std::string(kKeyCookiePrefix) + std::to_string(port); }
// The body of a command or event stream refused for a missing or stale
// session (cookie or key header), for the page to tell its session ended
// from other refusals.
inline constexpr std::string_view kSessionRefusedBody = "session ended";

// The loopback HTTP server the window talks to: the embedded front end, the
// command endpoint POST /ipc/<command>, the event stream GET /ipc/events and
// run files under GET /asset/<percent-encoded absolute path>.
//
// Only the window this process opened can use it: every request needs the
// session key (a cookie set by /launch, and on /ipc/* also the X-Norva-Key
// header that the page reads from its address fragment and keeps in the
// tab's session storage), Host must be exactly 127.0.0.1:<port>, and
// cross-origin requests are refused. A launch address is opened by the
// user (from the printed address) or by the window's launch page, a file:
// the latter navigation comes cross-site, so its answer is a page of this
// origin that goes on to the front end, where a redirect would carry the
// cross-site mark (and keep the strict session cookie away) to the end. A page navigation without the session,
// or with a launch address already used, gets a short page in both languages
// that says how to get a window again.
//
// POST /instance/handover is how a later start of norva on the same data
// folder reaches the running one (it reads the key from the instance record):
// the running one opens a window, or answers a fresh launch address.
class ShellServer {
 public:
  // `endpoint` takes the calls of the command endpoint. `context` must
  // outlive the server. `session_key` (64 hex digits) is the key a previous
  // run of this data folder used, so that its pages still work; empty makes a
  // new one.
  ShellServer(AppHandle app, CommandEndpoint endpoint, const ApplicationContext& context, std::string session_key = {});
  ~ShellServer();
  ShellServer(const ShellServer&) = delete;
  ShellServer& operator=(const ShellServer&) = delete;

  // Binds 127.0.0.1 on `preferred_port` when it is free (the port the last
  // run used, so the page's origin stays the same), else on a free port, and
  // serves on a thread of its own. Throws Error when it can't bind.
  void start(int preferred_port = 0);
  // Ends every event stream and stops serving; waits for the server thread.
  void stop();

  int port() const;
  const std::string& session_key() const;
  // A fresh one-time address http://127.0.0.1:<port>/launch?k=<token> that
  // opens the session. Each address works once; at most the newest 16
  // unused ones are kept.
  std::string new_launch_url();

  // What a later start's handover does with its fresh launch address when it
  // asks for a window: true when a window was opened on it. Unset, or false,
  // and the address goes back to be printed.
  using OpenWindow = std::function<bool(const std::string& launch_url)>;
  void set_handover(OpenWindow open_window);

  // Called with each launch address as it is used (on a server thread): the
  // window's launch page that forwarded to it has done its work. Set before
  // start().
  using LaunchUsed = std::function<void(const std::string& launch_url)>;
  void set_launch_used(LaunchUsed launch_used);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Constant-time equality of two secrets.
bool secrets_equal(std::string_view a, std::string_view b);

}  // namespace norva::shell
