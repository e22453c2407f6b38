#include "cdp/incoming_message.h"

#include <gtest/gtest.h>

namespace norva::cdp {
namespace {

TEST(IncomingMessageTest, ParsesRepliesAndEventsAndDropsOtherShapes) {
  enum class Kind { Reply, Event, Dropped };
  const struct {
    const char* name;
    std::string frame;
    Kind kind;
  } kCases[] = {
      {"reply", R"({"id":7,"result":{"a":1}})", Kind::Reply},
      {"error reply", R"({"id":8,"error":{"code":-32601,"message":"nope"}})", Kind::Reply},
      {"reply on a session", R"({"id":9,"result":{},"sessionId":"S"})", Kind::Reply},
      {"event", R"({"method":"Target.targetCrashed","params":{}})", Kind::Event},
      {"neither id nor method", R"({"params":{}})", Kind::Dropped},
      {"string id", R"({"id":"7","result":{}})", Kind::Dropped},
      {"fractional id", R"({"id":7.5,"result":{}})", Kind::Dropped},
      {"error without code", R"({"id":1,"error":{"message":"x"}})", Kind::Dropped},
      {"error code not integer", R"({"id":1,"error":{"code":"x","message":"x"}})", Kind::Dropped},
      {"method not string", R"({"method":5})", Kind::Dropped},
      {"array", R"([1,2])", Kind::Dropped},
      {"not JSON", "garbage", Kind::Dropped},
      // The browser is trusted with its own framing: a repeated key is read, not refused.
      {"duplicate key in a result", R"({"id":1,"result":{"a":1,"a":2}})", Kind::Reply},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto message = IncomingMessage::parse(c.frame);
    switch (c.kind) {
      case Kind::Reply:
        ASSERT_TRUE(message.has_value());
        EXPECT_TRUE(message->is_reply());
        break;
      case Kind::Event:
        ASSERT_TRUE(message.has_value());
        EXPECT_TRUE(message->is_event());
        break;
      case Kind::Dropped:
        EXPECT_FALSE(message.has_value());
        break;
    }
  }
}

TEST(IncomingMessageTest, DeepRepliesAreReadAndUnreadableOnesKeepTheirId) {
  std::string deep = R"({"id":4,"result":)";
  for (int i = 0; i < 2000; ++i) deep += R"({"a":)";
  deep += "1";
  for (int i = 0; i < 2000; ++i) deep += "}";
  deep += "}";
  const IncomingFrame read = IncomingMessage::read(deep);
  ASSERT_TRUE(read.message.has_value());
  EXPECT_EQ(read.message->id, 4);

  const struct {
    const char* name;
    std::string frame;
    std::optional<std::int64_t> id;
  } kCases[] = {
      {"error code not an integer", R"({"id":11,"error":{"code":1.5,"message":"x"}})", 11},
      {"cut short after the id", R"({"id":12,"result":{"value":[1,2)", 12},
      {"lone surrogate", R"({"id":13,"result":{"value":"\ud800"}})", 13},
      {"id after the fault", R"({"result":{"value":"\ud800"},"id":14})", std::nullopt},
      {"nested id only", R"({"result":{"id":15},)", std::nullopt},
      {"string id", R"({"id":"16","result":{}})", std::nullopt},
      {"not JSON", "garbage", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const IncomingFrame frame = IncomingMessage::read(c.frame);
    EXPECT_FALSE(frame.message.has_value());
    EXPECT_EQ(frame.unreadable_id, c.id);
    EXPECT_FALSE(frame.problem.empty());
  }
}

TEST(IncomingMessageTest, KeepsEveryMember) {
  const auto reply = IncomingMessage::parse(R"({"id":3,"error":{"code":-32000,"message":"Target closed"},"sessionId":"AB"})");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->id, 3);
  ASSERT_TRUE(reply->error.has_value());
  EXPECT_EQ(reply->error->code, -32000);
  EXPECT_EQ(reply->error->message, "Target closed");
  EXPECT_EQ(reply->session_id, "AB");
  EXPECT_FALSE(reply->result.has_value());

  const auto event = IncomingMessage::parse(R"({"method":"Page.loadEventFired","params":{"timestamp":1.5}})");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->method, "Page.loadEventFired");
  EXPECT_EQ(event->params->at("timestamp"), 1.5);
}

}  // namespace
}  // namespace norva::cdp
