#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/runs/conversation.h"
#include "tasks/task_snapshot.h"
#include "testing/norva_app.h"
#include "testing/test_env.h"
#include "util/time.h"

namespace norva {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

constexpr const char* kReplyStillRunning = "task is still running — wait for it to finish before replying";

// A home holding one finished task with a conversation of one turn, and one
// finished task without a conversation.
struct ReplyHome {
  testing::TempHome home;
  stdfs::path session = home.home() / ".norva" / "runs" / "20260101_120000_web_find_coffee";

  ReplyHome() {
    agent::create_conversation_session(session, std::nullopt)
        .finish_run("find coffee", "two cafés", session / "turn-01_find_coffee", "completed");
    tasks::AgentTaskSnapshot done;
    done.task_id = "task-1-1";
    done.task = "find coffee";
    done.sites = {"web"};
    done.provider = "deepseek";
    done.status = "completed";
    done.created_at = 1765963200000;
    done.finished_at = 1765963260000;
    done.session_dir = session.string();
    done.run_dir = (session / "turn-01_find_coffee").string();
    done.final_text = "two cafés";
    done.steps = 3;
    tasks::AgentTaskSnapshot orphan = done;
    orphan.task_id = "task-1-2";
    orphan.session_dir.reset();
    tasks::save_tasks({done, orphan});
  }
};

// A loopback port that takes connections and never answers: a browser
// endpoint behind it keeps a connect attempt (and so the queued turn) waiting
// for the client's time-out.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(TaskReplyTest, RefusalsComeInOrderAndChangeNothing) {
  ReplyHome seeded;
  testing::NorvaApp app({.env = {{"DEEPSEEK_API_KEY", "sk-reply-test"}}, .home = seeded.home.home()});
  const struct {
    json args;
    std::string error;
  } cases[] = {
      {{{"taskId", "task-9-9"}, {"message", "  \n "}}, "message is empty"},  // the message is checked first
      {{{"taskId", "task-9-9"}, {"message", "and tea?"}}, "unknown task: task-9-9"},
      {{{"taskId", "task-1-1"}, {"message", "and tea?"}, {"sites", {"auto", "x"}}},
       "auto cannot be combined with selected platforms"},
      {{{"taskId", "task-1-2"}, {"message", "and tea?"}}, "task has no conversation to continue"},
  };
  for (const auto& c : cases) {
    const auto reply = app.invoke("agent_task_reply", c.args);
    EXPECT_EQ(reply.status, 422) << c.args.dump();
    EXPECT_EQ(reply.json(), c.error) << c.args.dump();
  }
  EXPECT_EQ(app.invoke("agent_task_get", {{"taskId", "task-1-1"}}).json().at("status"), "completed");
  EXPECT_FALSE(stdfs::exists(seeded.session / "turn-02_and_tea"));
}

TEST(TaskReplyTest, AReplyQueuesANewTurnAndASecondReplyIsRefused) {
  ReplyHome seeded;
  // The browser never answers, so the new turn stays queued for seconds.
  SilentPort browser;
  testing::NorvaApp app({.env = {{"DEEPSEEK_API_KEY", "sk-reply-test"}, {"NORVA_CDP_URL", browser.url()}},
                         .home = seeded.home.home()});
  const auto reply = app.invoke("agent_task_reply", {{"taskId", "task-1-1"}, {"message", "  and tea?  "}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json summary = reply.json();
  EXPECT_EQ(summary.at("status"), "queued");
  EXPECT_EQ(summary.at("task"), "find coffee");
  EXPECT_EQ(summary.at("current_message"), "and tea?");
  EXPECT_EQ(summary.at("created_at"), 1765963200000u);
  EXPECT_EQ(summary.at("steps"), 0);
  EXPECT_TRUE(summary.at("final_text").is_null());
  EXPECT_TRUE(summary.at("finished_at").is_null());
  EXPECT_EQ(summary.at("sites"), json({"web"}));
  EXPECT_EQ(summary.at("run_dir"), (seeded.session / "turn-02_and_tea").string());
  EXPECT_TRUE(stdfs::is_directory(seeded.session / "turn-02_and_tea"));

  const auto second = app.invoke("agent_task_reply", {{"taskId", "task-1-1"}, {"message", "and cake?"}});
  EXPECT_EQ(second.status, 422);
  EXPECT_EQ(second.json(), kReplyStillRunning);
  EXPECT_FALSE(stdfs::exists(seeded.session / "turn-02_and_cake"));
}

// The finisher marks a task ended a moment before it records the ended run in
// the conversation; a reply in between must not number its turn without it.
TEST(TaskReplyTest, AReplyRightAfterTheFinishWaitsForTheEndedTurnToBeRecorded) {
  ReplyHome seeded;
  const stdfs::path ended_run = seeded.session / "turn-02_and_juice";
  {
    auto tasks = tasks::load_tasks_file();
    ASSERT_FALSE(tasks.empty());
    tasks[0].current_message = "and juice?";
    tasks[0].run_dir = ended_run.string();
    tasks[0].finished_at = static_cast<std::uint64_t>(time_util::now_unix_ms());
    tasks::save_tasks(tasks);
  }
  SilentPort browser;
  testing::NorvaApp app({.env = {{"DEEPSEEK_API_KEY", "sk-reply-test"}, {"NORVA_CDP_URL", browser.url()}},
                         .home = seeded.home.home()});
  std::jthread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    agent::load_conversation_session(seeded.session).finish_run("and juice?", "orange", ended_run, "completed");
  });
  const auto reply = app.invoke("agent_task_reply", {{"taskId", "task-1-1"}, {"message", "and tea?"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json().at("run_dir"), (seeded.session / "turn-03_and_tea").string());
}

}  // namespace
}  // namespace norva
