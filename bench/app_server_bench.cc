// How fast the app server's replies reach the window, measured on the norva
// executable:
// - first draw: from opening the launch address in headless Chromium to the
//   first painted composer, with an empty history and with 1,000 tasks;
// - a command's round trip over a reused connection;
// - the front end's script bundle served as the window asks for it;
// - the task list of 1,000 tasks over HTTP;
// - resident memory with 1,000 tasks loaded and the window open;
// - the exit on SIGTERM while a client holds an idle keep-alive connection;
// - commands while waves of malformed request heads (a bare LF blank line, no
//   session) arrive;
// - one step of a task's agent loop against the scripted model on loopback
//   (the model's reply, a file read, the next request), as the app-level and
//   end-to-end tests run it.
// Goals on a quiet machine: first draw under 300 ms (empty) and 1 s (1,000
// tasks); a command under 20 ms; the bundle under 20 ms; memory under 80 MB;
// the exit under 2 s; no command over 1 s among the waves; a scripted step
// under 10 ms.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cdp/raw_cdp_client.h"
#include "testing/chromium.h"
#include "testing/norva_app.h"
#include "testing/scripted_llm_server.h"
#include "testing/test_env.h"
#include "util/stop.h"

namespace norva::shell {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

constexpr int kTasks = 1000;

double resident_megabytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void write_text(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A home whose history holds `count` finished tasks, each with a run folder
// (run.json and a report) as a real run leaves it.
void seed_history(const stdfs::path& home, int count) {
  json tasks = json::array();
  for (int i = 0; i < count; ++i) {
    const std::string id = "task-1700000000000-" + std::to_string(i + 1);
    const stdfs::path run = home / ".norva" / "runs" / ("run-" + std::to_string(i));
    write_text(run / "run.json", json{{"id", "run-" + std::to_string(i)},
                                      {"status", "completed"},
                                      {"task", "compare coffee grinders under 100 euros"},
                                      {"model", "kimi-k3"},
                                      {"started_at", "2026-03-14T09:30:05.120+00:00"},
                                      {"duration_ms", 81234},
                                      {"steps", 12}}
                                     .dump(2));
    write_text(run / "report.md", "# Coffee grinders\n\n" + std::string(4000, 'r') + "\n");
    tasks.push_back({{"task_id", id},
                     {"task", "compare coffee grinders under 100 euros #" + std::to_string(i + 1)},
                     {"status", "completed"},
                     {"created_at", 1'700'000'000'000ULL + static_cast<std::uint64_t>(i) * 60'000},
                     {"started_at", 1'700'000'000'000ULL + static_cast<std::uint64_t>(i) * 60'000},
                     {"finished_at", 1'700'000'000'000ULL + static_cast<std::uint64_t>(i) * 60'000 + 81'234},
                     {"run_dir", run.string()},
                     {"steps", 12}});
  }
  write_text(home / ".norva" / "app" / "tasks.json", tasks.dump());
}

// The first painted composer, in milliseconds after the launch address was
// opened in a fresh tab: a script set before the page loads waits for the
// composer and then for the frame that shows it.
double first_draw_ms(const cdp::RawCdpClient& client, const std::string& launch_url) {
  const std::string target =
      client.call("Target.createTarget", {{"url", "about:blank"}}, kNoStop).at("targetId").get<std::string>();
  const std::string session =
      client.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, kNoStop).at("sessionId").get<std::string>();
  const auto timeout = std::chrono::seconds(60);
  client.call_with_timeout("Page.enable", json::object(), session, timeout, kNoStop);
  client.call_with_timeout("Page.addScriptToEvaluateOnNewDocument",
                           {{"source", R"(
if (location.pathname === '/') {
  const seen = () => {
    if (!document.getElementById('composer-input')) return false;
    requestAnimationFrame(() => setTimeout(() => { window.__norvaFirstDraw = performance.timeOrigin + performance.now(); }, 0));
    return true;
  };
  const watch = () => {
    if (seen()) return;
    new MutationObserver((_, observer) => { if (seen()) observer.disconnect(); })
        .observe(document, {childList: true, subtree: true});
  };
  watch();
})"}},
                           session, timeout, kNoStop);
  const double opened = std::chrono::duration<double, std::milli>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  client.call_with_timeout("Page.navigate", {{"url", launch_url}}, session, timeout, kNoStop);
  double drawn = 0;
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (drawn == 0 && std::chrono::steady_clock::now() < give_up) {
    const auto reply = client.call_with_timeout(
        "Runtime.evaluate", {{"expression", "window.__norvaFirstDraw || 0"}, {"returnByValue", true}}, session,
        timeout, kNoStop);
    drawn = reply.at("result").value("value", 0.0);
    if (drawn == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  client.call("Target.closeTarget", {{"targetId", target}}, kNoStop);
  if (drawn == 0) throw std::runtime_error("the composer was never drawn");
  return drawn - opened;
}

void first_draw(benchmark::State& state, int tasks) {
  if (auto missing = testing::chromium_missing()) {
    state.SkipWithError(missing->c_str());
    return;
  }
  testing::ChromiumBrowser browser;
  const cdp::RawCdpClient client = cdp::RawCdpClient::connect(browser.ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir home;
    seed_history(home.path(), tasks);
    testing::NorvaApp::Options options;
    options.home = home.path();
    options.launch = false;
    testing::NorvaApp app(options);
    state.ResumeTiming();
    state.SetIterationTime(first_draw_ms(client, app.launch_url()) / 1000.0);
    state.PauseTiming();
    app.stop(SIGTERM);
    state.ResumeTiming();
  }
}

void BM_FirstDrawEmptyHistory(benchmark::State& state) { first_draw(state, 0); }
BENCHMARK(BM_FirstDrawEmptyHistory)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_FirstDraw1000Tasks(benchmark::State& state) { first_draw(state, kTasks); }
BENCHMARK(BM_FirstDraw1000Tasks)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The headers the window's requests carry (Chromium offers these encodings).
httplib::Headers window_headers(const testing::NorvaApp& app, bool with_key) {
  auto headers = app.session_headers(with_key);
  headers.emplace("Accept-Encoding", "gzip, deflate, br, zstd");
  return headers;
}

void BM_CommandRoundTripReusedConnection(benchmark::State& state) {
  testing::NorvaApp app;
  httplib::Client client("127.0.0.1", app.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as Chromium's sockets: a body never waits behind its head
  client.set_decompress(false);
  client.set_read_timeout(std::chrono::seconds(120));
  const auto headers = window_headers(app, true);
  for (auto _ : state) {
    const auto res = client.Post("/ipc/cdp_status", headers, "{}", "application/json");
    if (!res || res->status != 200) state.SkipWithError("the command failed");
  }
  app.stop(SIGTERM);
}
BENCHMARK(BM_CommandRoundTripReusedConnection)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void BM_ServeBundle(benchmark::State& state) {
  testing::NorvaApp app;
  const auto page = app.request("GET", "/", app.session_headers(false));
  std::smatch found;
  if (!std::regex_search(page.body, found, std::regex(R"re(src="(/assets/[^"]+\.js)")re"))) {
    state.SkipWithError("the page names no script bundle");
    return;
  }
  const std::string bundle = found[1];
  httplib::Client client("127.0.0.1", app.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as Chromium's sockets: a body never waits behind its head
  client.set_decompress(false);
  client.set_read_timeout(std::chrono::seconds(120));
  const auto headers = window_headers(app, false);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto res = client.Get(bundle.c_str(), headers);
    if (!res || res->status != 200) state.SkipWithError("the bundle was not served");
    bytes = res ? res->body.size() : 0;
  }
  state.counters["wire_kb"] = static_cast<double>(bytes) / 1024.0;
  app.stop(SIGTERM);
}
BENCHMARK(BM_ServeBundle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void BM_TaskList1000OverHttp(benchmark::State& state) {
  testing::TempDir home;
  seed_history(home.path(), kTasks);
  testing::NorvaApp::Options options;
  options.home = home.path();
  testing::NorvaApp app(options);
  httplib::Client client("127.0.0.1", app.port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as Chromium's sockets: a body never waits behind its head
  client.set_decompress(false);
  client.set_read_timeout(std::chrono::seconds(120));
  const auto headers = window_headers(app, true);
  for (auto _ : state) {
    const auto res = client.Post("/ipc/agent_task_list", headers, "{}", "application/json");
    if (!res || res->status != 200) state.SkipWithError("the task list failed");
  }
  app.stop(SIGTERM);
}
BENCHMARK(BM_TaskList1000OverHttp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// Memory once the window has drawn the history of 1,000 tasks and idles.
void BM_ResidentMemory1000TasksWindowOpen(benchmark::State& state) {
  if (auto missing = testing::chromium_missing()) {
    state.SkipWithError(missing->c_str());
    return;
  }
  testing::ChromiumBrowser browser;
  const cdp::RawCdpClient client = cdp::RawCdpClient::connect(browser.ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
  for (auto _ : state) {
    testing::TempDir home;
    seed_history(home.path(), kTasks);
    testing::NorvaApp::Options options;
    options.home = home.path();
    options.launch = false;
    testing::NorvaApp app(options);
    const auto target = client.call("Target.createTarget", {{"url", app.launch_url()}}, kNoStop);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    state.counters["rss_mb"] = resident_megabytes(app.process().pid());
    client.call("Target.closeTarget", {{"targetId", target.at("targetId")}}, kNoStop);
    app.stop(SIGTERM);
  }
}
BENCHMARK(BM_ResidentMemory1000TasksWindowOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// From SIGTERM to the end of the process while a window's keep-alive
// connection and its event stream are open and idle.
void BM_SigtermWithIdleConnection(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    testing::NorvaApp app;
    testing::EventStreamReader events(app);
    if (!events.wait_connected(std::chrono::seconds(30))) {
      state.SkipWithError("the event stream did not open");
      break;
    }
    httplib::Client client("127.0.0.1", app.port());
    client.set_keep_alive(true);
    const auto listed = client.Post("/ipc/agent_task_list", app.session_headers(), "{}", "application/json");
    if (!listed || listed->status != 200) {
      state.SkipWithError("the task list failed");
      break;
    }
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(app.process().pid(), SIGTERM);
    const auto status = app.process().wait(std::chrono::seconds(60));
    const auto ended = std::chrono::steady_clock::now();
    if (!status) {
      state.SkipWithError("norva still runs 60 s after SIGTERM");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(ended - signalled).count());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SigtermWithIdleConnection)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// `count` loopback connections that each send `bytes` at once; a thread
// notes when each is first answered (a reply or the server's close).
class HeadWave {
 public:
  HeadWave(int port, const std::string& bytes, int count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      }
      fds_.push_back(fd);
    }
    sent_at_ = std::chrono::steady_clock::now();
    answered_ms_.assign(fds_.size(), -1);
    watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  }
  ~HeadWave() {
    watcher_ = {};  // stops and joins
    for (const int fd : fds_) ::close(fd);
  }
  HeadWave(const HeadWave&) = delete;
  HeadWave& operator=(const HeadWave&) = delete;

  // Milliseconds from sending to the answer; -1 for a connection not answered.
  std::vector<double> answered_ms() {
    watcher_ = {};  // stops and joins
    return answered_ms_;
  }

 private:
  void watch(std::stop_token stop) {
    std::vector<pollfd> polled;
    while (!stop.stop_requested()) {
      polled.clear();
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (answered_ms_[i] < 0) polled.push_back({fds_[i], POLLIN, 0});
      }
      if (polled.empty()) return;
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      const double now = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent_at_).count();
      for (const pollfd& entry : polled) {
        if (entry.revents == 0) continue;
        const auto at = std::find(fds_.begin(), fds_.end(), entry.fd) - fds_.begin();
        answered_ms_[static_cast<std::size_t>(at)] = now;
      }
    }
  }

  std::vector<int> fds_;
  std::chrono::steady_clock::time_point sent_at_;
  std::vector<double> answered_ms_;  // written by the watcher until it is joined
  std::jthread watcher_;
};

// Waves of 70 heads ending in a bare LF blank line, one every 5 s for 30 s,
// while commands run one after another on fresh connections: the seconds
// spent in commands that took over 1 s, the slowest command, and how long a
// malformed head waited for its answer.
void BM_CommandsAmongBareLfHeadWaves(benchmark::State& state) {
  constexpr auto kWaves = std::chrono::seconds(30);
  constexpr auto kWaveEvery = std::chrono::seconds(5);
  constexpr int kWave = 70;
  for (auto _ : state) {
    testing::NorvaApp app;
    const std::string head = "GET / HTTP/1.1\r\nHost: " + app.host() + "\n\n";
    std::atomic<bool> done{false};
    std::vector<double> command_ms;
    std::thread commands([&] {
      while (!done.load()) {
        httplib::Client client("127.0.0.1", app.port());
        client.set_read_timeout(std::chrono::seconds(120));
        const auto started = std::chrono::steady_clock::now();
        const auto res = client.Post("/ipc/cdp_status", app.session_headers(), "{}", "application/json");
        command_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        if (!res || res->status != 200) break;
      }
    });
    std::vector<std::unique_ptr<HeadWave>> waves;
    const auto began = std::chrono::steady_clock::now();
    for (auto wave = began; wave < began + kWaves; wave += kWaveEvery) {
      std::this_thread::sleep_until(wave);
      waves.push_back(std::make_unique<HeadWave>(app.port(), head, kWave));
    }
    std::this_thread::sleep_until(began + kWaves);
    done = true;
    commands.join();
    // The last wave gets more than the server's 5 s read time-out to be answered.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    double slow_seconds = 0;
    for (const double ms : command_ms) slow_seconds += ms > 1000 ? ms / 1000 : 0;
    double worst_head_ms = 0;
    std::size_t unanswered = 0;
    for (const auto& wave : waves) {
      for (const double ms : wave->answered_ms()) {
        if (ms < 0) ++unanswered;
        worst_head_ms = std::max(worst_head_ms, ms);
      }
    }
    state.counters["commands"] = static_cast<double>(command_ms.size());
    state.counters["slow_command_s"] = slow_seconds;
    state.counters["worst_command_ms"] = command_ms.empty() ? 0 : *std::max_element(command_ms.begin(), command_ms.end());
    state.counters["worst_head_answer_ms"] = worst_head_ms;
    state.counters["heads_unanswered"] = static_cast<double>(unanswered);
    app.stop(SIGTERM);
  }
}
BENCHMARK(BM_CommandsAmongBareLfHeadWaves)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A task of kSteps tool steps: each iteration measures from the model's
// first request to its last, over the steps between them. A reply that waited
// for a delayed ACK adds about 40 ms to each step.
void BM_ScriptedModelStep(benchmark::State& state) {
  constexpr int kSteps = 20;
  if (auto missing = testing::chromium_missing()) {
    state.SkipWithError(missing->c_str());
    return;
  }
  testing::ChromiumBrowser chromium;
  testing::ScriptedLlmServer model;
  testing::TempDir home;
  write_text(home.path() / "notes.txt", "tea at four\n");
  testing::NorvaApp app(testing::NorvaApp::Options{
      .env = {{"NORVA_CDP_URL", "http://127.0.0.1:" + std::to_string(chromium.port())},
              {"NORVA_DEEPSEEK_BASE_URL", model.base_url()},
              {"DEEPSEEK_API_KEY", "sk-bench-step"}},
      .home = home.path()});
  std::size_t asked = 0;
  for (auto _ : state) {
    for (int i = 0; i < kSteps; ++i) {
      json reply = testing::ScriptedLlmServer::tool_calls_reply(
          {{"c" + std::to_string(i), "read_file", {{"path", (home.path() / "notes.txt").string()}}}});
      reply["choices"][0]["message"]["reasoning_content"] = "Read the notes again.";
      model.push(reply);
    }
    model.push(testing::ScriptedLlmServer::text_reply("Tea is at four."));
    const auto started = app.invoke("agent_task_start", {{"task", "when is tea"}, {"sites", json::array({"web"})},
                                                         {"provider", "deepseek"}});
    if (started.status != 200 || !model.wait_for_requests(asked + 1, std::chrono::seconds(60))) {
      state.SkipWithError("the task did not reach the model");
      break;
    }
    const auto first = std::chrono::steady_clock::now();
    if (!model.wait_for_requests(asked + kSteps + 1, std::chrono::seconds(120))) {
      state.SkipWithError("the task did not finish its steps");
      break;
    }
    const auto last = std::chrono::steady_clock::now();
    asked += kSteps + 1;
    state.SetIterationTime(std::chrono::duration<double>(last - first).count() / kSteps);
  }
  app.stop(SIGTERM);
}
BENCHMARK(BM_ScriptedModelStep)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
}  // namespace norva::shell

BENCHMARK_MAIN();
