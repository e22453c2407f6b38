#include <set>
#include <span>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/tools/notes_registry.h"
#include "commands/task_events.h"
#include "commands/watchers.h"
#include "shell/app_context.h"
#include "shell/embedded_files.h"
#include "shell/event_hub.h"
#include "testing/test_env.h"

namespace norva::shell {
namespace {

using nlohmann::json;

AppHandle parts_test_app(tasks::AgentTaskRegistry registry = tasks::AgentTaskRegistry::from_tasks({})) {
  return AppHandle(AppState{runtime::NorvaRuntime::create(), std::move(registry), shell::GoogleAuthState::empty(),
                            shell::FeishuState::idle(), telemetry::DesktopTelemetry::disabled()});
}

std::span<const std::uint8_t> parts_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string parts_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Drains the subscriber's messages of one event name until `count` arrived.
std::vector<EventHub::Message> parts_collect(EventHub::Subscriber& subscriber, std::string_view name,
                                             std::size_t count) {
  std::vector<EventHub::Message> found;
  const Deadline deadline = Deadline::in(std::chrono::seconds(30));
  while (found.size() < count && !deadline.expired()) {
    auto next = subscriber.next(deadline, kNoStop);
    if (next.status == EventHub::Subscriber::Status::Ended) break;
    if (next.status == EventHub::Subscriber::Status::Message && next.message.event == name) {
      found.push_back(std::move(next.message));
    }
  }
  return found;
}

TEST(EmbeddedFilesTest, LookupFallsBackToTheDocument) {
  const EmbeddedFile files[] = {{"/index.html", parts_bytes("<html>doc</html>")},
                                {"/about.html", parts_bytes("about page")},
                                {"/assets/app.js", parts_bytes("console.log(1)")},
                                {"/docs/index.html", parts_bytes("about page")}};
  const EmbeddedFileSet set{files, {}};
  struct Case {
    std::string path;
    std::string served;
  };
  const std::vector<Case> cases = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html/", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/app.js/", "/assets/app.js"},
      {"/assets/%61pp.js", "/assets/app.js"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/missing.png", "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto found = lookup_embedded_file(set, c.path);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, c.served);
  }
  EXPECT_EQ(parts_text(lookup_embedded_file(set, "/")->file->identity), "<html>doc</html>");
  EXPECT_EQ(lookup_embedded_file(set, "/assets/app.js")->content_type, "text/javascript; charset=utf-8");
  const EmbeddedFile without_index[] = {{"/about.html", parts_bytes("about page")}};
  EXPECT_FALSE(lookup_embedded_file(EmbeddedFileSet{without_index, {}}, "/nothing"));
}

TEST(EmbeddedFilesTest, TheEncodingFollowsAcceptEncodingAndEachHasItsOwnValidator) {
  const EmbeddedFile both{"/app.js", parts_bytes("plain"), parts_bytes("BR"), parts_bytes("GZ"), "abc"};
  const EmbeddedFile gzip_only{"/app.js", parts_bytes("plain"), {}, parts_bytes("GZ"), "abc"};
  const EmbeddedFile neither{"/logo.png", parts_bytes("png"), {}, {}, "def"};
  struct Case {
    const EmbeddedFile* file;
    std::string accept;
    std::string encoding;
    std::string bytes;
    std::string etag;
  };
  const std::vector<Case> cases = {
      {&both, "gzip, deflate, br, zstd", "br", "BR", "\"abc-br\""},
      {&both, "gzip, deflate", "gzip", "GZ", "\"abc-gzip\""},
      {&both, "GZIP;q=0.5", "gzip", "GZ", "\"abc-gzip\""},
      {&both, "br;q=0, gzip", "gzip", "GZ", "\"abc-gzip\""},
      {&both, "*", "br", "BR", "\"abc-br\""},
      {&both, "*;q=0, identity", "", "plain", "\"abc\""},
      {&both, "", "", "plain", "\"abc\""},
      {&both, "identity", "", "plain", "\"abc\""},
      {&both, "brotli, xgzip", "", "plain", "\"abc\""},
      {&gzip_only, "br, gzip", "gzip", "GZ", "\"abc-gzip\""},
      {&gzip_only, "br", "", "plain", "\"abc\""},
      {&neither, "br, gzip", "", "png", "\"def\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    const FileRepresentation chosen = choose_representation(*c.file, c.accept);
    EXPECT_EQ(chosen.content_encoding, c.encoding);
    EXPECT_EQ(parts_text(chosen.bytes), c.bytes);
    EXPECT_EQ(chosen.etag, c.etag);
  }
  EXPECT_TRUE(etag_matches("\"abc-br\"", "\"abc-br\""));
  EXPECT_TRUE(etag_matches("\"x\", W/\"abc-br\"", "\"abc-br\""));
  EXPECT_TRUE(etag_matches("*", "\"abc\""));
  EXPECT_FALSE(etag_matches("\"abc\"", "\"abc-br\""));
  EXPECT_FALSE(etag_matches("", "\"abc\""));
}

TEST(EmbeddedFilesTest, TheBuiltInSetHasADocumentInEveryEncoding) {
  const auto found = lookup_embedded_file(embedded_front_end(), "/");
  ASSERT_TRUE(found);
  EXPECT_NE(parts_text(found->file->identity).find("<title>norva</title>"), std::string::npos);
  EXPECT_FALSE(found->file->brotli.empty());
  EXPECT_FALSE(found->file->gzip.empty());
  EXPECT_EQ(found->file->digest.size(), 32u);
  EXPECT_FALSE(found->file->immutable);  // the document is revalidated
  // What the bundler names by content is kept for good.
  for (const EmbeddedFile& file : embedded_front_end().files) {
    if (file.path.starts_with("/assets/index-") && file.path.ends_with(".js")) {
      EXPECT_TRUE(file.immutable);
    }
  }
}

TEST(ApplicationContextTest, TheContextIsBuiltFromTheBuildsConstants) {
  const ApplicationContext context =
      build_context_on_own_thread([] { return generated_context(embedded_front_end()); });
  EXPECT_EQ(context.package.version, (SemanticVersion{0, 6, 6}));
  EXPECT_EQ(context.package.program_name, "norva_app");
  ASSERT_EQ(context.config.app_windows.size(), 1u);
  EXPECT_EQ(context.config.app_windows[0].width, 1180);
  EXPECT_EQ(context.access.size(), 97u);
  EXPECT_TRUE(context.access.allowed("plugin:window|start_dragging"));
  EXPECT_TRUE(context.access.allowed("plugin:event|listen"));
  EXPECT_FALSE(context.access.allowed("plugin:window|set_title"));
  EXPECT_FALSE(context.access.allowed("plugin:dialog|message"));
  EXPECT_FALSE(context.access.allowed("plugin:app|version", "other"));
  EXPECT_EQ(acl_refusal("plugin:window|set_title"), "Command plugin:window|set_title not allowed by ACL");
  EXPECT_THROW(SemanticVersion::parse("0.6"), Error);
  EXPECT_THROW(SemanticVersion::parse("0.06.6"), Error);
}

TEST(ApplicationContextTest, AFailingBuildEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_context_on_own_thread([]() -> ApplicationContext { throw Error("broken build"); }),
              ::testing::ExitedWithCode(101), "generated application context failed during creation");
}

TEST(EventHubTest, ASubscriberTooFarBehindIsDroppedOthersKeepGoing) {
  EventHub hub;
  auto stalled = hub.subscribe();
  auto reading = hub.subscribe();
  for (std::size_t i = 0; i <= EventHub::kMaxBacklog; ++i) {
    hub.publish("e", std::to_string(i));
    if (i % 100 == 0) {
      while (reading->next(Deadline::in(std::chrono::milliseconds(0)), kNoStop).status ==
             EventHub::Subscriber::Status::Message) {
      }
    }
  }
  EXPECT_TRUE(stalled->dropped());
  EXPECT_EQ(stalled->next(Deadline::in(std::chrono::seconds(1)), kNoStop).status, EventHub::Subscriber::Status::Ended);
  EXPECT_FALSE(reading->dropped());
  EXPECT_EQ(hub.subscriber_count(), 1u);
  hub.close();
  EXPECT_EQ(hub.subscribe()->next(Deadline::in(std::chrono::seconds(1)), kNoStop).status,
            EventHub::Subscriber::Status::Ended);
}

tasks::AgentTaskSnapshot parts_task(std::string id, std::string status) {
  tasks::AgentTaskSnapshot task;
  task.task_id = std::move(id);
  task.task = "compare coffee grinders";
  task.sites = tasks::default_task_sites();
  task.status = std::move(status);
  task.created_at = 1000;
  return task;
}

TEST(TaskEventsTest, LiveEventsAreNumberedPerTaskAfterTheDerivedOnes) {
  testing::TempHome home;
  // A failed task's derived timeline holds its one failure event.
  const auto registry = tasks::AgentTaskRegistry::from_tasks({parts_task("task-1-1", "failed")});
  const AppHandle app = parts_test_app(registry);
  auto subscriber = app.events().subscribe();

  commands::emit_task_event(app, &app.registry(), "task-1-1", "step", "step 3");
  commands::emit_task_event(app, &app.registry(), "task-1-1", "", "free text", parts_task("task-1-1", "running"));
  commands::emit_task_event(app, &app.registry(), "task-9-9", "queued", "unknown task");
  commands::emit_task_event(app, nullptr, "task-1-1", "queued", "no registry");

  const auto messages = parts_collect(*subscriber, commands::kTaskEventName, 4);
  ASSERT_EQ(messages.size(), 4u);
  std::vector<json> events;
  for (const auto& message : messages) events.push_back(json::parse(message.data));
  EXPECT_EQ(events[0]["sequence"], 2);
  EXPECT_EQ(events[0]["kind"], "step");
  EXPECT_EQ(events[0]["step"], 3);
  EXPECT_FALSE(events[0].contains("snapshot"));
  EXPECT_EQ(events[1]["sequence"], 3);
  EXPECT_EQ(events[1]["kind"], "assistant");
  EXPECT_EQ(events[1]["snapshot"]["status"], "running");  // the caller's, not the registry's
  EXPECT_EQ(events[2]["sequence"], 0);
  EXPECT_EQ(events[2]["task_id"], "task-9-9");
  EXPECT_EQ(events[3]["sequence"], 0);
  EXPECT_FALSE(app.registry().lock()->event_sequences.contains("task-9-9"));
}

TEST(TaskEventsTest, ConcurrentEventsOfOneTaskNeverShareANumber) {
  testing::TempHome home;
  const AppHandle app = parts_test_app(tasks::AgentTaskRegistry::from_tasks({parts_task("task-1-1", "running")}));
  auto subscriber = app.events().subscribe();
  {
    std::vector<std::jthread> emitters;
    for (int t = 0; t < 6; ++t) {
      emitters.emplace_back([&] {
        for (int n = 0; n < 25; ++n) commands::emit_task_event(app, &app.registry(), "task-1-1", "step", "step 1");
      });
    }
  }
  std::set<std::uint64_t> seen;
  for (const auto& message : parts_collect(*subscriber, commands::kTaskEventName, 150)) {
    EXPECT_TRUE(seen.insert(json::parse(message.data)["sequence"].get<std::uint64_t>()).second);
  }
  EXPECT_EQ(seen.size(), 150u);
  EXPECT_EQ(*seen.begin(), 1u);
  EXPECT_EQ(*seen.rbegin(), 150u);
}

TEST(NotesWatcherTest, ABurstOfChangesLeavesTheWatcherRunning) {
  const AppHandle app = parts_test_app();
  auto subscriber = app.events().subscribe();
  commands::spawn_notes_watcher(app);
  // The watcher subscribes on its own thread: announce until it is listening.
  const Deadline ready = Deadline::in(std::chrono::seconds(30));
  while (!ready.expired()) {
    agent::send_notes_updated({"/runs/probe", "probe"});
    if (subscriber->next(Deadline::in(std::chrono::milliseconds(50)), kNoStop).status ==
        EventHub::Subscriber::Status::Message) {
      break;
    }
  }
  while (subscriber->next(Deadline::in(std::chrono::milliseconds(200)), kNoStop).status ==
         EventHub::Subscriber::Status::Message) {
  }
  for (int i = 0; i < 200; ++i) agent::send_notes_updated({"/runs/r1", "note-" + std::to_string(i)});
  agent::send_notes_updated({"/runs/r1", "after"});
  agent::send_notes_updated({"/runs/r1", "after"});
  std::vector<std::string> payloads;
  const Deadline deadline = Deadline::in(std::chrono::seconds(30));
  while (std::count(payloads.begin(), payloads.end(), R"({"run_dir":"/runs/r1","note_id":"after"})") < 2 &&
         !deadline.expired()) {
    auto next = subscriber->next(deadline, kNoStop);
    if (next.status != EventHub::Subscriber::Status::Message) break;
    EXPECT_EQ(next.message.event, commands::kNotesUpdatedEventName);
    payloads.push_back(next.message.data);
  }
  // Two changes of one note give two identical events, after the burst.
  EXPECT_EQ(std::count(payloads.begin(), payloads.end(), R"({"run_dir":"/runs/r1","note_id":"after"})"), 2);
}

}  // namespace
}  // namespace norva::shell
