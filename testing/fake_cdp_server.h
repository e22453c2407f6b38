#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fixture_server.h"
#include "testing/test_env.h"

namespace norva::testing {

// A scripted DevTools WebSocket peer on 127.0.0.1 (ws:// or wss:// with a
// self-signed certificate), for what a real browser won't do on demand: replies of
// odd shapes, malformed frames, closing mid-call. Commands without a script get
// {"id": <id>, "result": {}}.
class FakeCdpServer {
 public:
  // What to do with one command.
  struct Action {
    // Frames sent back, in order; "{id}" is not substituted: build them from the command.
    std::vector<std::string> frames;
    bool close_after = false;  // then close the connection
  };
  using Script = std::function<Action(const nlohmann::json& command)>;

  explicit FakeCdpServer(Tls tls = Tls::No);
  ~FakeCdpServer();
  FakeCdpServer(const FakeCdpServer&) = delete;
  FakeCdpServer& operator=(const FakeCdpServer&) = delete;

  void on(const std::string& method, Script script);

  // "ws(s)://127.0.0.1:<port>/devtools/browser/fake"
  std::string ws_url() const;
  // Every command received, as parsed JSON.
  std::vector<nlohmann::json> received() const;
  // The certificate to trust for wss:// (empty path for ws://).
  const std::filesystem::path& certificate_file() const { return certificate_file_; }

  // A reply frame for `command` carrying `result`.
  static std::string reply(const nlohmann::json& command, const nlohmann::json& result);

 private:
  friend struct FakeCdpServerIo;
  Action script_for(const nlohmann::json& command);

  Tls tls_;
  TempDir dir_;
  std::filesystem::path certificate_file_;
  mutable std::mutex mutex_;
  std::map<std::string, Script> scripts_;  // guarded by mutex_
  std::vector<nlohmann::json> received_;   // guarded by mutex_
  std::uint16_t port_ = 0;
  std::unique_ptr<struct FakeCdpServerIo> io_;  // last: its thread is joined first
};

}  // namespace norva::testing
