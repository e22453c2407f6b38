#include "util/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "util/error.h"

namespace norva::crypto {
namespace {

using ::testing::StartsWith;
using ::testing::ThrowsMessage;

TEST(CryptoTest, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_bytes("abc").size(), 32u);
  EXPECT_EQ(sha256_bytes("abc")[0], 0xba);
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex(std::string("a\0b", 3)), md5_hex(std::string("a\0b", 3)));
  EXPECT_NE(md5_hex(std::string("a\0b", 3)), md5_hex("a"));
}

TEST(CryptoTest, Base64RoundTripsEveryLengthAndByte) {
  const struct {
    const char* plain;
    const char* standard;
    const char* url_safe;
  } kCases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(base64_encode(c.plain), c.standard);
    EXPECT_EQ(base64_decode(c.standard), c.plain);
    EXPECT_EQ(base64url_encode(c.plain), c.url_safe);
    EXPECT_EQ(base64url_decode(c.url_safe), c.plain);
  }
  EXPECT_EQ(base64url_decode("Zg=="), "f");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
  EXPECT_EQ(base64url_decode(base64url_encode(all)), all);
}

TEST(CryptoTest, Base64RefusesMalformedInput) {
  const struct {
    const char* name;
    const char* text;
  } kCases[] = {
      {"missing padding", "Zg"},
      {"too much padding", "Zg==="},
      {"padding inside", "Z=g="},
      {"white space", "Zm9v YmFy"},
      {"url-safe character", "-_-_"},
      {"one leftover character", "Zm9vY"},
      {"stray trailing bits", "Zh=="},
      {"non-ASCII", "Zm9\xC3\xA9"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { base64_decode(c.text); }, ThrowsMessage<Error>(StartsWith("invalid base64: ")));
  }
  EXPECT_THROW(base64url_decode("+/+/"), Error);
  EXPECT_THROW(base64url_decode("Zm9vY"), Error);
}

TEST(CryptoTest, RandomValues) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  EXPECT_EQ(random_bytes(33).size(), 33u);
  EXPECT_NE(random_bytes(16), random_bytes(16));

  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(CryptoTest, RandomIntStaysInRangeAndReachesBothEnds) {
  std::set<std::int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    std::int64_t v = random_int(-2, 2);
    ASSERT_GE(v, -2);
    ASSERT_LE(v, 2);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(random_int(7, 7), 7);
  std::int64_t wide = random_int(INT64_MIN, INT64_MAX);
  (void)wide;
  EXPECT_GE(random_int(INT64_MAX - 1, INT64_MAX), INT64_MAX - 1);
  EXPECT_THROW(random_int(3, 2), Error);
}

}  // namespace
}  // namespace norva::crypto
