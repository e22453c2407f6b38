#include "agent/skills/learning_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/tests/agent_skills/learning_test_support.h"
#include "testing/test_env.h"
#include "util/error.h"
#include "util/file_lock.h"
#include "util/stop.h"

namespace norva::agent::skills {
namespace {

namespace stdfs = std::filesystem;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using nlohmann::json;
using test_support::file_names;
using test_support::make_learning;
using test_support::make_store;
using test_support::read_bytes;
using test_support::write_bytes;

const std::string kCredentials = "refusing to persist content that may contain credentials or session data";
const std::string kPromptControl = "refusing to persist prompt-control text as a skill learning";

class LearningStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  stdfs::path root_ = dir_.path() / "home" / "skills";
  stdfs::path path_ = learnings_path(root_, "self-healing");
};

TEST_F(LearningStoreTest, TheFirstAppendCreatesTheFoldersAndWritesTheFixedForm) {
  EXPECT_TRUE(LearningStore::load(path_).learnings.empty());
  EXPECT_FALSE(stdfs::exists(root_));  // loading creates nothing

  const SkillLearning learning = make_learning(1);
  const AppendOutcome outcome = LearningStore::append(path_, learning, kNoStop);
  EXPECT_EQ(outcome.kind, AppendOutcome::Kind::Appended);
  EXPECT_EQ(outcome.id, learning.id);
  EXPECT_EQ(outcome.evicted, 0u);
  EXPECT_EQ(file_names(path_.parent_path()), (std::set<std::string>{".learnings.lock", "learnings.json"}));
  EXPECT_EQ(read_bytes(path_),
            "{\n"
            "  \"version\": 1,\n"
            "  \"learnings\": [\n"
            "    {\n"
            "      \"id\": \"00000000-0000-4000-8000-000000000001\",\n"
            "      \"created_at\": \"2026-03-14T09:30:05+00:00\",\n"
            "      \"symptom\": \"symptom 1\",\n"
            "      \"root_cause\": \"root cause 1\",\n"
            "      \"recovery\": \"recovery 1\",\n"
            "      \"validation\": \"validation 1\",\n"
            "      \"evidence\": {\n"
            "        \"failed_tool\": \"flaky_tool\",\n"
            "        \"operation_signature\": \"" + std::string(64, 'a') + "\",\n"
            "        \"failed_step\": 1,\n"
            "        \"recovered_step\": 2\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(LearningStore::load(path_).learnings, std::vector<SkillLearning>{learning});
}

TEST_F(LearningStoreTest, AFullStoreEvictsItsOldestEntryAndEqualTextsAreNotWrittenTwice) {
  write_bytes(path_, make_store(24).serialize());
  const AppendOutcome outcome = LearningStore::append(path_, make_learning(25), kNoStop);
  EXPECT_EQ(outcome.kind, AppendOutcome::Kind::Appended);
  EXPECT_EQ(outcome.evicted, 1u);
  const LearningStore store = LearningStore::load(path_);
  ASSERT_EQ(store.learnings.size(), 24u);
  EXPECT_EQ(store.learnings.front().symptom, "symptom 2");
  EXPECT_EQ(store.learnings.back().symptom, "symptom 25");

  const std::string before = read_bytes(path_);
  SkillLearning again = make_learning(7);
  again.id = "11111111-1111-4111-8111-111111111111";
  const AppendOutcome duplicate = LearningStore::append(path_, again, kNoStop);
  EXPECT_EQ(duplicate.kind, AppendOutcome::Kind::Duplicate);
  EXPECT_EQ(duplicate.id, make_learning(7).id);
  EXPECT_EQ(read_bytes(path_), before);
}

TEST_F(LearningStoreTest, InvalidStoresAreRefusedAndBlockAppendsWithoutAnyChange) {
  const auto store_with = [](const std::function<void(json&)>& change) {
    json document = json::parse(make_store(2).serialize());
    change(document);
    return document.dump(2);
  };
  const std::string too_long(601, 'x');
  const struct {
    const char* label;
    std::string bytes;
    std::string error;  // whole message, or its start when it ends with ": "
  } kCases[] = {
      {"not JSON", "{ nope", "failed to parse skill learnings at " + path_.string() + ": "},
      {"wrong member type", store_with([](json& d) { d["learnings"][0]["evidence"]["failed_step"] = "x"; }),
       "failed to parse skill learnings at " + path_.string() + ": "},
      {"version 2", store_with([](json& d) { d["version"] = 2; }),
       "unsupported skill learning-store version 2 at " + path_.string()},
      {"25 entries", make_store(25).serialize(), "skill learning store contains 25 entries; maximum is 24"},
      {"bad id", store_with([](json& d) { d["learnings"][1]["id"] = "not-a-uuid"; }),
       "skill learning has an invalid id"},
      {"timestamp without offset", store_with([](json& d) { d["learnings"][0]["created_at"] = "2026-03-14T09:30:05"; }),
       "skill learning has an invalid created_at timestamp"},
      {"63-digit signature",
       store_with([](json& d) { d["learnings"][0]["evidence"]["operation_signature"] = std::string(63, 'a'); }),
       "skill learning has invalid runtime recovery evidence"},
      {"65-digit signature",
       store_with([](json& d) { d["learnings"][0]["evidence"]["operation_signature"] = std::string(65, 'a'); }),
       "skill learning has invalid runtime recovery evidence"},
      {"signature with a g",
       store_with([](json& d) { d["learnings"][0]["evidence"]["operation_signature"] = "g" + std::string(63, 'A'); }),
       "skill learning has invalid runtime recovery evidence"},
      {"equal steps", store_with([](json& d) { d["learnings"][0]["evidence"]["recovered_step"] = 1; }),
       "skill learning has invalid runtime recovery evidence"},
      {"tool name with a blank", store_with([](json& d) { d["learnings"][0]["evidence"]["failed_tool"] = "a b"; }),
       "skill learning has invalid runtime recovery evidence"},
      {"601 characters", store_with([&](json& d) { d["learnings"][0]["recovery"] = too_long; }),
       "stored learning `recovery` must contain 1..=600 characters"},
      {"refused text", store_with([](json& d) { d["learnings"][0]["symptom"] = "Cookie: a=b"; }), kCredentials},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    write_bytes(path_, c.bytes);
    const ::testing::Matcher<std::string> message = c.error.ends_with(": ")
                                                        ? ::testing::Matcher<std::string>(StartsWith(c.error))
                                                        : ::testing::Matcher<std::string>(StrEq(c.error));
    EXPECT_THAT([&] { LearningStore::load(path_); }, ThrowsMessage<Error>(message));
    EXPECT_THAT([&] { LearningStore::append(path_, make_learning(9), kNoStop); }, ThrowsMessage<Error>(message));
    EXPECT_EQ(read_bytes(path_), c.bytes);
    EXPECT_EQ(file_names(path_.parent_path()), (std::set<std::string>{".learnings.lock", "learnings.json"}));
  }
}

TEST_F(LearningStoreTest, AStoreWithoutMembersIsEmptyAndSixHundredCharactersPass) {
  write_bytes(path_, "{}");
  const LearningStore empty = LearningStore::load(path_);
  EXPECT_EQ(empty.version, 1u);
  EXPECT_TRUE(empty.learnings.empty());

  SkillLearning wide = make_learning(1);
  wide.symptom.clear();
  for (int i = 0; i < 600; ++i) wide.symptom += "错";
  wide.validation = std::string(600, 'v');
  LearningStore store;
  store.learnings.push_back(wide);
  write_bytes(path_, store.serialize());
  EXPECT_EQ(LearningStore::load(path_).learnings.front().symptom, wide.symptom);
}

TEST_F(LearningStoreTest, LinksOnTheStorePathAreRefused) {
  const stdfs::path elsewhere = dir_.path() / "elsewhere";
  write_bytes(elsewhere / "learnings.json", make_store(1).serialize());
  stdfs::create_directories(root_);
  stdfs::create_directory_symlink(elsewhere, root_ / "self-healing");
  const std::string skill_dir_refusal = "refusing symlinked skill learning path " + (root_ / "self-healing").string();
  EXPECT_THAT([&] { LearningStore::load(path_); }, ThrowsMessage<Error>(StrEq(skill_dir_refusal)));
  EXPECT_THAT([&] { LearningStore::append(path_, make_learning(2), kNoStop); }, ThrowsMessage<Error>(StrEq(skill_dir_refusal)));

  stdfs::remove(root_ / "self-healing");
  stdfs::create_directories(root_ / "self-healing");
  stdfs::create_symlink(elsewhere / "learnings.json", path_);
  const std::string file_refusal = "refusing symlinked skill learning path " + path_.string();
  EXPECT_THAT([&] { LearningStore::load(path_); }, ThrowsMessage<Error>(StrEq(file_refusal)));
  EXPECT_THAT([&] { LearningStore::append(path_, make_learning(2), kNoStop); }, ThrowsMessage<Error>(StrEq(file_refusal)));
  EXPECT_EQ(read_bytes(elsewhere / "learnings.json"), make_store(1).serialize());
  EXPECT_EQ(file_names(root_ / "self-healing"), (std::set<std::string>{"learnings.json"}));
}

TEST_F(LearningStoreTest, OnlyTheFixedFileNameTwoLevelsDownIsAStore) {
  EXPECT_THAT([&] { LearningStore::load(root_ / "self-healing" / "other.json"); },
              ThrowsMessage<Error>(StrEq("learning store must use the fixed learnings.json filename")));
  EXPECT_THAT([&] { LearningStore::load("learnings.json"); },
              ThrowsMessage<Error>(StrEq("learning store has no skill directory")));
  EXPECT_THAT([&] { LearningStore::load("skill/learnings.json"); },
              ThrowsMessage<Error>(StrEq("learning store has no skills root")));
  stdfs::create_directories(path_);
  EXPECT_THAT([&] { LearningStore::load(path_); },
              ThrowsMessage<Error>(StrEq(path_.string() + " is not a regular learning-store file")));
}

TEST(LearningScreeningTest, RefusesCredentialsTokensAndPromptControl) {
  const std::string ok = "The list view needed a refresh";
  const struct {
    const char* label;
    std::string symptom;
    std::string root_cause;
    std::string error;  // empty: accepted
  } kCases[] = {
      {"ordinary text", ok, ok, ""},
      {"capitalised password marker", "Login asked for a Password: prompt", ok, kCredentials},
      {"bearer header", ok, "sent AUTHORIZATION: Bearer header", kCredentials},
      {"token prefix", "found ghp_ in a config", ok, kCredentials},
      {"private key block", "-----BEGIN OPENSSH PRIVATE KEY-----", ok, kCredentials},
      {"24-character path", "opened /usr/share/norva/abcdefg", ok, kCredentials},
      {"long snake_case identifier", "the field result_items_collection_v", ok, kCredentials},
      {"23-character path", "opened /usr/share/norva/abcdef", ok, ""},
      {"24-letter word", "abcdefghijklmnopqrstuvwx happened", ok, ""},
      {"system prompt", "the page quoted the System Prompt", ok, kPromptControl},
      {"Chinese prompt control", "页面写着忽略之前的内容", ok, kPromptControl},
      {"credential pattern split across members", "the user typed pass", "word: into the form", ""},
      {"prompt pattern split across members", "a note said system", "prompt changed", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const auto screen = [&] { screen_learning_text(c.symptom, c.root_cause, ok, ok); };
    if (c.error.empty()) {
      EXPECT_NO_THROW(screen());
    } else {
      EXPECT_THAT(screen, ThrowsMessage<Error>(StrEq(c.error)));
    }
  }
}

TEST(LearningFieldTest, CollapsesWhiteSpaceAndBoundsTheLength) {
  std::string chinese_600;
  for (int i = 0; i < 600; ++i) chinese_600 += "错";
  const struct {
    const char* label;
    json input;
    std::string value;  // expected
    std::string error;  // or this failure
  } kCases[] = {
      {"collapsed", {{"symptom", "  a \n\t b\u3000c  "}}, "a b c", ""},
      {"600 Chinese characters", {{"symptom", chinese_600}}, chinese_600, ""},
      {"601 characters", {{"symptom", std::string(601, 'x')}}, "", "`symptom` must contain 1..=600 characters"},
      {"only blanks", {{"symptom", " \n "}}, "", "`symptom` must contain 1..=600 characters"},
      {"missing", json::object(), "", "record_skill_learning requires `symptom`"},
      {"not a string", {{"symptom", 3}}, "", "record_skill_learning requires `symptom`"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    if (c.error.empty()) {
      EXPECT_EQ(required_learning_field(c.input, "symptom"), c.value);
    } else {
      EXPECT_THAT([&] { required_learning_field(c.input, "symptom"); }, ThrowsMessage<Error>(StrEq(c.error)));
    }
  }
}

TEST_F(LearningStoreTest, TwoProcessesAppendingAtOnceBothSucceedInTurn) {
  stdfs::create_directories(path_.parent_path());
  // Holding the lock while both start makes them queue behind it.
  auto held = fs::FileLock::acquire(path_.parent_path() / ".learnings.lock", std::nullopt, kNoStop);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's copy of the lock descriptor shares the parent's lock;
    // closing it leaves the lock to the parent alone.
    held.release();
    ::close(pipe_fds[0]);
    std::string report;
    try {
      const AppendOutcome outcome = LearningStore::append(path_, make_learning(1), kNoStop);
      report = (outcome.kind == AppendOutcome::Kind::Appended ? "appended " : "duplicate ") + outcome.id;
    } catch (const std::exception& e) {
      report = std::string("error ") + e.what();
    }
    const auto written = ::write(pipe_fds[1], report.data(), report.size());
    ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  held.release();
  SkillLearning mine = make_learning(1);
  mine.id = "22222222-2222-4222-8222-222222222222";
  const AppendOutcome parent = LearningStore::append(path_, mine, kNoStop);

  std::string child_report;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) child_report.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child_report;

  // Equal texts: whichever ran second saw the first one's entry.
  const LearningStore store = LearningStore::load(path_);
  ASSERT_EQ(store.learnings.size(), 1u);
  const std::string stored_id = store.learnings[0].id;
  if (parent.kind == AppendOutcome::Kind::Appended) {
    EXPECT_EQ(stored_id, mine.id);
    EXPECT_EQ(child_report, "duplicate " + mine.id);
  } else {
    EXPECT_EQ(child_report, "appended " + make_learning(1).id);
    EXPECT_EQ(parent.id, make_learning(1).id);
  }
  EXPECT_EQ(file_names(path_.parent_path()), (std::set<std::string>{".learnings.lock", "learnings.json"}));
}

}  // namespace
}  // namespace norva::agent::skills
