// OCR stays on the machine: recognising an image looks up no name (the
// runtime's telemetry client would look up its collector) and leaves no
// telemetry store in the home or cache folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/ocr/ocr_engine.h"
#include "platform/process.h"
#include "platform/process_hardening.h"
#include "testing/test_env.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::runtime {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

// A name server on 127.0.0.1:53 of the test's own network namespace that
// answers every question "no such name" and keeps the names it was asked.
class RecordingResolver {
 public:
  RecordingResolver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      error_ = std::string("bind 127.0.0.1:53: ") + std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingResolver() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  RecordingResolver(const RecordingResolver&) = delete;
  RecordingResolver& operator=(const RecordingResolver&) = delete;

  const std::string& error() const { return error_; }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  // The question's name, from its labels after the 12-byte header.
  static std::string question_name(const unsigned char* data, std::size_t size) {
    std::string name;
    for (std::size_t at = 12; at < size && data[at] != 0;) {
      const std::size_t length = data[at++];
      if (length > 63 || at + length > size) return name + "(malformed)";
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(data + at), length);
      at += length;
    }
    return name;
  }

  void serve() {
    unsigned char buffer[1500];
    while (!stopping_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      const ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
      if (got < 12) continue;
      {
        std::lock_guard lock(mutex_);
        names_.push_back(question_name(buffer, static_cast<std::size_t>(got)));
      }
      buffer[2] |= 0x80;                                 // a response
      buffer[3] = static_cast<unsigned char>(0x80 | 3);  // recursion available, NXDOMAIN
      std::memset(buffer + 6, 0, 6);                     // no answer, authority or additional records
      ::sendto(fd_, buffer, static_cast<std::size_t>(got), 0, reinterpret_cast<const sockaddr*>(&from), from_size);
    }
  }

  int fd_ = -1;
  std::string error_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> names_;  // guarded by mutex_
  std::thread thread_;
};

bool write_proc_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// In a mount namespace of its own, /etc/resolv.conf becomes `resolv_conf`.
// As root the process may do so itself; otherwise a user namespace that maps
// the user to itself gives it the right.
std::string use_resolver_configuration(const stdfs::path& resolv_conf) {
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (!write_proc_file("/proc/self/setgroups", "deny") ||
        !write_proc_file("/proc/self/uid_map", fmt::format("{0} {0} 1", uid)) ||
        !write_proc_file("/proc/self/gid_map", fmt::format("{0} {0} 1", gid))) {
      return std::string("map the user into its namespace: ") + std::strerror(errno);
    }
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("make / private: ") + std::strerror(errno);
  }
  if (::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("bind /etc/resolv.conf: ") + std::strerror(errno);
  }
  return "";
}

// The runtime's client first looks up its collector about nine seconds after
// the runtime starts; the process stays up well past that.
constexpr auto kObservedFor = std::chrono::seconds(20);

TEST(OcrOfflineTest, RecognisingAnImageAsksNoNameAndKeepsNoTelemetryStore) {
  if (const char* resolv_conf = std::getenv("NORVA_TEST_OCR_RESOLV_CONF"); resolv_conf != nullptr) {
    // The child: its names go to the test's resolver.
    const std::string error = use_resolver_configuration(resolv_conf);
    ASSERT_EQ(error, "");
    const OcrBatchResult result =
        recognize_image_file(stdfs::path(NORVA_FIXTURES_DIR) / "media_samples" / "sample.png", 1);
    std::printf("recognised=%zu error=%s\n", result.items.size(),
                result.items.empty() ? "" : result.items[0].error.c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(kObservedFor);
    return;
  }
  RecordingResolver resolver;
  ASSERT_EQ(resolver.error(), "") << "the test needs its own network namespace (testing/private_network.h)";
  testing::TempDir dir;
  const stdfs::path home = dir.path() / "home";
  const stdfs::path cache = dir.path() / "cache";
  stdfs::create_directories(home);
  stdfs::create_directories(cache);
  const stdfs::path resolv_conf = dir.path() / "resolv.conf";
  fs::write_file_atomic(resolv_conf, "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n");

  // The variable that turns the client off is not inherited from the test:
  // what keeps it off is the engine's own doing.
  std::vector<std::string> env;
  const std::string switch_off = std::string(platform::kOnnxRuntimeTelemetryVariable) + "=";
  for (std::string& entry : platform::environment_without_secrets()) {
    if (entry.rfind(switch_off, 0) != 0) env.push_back(std::move(entry));
  }
  platform::ProcessOptions options;
  options.argv = {stdfs::read_symlink("/proc/self/exe").string(),
                  "--gtest_filter=OcrOfflineTest.RecognisingAnImageAsksNoNameAndKeepsNoTelemetryStore"};
  options.env = std::move(env);
  options.env_overrides = {{"NORVA_TEST_OCR_RESOLV_CONF", resolv_conf.string()},
                           {"HOME", home.string()},
                           {"XDG_CACHE_HOME", cache.string()}};
  const platform::ProcessResult result = platform::run_process(options, std::chrono::minutes(5), kNoStop);
  ASSERT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
  EXPECT_THAT(result.stdout_text, HasSubstr("recognised=1 error=\n"));

  EXPECT_THAT(resolver.names(), ::testing::IsEmpty());
  for (const stdfs::path& root : {home, cache}) {
    for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
      EXPECT_NE(entry.path().filename(), "Microsoft") << entry.path();
    }
  }
}

}  // namespace
}  // namespace norva::runtime
