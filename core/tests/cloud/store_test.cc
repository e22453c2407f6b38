#include "cloud/store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/llm/auth_store.h"
#include "core/tests/cloud/cloud_test_env.h"
#include "testing/error_text.h"
#include "util/fs.h"

namespace norva::cloud {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

CloudCredentials store_record(std::string user, std::string token) {
  return {"device-1", std::move(token), std::move(user), "+8613800138000", "", "active", false, false};
}

TEST(CloudStore, SignInKeepsOtherSectionsInTheWrittenForm) {
  test::CloudEnv env;
  test::CloudEnv::write(env.auth_path(), R"({"openai":{"api_key":"sk-1"},"defaults":{"provider":"openai"},)"
                                         R"("norva_cloud":{"device_id":"old","device_token":"old-token","user_id":"u0"}})");
  ASSERT_TRUE(load_cloud_credentials());
  EXPECT_EQ(load_cloud_credentials()->device_token, "old-token") << "the older key is read when the new one is absent";

  EXPECT_EQ(store_cloud_credentials(store_record("u1", "tok-1")), env.auth_path());
  const std::string text = *test::CloudEnv::read(env.auth_path());
  EXPECT_EQ(text,
            "{\n  \"defaults\": {\n    \"provider\": \"openai\"\n  },\n  \"norva_pro\": {\n"
            "    \"device_id\": \"device-1\",\n    \"device_token\": \"tok-1\",\n    \"email\": \"\",\n"
            "    \"hosted_llm_default_applied\": false,\n    \"hosted_llm_selected\": false,\n"
            "    \"phone\": \"+8613800138000\",\n    \"status\": \"active\",\n    \"user_id\": \"u1\"\n  },\n"
            "  \"openai\": {\n    \"api_key\": \"sk-1\"\n  }\n}");
  struct stat info {};
  ASSERT_EQ(::stat(env.auth_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  clear_cloud_credentials();
  EXPECT_EQ(env.auth_json(), nlohmann::json::parse(R"({"openai":{"api_key":"sk-1"},"defaults":{"provider":"openai"}})"));
  EXPECT_FALSE(load_cloud_credentials());
}

TEST(CloudStore, CustomPathGetsPrivateFoldersAndAMissingFileStaysMissing) {
  test::CloudEnv env;
  const auto path = env.home() / "a" / "b" / "auth.json";
  testing::ScopedEnv custom("NORVA_CLOUD_AUTH_FILE", path.string());
  clear_cloud_credentials();
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
  store_cloud_credentials(store_record("u1", "t"));
  struct stat info {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(env.auth_path()));
}

TEST(CloudStore, AFileThatIsNotAnObjectIsKept) {
  for (const std::string damaged : {"{\"openai\": {\"api_key\": ", "[1, 2]"}) {
    SCOPED_TRACE(damaged);
    test::CloudEnv env;
    test::CloudEnv::write(env.auth_path(), damaged);
    EXPECT_FALSE(load_cloud_credentials());
    EXPECT_THAT(testing::error_of([] { store_cloud_credentials(store_record("u1", "t")); }),
                HasSubstr("; fix or remove it, then try again"));
    EXPECT_THAT(testing::error_of([] { clear_cloud_credentials(); }), StartsWith(env.auth_path().string()));
    EXPECT_EQ(test::CloudEnv::read(env.auth_path()), damaged);
  }
}

TEST(CloudStore, ConcurrentKeySavesAndSignInsLoseNothing) {
  test::CloudEnv env;
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  const llm::ProviderKind kinds[] = {llm::ProviderKind::OpenAI, llm::ProviderKind::Kimi, llm::ProviderKind::Qwen,
                                     llm::ProviderKind::DeepSeek};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        if (t % 2 == 0) {
          llm::save_provider_api_key(kinds[t / 2], "sk-key-" + std::to_string(t) + "-" + std::to_string(round));
        } else {
          store_cloud_credentials(store_record("u" + std::to_string(t), "tok-" + std::to_string(round)));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto document = env.auth_json();
  for (const char* provider : {"openai", "kimi", "qwen", "deepseek"}) {
    ASSERT_TRUE(document.contains(provider)) << provider;
    EXPECT_THAT(document[provider]["api_key"].get<std::string>(), ::testing::EndsWith("-5"));
  }
  EXPECT_EQ(load_cloud_credentials()->device_token, "tok-5");
}

TEST(CloudStore, AWriterKilledBeforeItsRenameLeavesTheOldFile) {
  test::CloudEnv env;
  store_cloud_credentials(store_record("u1", "tok-1"));
  const auto before = test::CloudEnv::read(env.auth_path());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    fs::detail::set_before_rename_hook_for_testing([] { ::_exit(0); });
    store_cloud_credentials(store_record("u2", "tok-2"));
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(test::CloudEnv::read(env.auth_path()), before);
  store_cloud_credentials(store_record("u3", "tok-3")) ;
  EXPECT_EQ(load_cloud_credentials()->user_id, "u3") << "the lock was released with the dead writer";
}

TEST(CloudStore, AccountViewsAndHostedFlags) {
  test::CloudEnv env;
  EXPECT_FALSE(CloudAccount::load().logged_in);
  EXPECT_FALSE(is_signed_in());
  set_hosted_llm_selected(true);
  EXPECT_FALSE(apply_hosted_llm_default());
  EXPECT_FALSE(std::filesystem::exists(env.auth_path())) << "nothing written while signed out";

  // A token without a user: signed in for the lease, not for the account view.
  store_cloud_credentials(store_record(" ", "tok"));
  EXPECT_TRUE(is_signed_in());
  EXPECT_FALSE(CloudAccount::load().logged_in);
  EXPECT_FALSE(apply_hosted_llm_default());

  CloudCredentials record = store_record("u1", "tok");
  record.status = "whatever";
  store_cloud_credentials(record);
  const CloudAccount account = CloudAccount::load();
  EXPECT_TRUE(account.logged_in);
  EXPECT_EQ(account.status, "active");
  EXPECT_EQ(account.to_json_text(),
            R"({"logged_in":true,"user_id":"u1","phone":"+8613800138000","email":"","device_id":"device-1","status":"active"})");
  EXPECT_TRUE(apply_hosted_llm_default());
  EXPECT_TRUE(hosted_llm_selected());
  EXPECT_FALSE(apply_hosted_llm_default()) << "once per record";
  set_hosted_llm_selected(false);
  EXPECT_FALSE(hosted_llm_selected());
  EXPECT_FALSE(apply_hosted_llm_default()) << "not forced back";
}

}  // namespace
}  // namespace norva::cloud
