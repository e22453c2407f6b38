#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "shell/app_handle.h"
#include "shell/app_context.h"

namespace norva::shell {

// Request limits of the loopback server.
inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kKeyHeader = "X-Norva-Key";
inline constexpr std::string_view kKeyCookie = "norva_key";

// The loopback HTTP server the window talks to: the embedded front end, the
// command endpoint POST /ipc/<command>, the event stream GET /ipc/events and
// run files under GET /asset/<percent-encoded absolute path>.
//
// Only the window this process opened can use it: every request needs the
// per-launch secret (a cookie set by /launch, and on /ipc/* also the
// X-Norva-Key header that the page reads from its address fragment), Host
// must be exactly 127.0.0.1:<port>, and cross-origin requests are refused.
class ShellServer {
 public:
  // `context` must outlive the server.
  ShellServer(AppHandle app, std::shared_ptr<const commands::Dispatcher> dispatcher, const ApplicationContext& context);
  ~ShellServer();
  ShellServer(const ShellServer&) = delete;
  ShellServer& operator=(const ShellServer&) = delete;

  // Binds 127.0.0.1 on a free port and serves on a thread of its own.
  // Throws Error when it can't bind.
  void start();
  // Ends every event stream and stops serving; waits for the server thread.
  void stop();

  int port() const;
  // http://127.0.0.1:<port>/launch?k=<secret>: opens the session.
  std::string launch_url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Constant-time equality of two secrets.
bool secrets_equal(std::string_view a, std::string_view b);

}  // namespace norva::shell
