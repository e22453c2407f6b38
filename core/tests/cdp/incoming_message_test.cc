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
      {"duplicate key", R"({"id":1,"id":2,"result":{}})", Kind::Dropped},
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
