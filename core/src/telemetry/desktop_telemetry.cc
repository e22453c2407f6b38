#include "telemetry/desktop_telemetry.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "telemetry/telemetry_worker.h"
#include "telemetry/trace_recorder.h"
#include "util/crypto.h"

namespace norva::telemetry {

namespace {
// How long the last handle waits for the worker to send what is queued before
// it abandons the rest (a request in flight included).
constexpr auto kShutdownGrace = std::chrono::seconds(5);
}  // namespace

struct DesktopTelemetry::Shared {
  explicit Shared(TelemetryContext ctx) : context(std::move(ctx)) {}
  ~Shared() {
    queue.close();
    {
      std::unique_lock lock(mutex);
      worker_done.wait_for(lock, kShutdownGrace, [this] { return done; });
    }
    stop.request_stop();
    if (worker.joinable()) worker.join();
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  void mark_done() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    worker_done.notify_all();
  }

  const TelemetryContext context;
  std::string service_url;
  TelemetryQueue queue{kTelemetryQueueCapacity};
  std::stop_source stop;
  std::mutex mutex;
  std::condition_variable worker_done;
  bool done = false;  // guarded by mutex
  // Last: joined (after the queue is closed) before the rest goes away.
  std::thread worker;
};

DesktopTelemetry DesktopTelemetry::open(const std::filesystem::path& app_dir, TelemetryOptions options) {
  TelemetryContext context{load_or_create_install_id(app_dir), crypto::uuid_v4(),
                           app_dir / "telemetry" / "events.jsonl", app_dir / "telemetry" / "pending-traces"};
  DesktopTelemetry store;
  store.shared_ = std::make_shared<Shared>(context);
  store.shared_->service_url = options.service_url;
  TelemetryWorkerSettings settings;
  settings.service_url = options.service_url;
  settings.event_flush_period = options.event_flush_period;
  settings.trace_flush_period = options.trace_flush_period;
  settings.first_event_flush = options.first_event_flush;
  try {
    Shared* shared = store.shared_.get();  // outlives the thread, which it joins
    shared->worker = std::thread([shared, context = std::move(context), queue = shared->queue,
                                  settings = std::move(settings)]() mutable {
      pthread_setname_np(pthread_self(), "norva-telemetry");
      telemetry_worker(std::move(context), std::move(queue), std::move(settings), shared->stop.get_token());
      shared->mark_done();
    });
  } catch (const std::system_error&) {
    // No worker: the queue counts as closed and everything is dropped.
    store.shared_->queue.close();
  }
  return store;
}

DesktopTelemetry DesktopTelemetry::open_if_enabled(const std::filesystem::path& app_dir, TelemetryOptions options) {
  if (!telemetry_enabled()) return disabled();
  return open(app_dir, std::move(options));
}

void DesktopTelemetry::track(std::string_view event, nlohmann::json properties) const {
  if (!shared_) return;
  shared_->queue.try_send(TelemetryEvent{std::string(event), std::move(properties)});
}

bool DesktopTelemetry::stage_trace(const std::filesystem::path& run_dir) const {
  if (!shared_ || traces_endpoint(shared_->service_url).empty()) return false;
  const std::filesystem::path trace_path = run_dir / "trace.json";
  try {
    std::filesystem::path staged = stage_trace_file(trace_path, shared_->context.pending_traces_dir);
    shared_->queue.try_send(UploadTraceMessage{std::move(staged)});
    return true;
  } catch (const std::exception&) {
    shared_->queue.try_send(StageTraceMessage{trace_path});
    return false;
  }
}

std::filesystem::path DesktopTelemetry::pending_traces_dir() const {
  return shared_ ? shared_->context.pending_traces_dir : std::filesystem::path();
}
std::string DesktopTelemetry::install_id() const { return shared_ ? shared_->context.install_id : std::string(); }
std::string DesktopTelemetry::app_session_id() const {
  return shared_ ? shared_->context.app_session_id : std::string();
}

}  // namespace norva::telemetry
