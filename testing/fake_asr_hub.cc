#include "testing/fake_asr_hub.h"

#include <algorithm>
#include <stdexcept>

#include <httplib.h>

#include "testing/loopback_server.h"

namespace norva::testing {

std::string fake_norva_asr_path() { return NORVA_FAKE_ASR_HELPER; }

FakeAsrHub::FakeAsrHub() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<File> file;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req.path);
      if (auto it = files_.find(req.path); it != files_.end()) file = it->second;
    }
    if (!file) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.status = file->status;
    if (!file->location.empty()) res.set_header("Location", file->location);
    if (file->status != 200) {
      res.set_content(file->body, "text/plain");
      return;
    }
    auto body = std::make_shared<std::string>(file->body);
    const std::size_t stall_at = file->stall_after.value_or(body->size() + 1);
    const auto slice_delay = file->slice_delay;
    auto provide = [this, body, stall_at, slice_delay](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= body->size()) {
        sink.done();
        return true;
      }
      if (offset >= stall_at) {
        while (!closing_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
      }
      if (slice_delay.count() > 0) std::this_thread::sleep_for(slice_delay);
      const std::size_t end = std::min({body->size(), offset + 16384, stall_at > offset ? stall_at : body->size()});
      return sink.write(body->data() + offset, end - offset);
    };
    if (file->send_length) {
      const std::size_t length = file->declared_length.value_or(body->size());
      res.set_content_provider(length, "application/octet-stream",
                               [provide, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= body->size()) return false;  // a short body: drop the connection
                                 return provide(offset, sink);
                               });
    } else {
      res.set_chunked_content_provider("application/octet-stream", provide);
    }
  });
  port_ = bind_loopback(*server_);
  if (port_ <= 0) throw std::runtime_error("fake ASR hub: cannot bind a loopback port");
  thread_ = std::jthread([this] { server_->listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("fake ASR hub did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeAsrHub::~FakeAsrHub() {
  closing_ = true;
  stop_loopback(*server_, port_);
  if (thread_.joinable()) thread_.join();
}

std::string FakeAsrHub::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeAsrHub::put(const std::string& path, File file) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(file);
}

std::vector<std::string> FakeAsrHub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace norva::testing
