// DevTools frames from the browser: IncomingMessage::read and parse, and the
// reply/event split the connection dispatches on.
//
// Invariants: parse() and read() agree; a read message is a reply or an
// event, never both; a frame that is a JSON object with an in-range integer
// "id" is either read as that reply or reported unreadable with that id, so
// the caller waiting on it is failed instead of left waiting.

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "cdp/incoming_message.h"
#include "fuzz_support.h"

using norva::cdp::IncomingMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto frame = norva::fuzz::as_text(data, size);
  const auto read = IncomingMessage::read(frame);
  const auto parsed = IncomingMessage::parse(frame);
  NORVA_FUZZ_CHECK(read.message.has_value() == parsed.has_value());

  if (read.message) {
    const auto& message = *read.message;
    NORVA_FUZZ_CHECK(message.is_reply() != message.is_event());
    NORVA_FUZZ_CHECK(!read.unreadable_id.has_value());
    NORVA_FUZZ_CHECK(message.id == parsed->id && message.method == parsed->method);
  } else {
    NORVA_FUZZ_CHECK(!read.problem.empty());
  }

  const auto value = nlohmann::json::parse(frame, nullptr, false);
  if (!value.is_discarded() && value.is_object()) {
    const auto id = value.find("id");
    if (id != value.end() && id->is_number_integer() &&
        (!id->is_number_unsigned() ||
         id->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      const std::int64_t expected = id->get<std::int64_t>();
      if (read.message) {
        NORVA_FUZZ_CHECK(read.message->id == expected);
      } else {
        NORVA_FUZZ_CHECK(read.unreadable_id == expected, read.problem);
      }
    }
  }
  return 0;
}
