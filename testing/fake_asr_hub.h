#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace norva::testing {

// The built stand-in for the recognition program (testing/fake_norva_asr).
std::string fake_norva_asr_path();

// A model hub on 127.0.0.1 (a free port) serving files by path for the
// speech model installer: with or without Content-Length, as a redirect, as
// an error status, or stalling part way. Records every requested path.
class FakeAsrHub {
 public:
  struct File {
    std::string body;
    bool send_length = true;  // false: chunked, no Content-Length
    int status = 200;
    std::string location;  // with a 3xx status: the Location header
    // Declared length to send instead of the body's own (needs send_length).
    std::optional<std::size_t> declared_length;
    // Send this many bytes, then stall until the hub is destroyed.
    std::optional<std::size_t> stall_after;
    // Pause this long before each slice of at most 16 KiB (a slow download).
    std::chrono::milliseconds slice_delay{0};
  };

  FakeAsrHub();
  ~FakeAsrHub();
  FakeAsrHub(const FakeAsrHub&) = delete;
  FakeAsrHub& operator=(const FakeAsrHub&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  std::string url(const std::string& path) const { return base_url() + path; }

  void put(const std::string& path, File file);
  std::vector<std::string> requests() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, File> files_;     // guarded by mutex_
  std::vector<std::string> requests_;     // guarded by mutex_
  std::atomic<bool> closing_{false};
  std::jthread thread_;
};

}  // namespace norva::testing
