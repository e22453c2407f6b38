#include "testing/norva_app.h"
#include "util/stop.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace norva::testing {

std::filesystem::path norva_app_binary() {
  if (const char* value = std::getenv("NORVA_APP_BINARY"); value != nullptr && *value != '\0') return value;
  const auto here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  // Tests are built beside it, benchmarks in a sibling folder.
  if (std::filesystem::exists(here / "norva")) return here / "norva";
  return here.parent_path() / "app" / "norva";
}

NorvaApp::NorvaApp(Options options) {
  if (options.home) {
    home_ = *options.home;
  } else {
    own_home_ = std::make_unique<TempDir>();
    home_ = own_home_->path();
  }
  platform::ProcessOptions process;
  process.argv = {options.binary.value_or(norva_app_binary()).string()};
  if (!options.window) process.argv.push_back("--no-window");
  process.env_overrides = {{"HOME", home_.string()},
                           {"NORVA_HOME", (home_ / ".norva").string()},
                           {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                           {"NORVA_TELEMETRY", "off"},
                           {"DISPLAY", ""},
                           {"WAYLAND_DISPLAY", ""}};
  for (auto& entry : options.env) {
    std::erase_if(process.env_overrides, [&](const auto& set) { return set.first == entry.first; });
    process.env_overrides.push_back(std::move(entry));
  }
  process_ = std::make_unique<platform::ChildProcess>(process);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    const auto line = process_->read_line(deadline, kNoStop);
    if (!line) throw std::runtime_error("norva ended before printing its address: " + process_->stderr_text());
    const auto at = line->find("http://127.0.0.1:");
    if (at == std::string::npos) continue;
    launch_url_ = line->substr(at);
    break;
  }
  const std::string rest = launch_url_.substr(std::string("http://127.0.0.1:").size());
  port_ = std::stoi(rest.substr(0, rest.find('/')));
  if (options.launch) open_session();
}

NorvaApp::~NorvaApp() {
  if (process_) process_->kill_tree();
}

std::string NorvaApp::host() const { return "127.0.0.1:" + std::to_string(port_); }
std::string NorvaApp::origin() const { return "http://" + host(); }

void NorvaApp::open_session() {
  httplib::Client client("127.0.0.1", port_);
  const std::string target = launch_url_.substr(origin().size());
  auto res = client.Get(target.c_str(), httplib::Headers{{"Sec-Fetch-Site", "none"}});
  if (!res || res->status != 302) throw std::runtime_error("launch was refused");
  const std::string set_cookie = res->get_header_value("Set-Cookie");
  cookie_ = set_cookie.substr(0, set_cookie.find(';'));
  const std::string location = res->get_header_value("Location");
  const auto k = location.find("#k=");
  if (k == std::string::npos) throw std::runtime_error("launch gave no key");
  key_ = location.substr(k + 3);
}

httplib::Headers NorvaApp::session_headers(bool with_key) const {
  httplib::Headers headers{{"Cookie", cookie_}, {"Origin", origin()}, {"Sec-Fetch-Site", "same-origin"}};
  if (with_key) headers.emplace("X-Norva-Key", key_);
  return headers;
}

NorvaApp::Reply NorvaApp::invoke(const std::string& name, const nlohmann::json& args) {
  return request("POST", "/ipc/" + name, session_headers(), args.dump(), "application/json");
}

NorvaApp::Reply NorvaApp::request(const std::string& method, const std::string& target,
                                  const httplib::Headers& headers, const std::string& body,
                                  const std::string& content_type) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(std::chrono::seconds(120));
  httplib::Result res = method == "GET"       ? client.Get(target.c_str(), headers)
                        : method == "OPTIONS" ? client.Options(target.c_str(), headers)
                                              : client.Post(target.c_str(), headers, body, content_type.c_str());
  if (!res) return Reply{0, "", ""};
  return Reply{res->status, res->body, res->get_header_value("Content-Type")};
}

platform::ExitStatus NorvaApp::stop(int signal_number) {
  ::kill(process_->pid(), signal_number);
  auto status = process_->wait(std::chrono::seconds(60));
  if (!status) throw std::runtime_error("norva did not end");
  return *status;
}

struct EventStreamReader::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Event> events;
  std::string buffer;
  bool connected = false;
  std::atomic<bool> stop{false};
  std::thread thread;
};

EventStreamReader::EventStreamReader(NorvaApp& app) : state_(std::make_shared<State>()) {
  state_->thread = std::thread([state = state_, port = app.port(), headers = app.session_headers()] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::seconds(60));
    client.Get(
        "/ipc/events", headers,
        [&](const httplib::Response&) {
          std::lock_guard lock(state->mutex);
          state->connected = true;
          state->cv.notify_all();
          return !state->stop.load();
        },
        [&](const char* data, std::size_t size) {
          std::lock_guard lock(state->mutex);
          state->buffer.append(data, size);
          std::size_t end;
          while ((end = state->buffer.find("\n\n")) != std::string::npos) {
            const std::string frame = state->buffer.substr(0, end);
            state->buffer.erase(0, end + 2);
            Event event;
            std::size_t pos = 0;
            while (pos <= frame.size()) {
              const auto nl = std::min(frame.find('\n', pos), frame.size());
              const std::string line = frame.substr(pos, nl - pos);
              if (line.rfind("event: ", 0) == 0) event.name = line.substr(7);
              if (line.rfind("data: ", 0) == 0) event.data += (event.data.empty() ? "" : "\n") + line.substr(6);
              pos = nl + 1;
            }
            if (!event.name.empty()) state->events.push_back(std::move(event));
          }
          state->cv.notify_all();
          return !state->stop.load();
        });
  });
}

EventStreamReader::~EventStreamReader() {
  state_->stop = true;
  // The reader notices the stop at its next chunk (a heartbeat at the latest);
  // the process under test is normally gone before then.
  state_->thread.detach();
}

bool EventStreamReader::wait_connected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->connected; });
}

std::vector<EventStreamReader::Event> EventStreamReader::wait_for(const std::string& name, std::size_t count,
                                                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  std::vector<Event> found;
  state_->cv.wait_for(lock, timeout, [&] {
    found.clear();
    for (const auto& event : state_->events) {
      if (event.name == name) found.push_back(event);
    }
    return found.size() >= count;
  });
  return found;
}

}  // namespace norva::testing
