#include "shell/instance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/norva_app.h"
#include "testing/test_env.h"
#include "util/error.h"
#include "util/fs.h"

namespace norva::shell {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::NorvaApp;

const std::string kKey(64, 'a');

stdfs::path app_dir(const stdfs::path& home) { return home / ".norva" / "app"; }

TEST(InstanceRecordTest, RoundTripsPrivatelyAndRefusesMalformedRecords) {
  testing::TempDir dir;
  write_instance_record(dir.path(), {4242, 51234, kKey});
  const auto record = read_instance_record(dir.path());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, 4242);
  EXPECT_EQ(record->port, 51234);
  EXPECT_EQ(record->session_key, kKey);
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / kInstanceRecordFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  for (const std::string text : {R"({"pid":1,"port":0,"session_key":""})", R"({"pid":1,"port":70000})",
                                 R"({"pid":1,"port":80,"session_key":"ABC"})", R"({"port":80})", "not json",
                                 R"({"pid":1,"port":80,"port":81})"}) {
    SCOPED_TRACE(text);
    fs::write_file_atomic(dir.path() / kInstanceRecordFile, text);
    EXPECT_FALSE(read_instance_record(dir.path()));
  }
}

TEST(InstanceClaimTest, AStaleLockIsTakenOverAndAHeldOneWithoutAnswerIsReported) {
  testing::TempDir dir;
  // The previous holder died: its lock file and record are left behind.
  fs::write_file_atomic(dir.path() / kInstanceLockFile, "");
  write_instance_record(dir.path(), {999'999'999, 51234, kKey});
  auto first = claim_instance(dir.path(), false, 0ms);
  ASSERT_TRUE(first.lock);
  EXPECT_FALSE(first.handover);

  // Held, and no live process says where it listens.
  try {
    claim_instance(dir.path(), false, 300ms);
    ADD_FAILURE() << "a held lock was taken";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("norva is already running for"), std::string::npos) << e.what();
  }
  first.lock->release();
  EXPECT_TRUE(claim_instance(dir.path(), false, 0ms).lock);
}

// A listening socket on 127.0.0.1:<port> held by the test.
struct Listener {
  explicit Listener(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    int yes = 1;  // past the last run's lingering connections, as norva binds
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0;
  }
  ~Listener() { ::close(fd); }
  int fd;
  bool bound = false;
};

TEST(InstanceStartTest, ARestartKeepsPortAndSessionAndATakenPortIsReplacedAndRemembered) {
  testing::TempDir home;
  int port = 0;
  std::string cookie;
  std::string key;
  {
    NorvaApp first(NorvaApp::Options{.home = home.path()});
    port = first.port();
    cookie = first.cookie();
    key = first.key();
    const auto record = read_instance_record(app_dir(home.path()));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->port, port);
    EXPECT_EQ(record->pid, first.process().pid());
    EXPECT_EQ(fmt::format("norva_key_{}={}", port, record->session_key), cookie);
    EXPECT_EQ(first.stop(SIGTERM).exit_code, 0);
  }
  {
    NorvaApp second(NorvaApp::Options{.home = home.path(), .launch = false});
    EXPECT_EQ(second.port(), port);
    // The page of the first run still works: same origin, same key.
    const httplib::Headers old_session{{"Cookie", cookie},
                                       {"X-Norva-Key", key},
                                       {"Origin", second.origin()},
                                       {"Sec-Fetch-Site", "same-origin"}};
    EXPECT_EQ(second.request("POST", "/ipc/agent_task_list", old_session, "{}", "application/json").status, 200);
    EXPECT_EQ(second.stop(SIGTERM).exit_code, 0);
  }
  Listener squatter(port);
  ASSERT_TRUE(squatter.bound);
  NorvaApp third(NorvaApp::Options{.home = home.path()});
  EXPECT_NE(third.port(), port);
  EXPECT_EQ(read_instance_record(app_dir(home.path()))->port, third.port());
  EXPECT_EQ(third.invoke("agent_task_list").status, 200);
}

TEST(InstanceStartTest, ASecondStartHandsOverAFreshLaunchAddressAndExits) {
  NorvaApp first;
  NorvaApp second(NorvaApp::Options{.home = first.home(), .launch = false});
  const auto status = second.process().wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0) << second.stderr_text();
  EXPECT_EQ(second.port(), first.port());
  EXPECT_NE(second.launch_url(), first.launch_url());
  // The handed-over address opens a session of the running instance, once.
  second.open_session();
  EXPECT_EQ(second.key(), first.key());
  EXPECT_EQ(first.invoke("agent_task_list").status, 200);
  const std::string target = second.launch_url().substr(second.origin().size());
  EXPECT_EQ(first.request("GET", target, {{"Sec-Fetch-Site", "none"}}).status, 403);
}

// The lock file is only a name: deleted under a running norva, a new one
// beside it must not let a second instance in.
TEST(InstanceStartTest, ADeletedLockFileStillHandsOverToTheRunningInstance) {
  NorvaApp first;
  stdfs::remove(app_dir(first.home()) / kInstanceLockFile);
  NorvaApp second(NorvaApp::Options{.home = first.home(), .launch = false});
  const auto status = second.process().wait(30s);
  ASSERT_TRUE(status) << "a second instance started";
  EXPECT_EQ(status->exit_code, 0) << second.stderr_text();
  EXPECT_EQ(second.port(), first.port());
  const auto record = read_instance_record(app_dir(first.home()));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, first.process().pid());
  EXPECT_EQ(record->port, first.port());
}

TEST(InstanceStartTest, PagesWithoutASessionExplainWhatToDoInBothLanguages) {
  NorvaApp app;
  const httplib::Headers navigation{{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
  const std::string used = app.launch_url().substr(app.origin().size());
  struct Case {
    std::string what;
    std::string target;
    httplib::Headers headers;
    std::string says;
  };
  httplib::Headers stale = navigation;
  stale.emplace("Cookie", fmt::format("norva_key_{}={}", app.port(), std::string(64, '0')));
  for (const auto& c : std::vector<Case>{{"used launch address", used, navigation, "already used"},
                                         {"no cookie", "/", navigation, "no valid norva session"},
                                         {"stale cookie after a reset", "/", stale, "no valid norva session"}}) {
    SCOPED_TRACE(c.what);
    const auto reply = app.request("GET", c.target, c.headers);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.content_type, "text/html; charset=utf-8");
    EXPECT_NE(reply.body.find(c.says), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("请重新启动 norva"), std::string::npos);
    EXPECT_NE(reply.body.find("norva --no-window"), std::string::npos);
  }
  // Commands keep a bare refusal that tells the page its session ended.
  httplib::Headers command = app.session_headers();
  command.erase("Cookie");
  const auto refused = app.request("POST", "/ipc/agent_task_list", command, "{}", "application/json");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "session ended");

  const auto icon = app.request("GET", "/favicon.ico", app.session_headers(false));
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.content_type, "image/x-icon");
  ASSERT_GE(icon.body.size(), 22u);
  EXPECT_EQ(icon.body.substr(0, 4), std::string("\0\0\1\0", 4));
  EXPECT_EQ(icon.body.size(), 6u + 16u + 40u + 32u * 32u * 4u + 32u * 4u);
}

}  // namespace
}  // namespace norva::shell
