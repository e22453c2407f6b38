#include "util/secrets.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/crypto.h"

namespace norva::secrets {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The `base64` program's output: 76 characters a line.
std::string wrapped_base64(std::string_view bytes) {
  const std::string encoded = crypto::base64_encode(bytes);
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\n";
  return out;
}

TEST(SecretsRedactTest, KnownValuesAreReplacedInEveryCommonForm) {
  const std::string key = "sk-live-4f9c2a7e81b3d6c0a5e9f1d2c3b4a596";
  const std::string quoted = "pa\"ss/wo\\rd-91f3c2";
  remember("  " + key + "\n");
  remember(quoted);
  remember("short");  // too short to be matched anywhere

  struct Case {
    std::string name;
    std::string text;
    std::string must_not_hold;
  };
  const std::vector<Case> cases = {
      {"as written", "KEY=" + key + "\nnext", key},
      {"JSON-escaped", nlohmann::json{{"v", quoted}}.dump(), R"(pa\"ss/wo)"},
      {"JSON with escaped slashes", R"("pa\"ss\/wo\\rd-91f3c2")", R"(ss\/wo)"},
      {"base64", "auth: " + crypto::base64_encode(key) + " end", crypto::base64_encode(key).substr(4, 20)},
      {"base64 after one byte", crypto::base64_encode("x" + key), crypto::base64_encode("x" + key).substr(4, 20)},
      {"base64 after two bytes", crypto::base64_encode("xy" + key), crypto::base64_encode("xy" + key).substr(4, 20)},
      {"URL-safe base64", crypto::base64url_encode("user:" + key), crypto::base64url_encode("user:" + key).substr(12, 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = redact(c.text);
    EXPECT_THAT(out, Not(HasSubstr(c.must_not_hold))) << out;
    EXPECT_THAT(out, HasSubstr("[redacted]")) << out;
  }
  // `echo "$KEY" | base64` of a long value: the encoding crosses a line break.
  std::string wrapped = redact(wrapped_base64(std::string(45, 'a') + key + "\n"));
  std::erase(wrapped, '\n');
  EXPECT_THAT(wrapped, Not(HasSubstr(crypto::base64_encode(std::string(45, 'a') + key).substr(64, 20)))) << wrapped;
  EXPECT_THAT(wrapped, HasSubstr("[redacted]"));

  EXPECT_EQ(redact("a short text stays"), "a short text stays");
  EXPECT_EQ(redact("KEY=" + key + "\nnext"), "KEY=[redacted]\nnext");
  // A value that holds another is replaced whole.
  EXPECT_EQ(redact(key + "-and-more"), "[redacted]-and-more");
}

TEST(SecretsRedactTest, PrivateKeysAreReplacedWhole) {
  const std::string rsa =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAx1y2\nc3d4e5f6\n-----END RSA PRIVATE KEY-----";
  const std::string openssh =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\nAAAAAAABAAAAMwAAAAtzc2gtZW\n"
      "-----END OPENSSH PRIVATE KEY-----\n";
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"RSA block", "before\n" + rsa + "\nafter", "before\n[redacted]\nafter"},
      {"OpenSSH block", openssh + "tail", "[redacted]\ntail"},
      {"PKCS#8 inside JSON",
       R"({"private_key":"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n-----END PRIVATE KEY-----\n","x":1})",
       R"({"private_key":"[redacted]\n","x":1})"},
      {"cut off before its END line", "head\n-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIBb", "head\n[redacted]"},
      {"RFC 4716 armour", "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nP2/56wAAA\n---- END SSH2 ENCRYPTED PRIVATE KEY ----",
       "[redacted]"},
      {"unarmoured OpenSSH body", "$ grep -v -- ----- id\nb3BlbnNzaC1rZXktdjEAAAAABG5v\nbmUAAAAEbm9uZQ\n$ done",
       "$ grep -v -- ----- id\n[redacted]$ done"},
      {"public keys stay",
       "-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkq\n-----END PUBLIC KEY-----\n-----BEGIN CERTIFICATE-----\nMIIC\n",
       "-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkq\n-----END PUBLIC KEY-----\n-----BEGIN CERTIFICATE-----\nMIIC\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact(c.text), c.expected);
  }
}

TEST(SecretsRedactTest, SourcesAreAskedAgainAndWhatTheyGaveStaysSecret) {
  std::atomic<int> calls{0};
  std::atomic<bool> rotated{false};
  add_value_source("test.rotating", [&] {
    ++calls;
    return std::vector<std::string>{rotated ? "rotated-token-7c1e9a2f44" : "first-token-0b5d8e3c19"};
  });
  EXPECT_EQ(redact("t=first-token-0b5d8e3c19"), "t=[redacted]");
  rotated = true;
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(redact("t=rotated-token-7c1e9a2f44 u=first-token-0b5d8e3c19"), "t=[redacted] u=[redacted]");
  EXPECT_GE(calls.load(), 2);
  add_value_source("test.rotating", [] { return std::vector<std::string>{}; });
}

TEST(SecretsRedactTest, SecretMembersOfCredentialDocumentsAreFound) {
  const nlohmann::json document = {
      {"deepseek", {{"api_key", "sk-ds-1"}}},
      {"defaults", {{"provider", "deepseek"}}},
      {"norva_pro", {{"device_token", "dt-2"}, {"phone", "+86 138"}}},
      {"tokens", {{"Access_Token", "at-3"}, {"account_id", "acct"}}},
      {"OPENAI_API_KEY", "sk-oa-4"},
      {"list", {{{"password", "pw-5"}}}},
  };
  std::vector<std::string> values = secret_values_in(document);
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::string>{"at-3", "dt-2", "pw-5", "sk-ds-1", "sk-oa-4"}));
}

}  // namespace
}  // namespace norva::secrets
