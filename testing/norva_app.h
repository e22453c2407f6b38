#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "testing/test_env.h"

namespace norva::testing {

// The norva executable: NORVA_APP_BINARY when set, else beside the running
// executable (tests) or in the build's app folder (benchmarks).
std::filesystem::path norva_app_binary();

// One `norva --no-window` process with a temporary HOME, reached over HTTP as
// its window would: the launch address it prints opens the session (cookie +
// key), then invoke() posts commands and open_events() reads the event
// stream.
class NorvaApp {
 public:
  struct Options {
    // Extra "NAME=value" settings on top of HOME/NORVA_HOME.
    std::vector<std::pair<std::string, std::string>> env;
    // Use this home instead of a fresh one (it must outlive the app).
    std::optional<std::filesystem::path> home;
    bool launch = true;  // open the session at once
    // Run this program instead of norva_app_binary() (a test build of norva).
    std::optional<std::filesystem::path> binary;
    // Start as a user does, asking for a window (without --no-window); the
    // address is the first one norva prints.
    bool window = false;
  };

  NorvaApp() : NorvaApp(Options{}) {}
  explicit NorvaApp(Options options);
  ~NorvaApp();

  const std::filesystem::path& home() const { return home_; }
  int port() const { return port_; }
  const std::string& launch_url() const { return launch_url_; }
  // "127.0.0.1:<port>" and "http://127.0.0.1:<port>"
  std::string host() const;
  std::string origin() const;
  const std::string& cookie() const { return cookie_; }  // "norva_key_<port>=<secret>"
  const std::string& key() const { return key_; }

  // Follows the launch address once and keeps the cookie and key.
  void open_session();

  struct Reply {
    int status = 0;
    std::string body;
    std::string content_type;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
  };
  // POST /ipc/<name> with the session's cookie, key and origin.
  Reply invoke(const std::string& name, const nlohmann::json& args = nlohmann::json::object());
  // A raw request with exactly the headers given (nothing added).
  Reply request(const std::string& method, const std::string& target, const httplib::Headers& headers,
                const std::string& body = "", const std::string& content_type = "");
  // The headers a page of the app itself sends (Host is added by the client).
  httplib::Headers session_headers(bool with_key = true) const;

  // Ends the process with the signal and waits for it.
  platform::ExitStatus stop(int signal_number);
  platform::ChildProcess& process() { return *process_; }
  std::string stderr_text() const { return process_->stderr_text(); }

 private:
  std::unique_ptr<TempDir> own_home_;
  std::filesystem::path home_;
  std::unique_ptr<platform::ChildProcess> process_;
  std::string launch_url_;
  int port_ = 0;
  std::string cookie_;
  std::string key_;
};

// Reads one event stream (GET /ipc/events) on a thread of its own.
class EventStreamReader {
 public:
  struct Event {
    std::string name;
    std::string data;
  };
  explicit EventStreamReader(NorvaApp& app);
  ~EventStreamReader();
  // Waits until the stream is connected (a first heartbeat or event, or the
  // headers) for at most `timeout`.
  bool wait_connected(std::chrono::milliseconds timeout);
  // The events received so far whose name is `name`; waits until at least
  // `count` of them arrived or the timeout passes.
  std::vector<Event> wait_for(const std::string& name, std::size_t count, std::chrono::milliseconds timeout);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace norva::testing
