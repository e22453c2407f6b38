#include "sites/actions/submitted_write.h"

#include <algorithm>

#include "util/error.h"
#include "util/unicode.h"

namespace norva::sites::actions {

namespace {

constexpr std::size_t kMaxWriteScalars = 10000;

}  // namespace

std::string checked_write_text(const nlohmann::json& input, std::string_view what) {
  const auto it = input.is_object() ? input.find("text") : input.end();
  if (it == input.end() || !it->is_string()) throw Error("missing required argument: text");
  std::string text = it->get<std::string>();
  if (text.empty() || unicode::trim_white_space(text) != text) {
    throw Error(std::string(what) + " text must be non-empty and have no leading or trailing whitespace");
  }
  std::size_t scalars = 0;
  for (std::size_t pos = 0; pos < text.size(); ++scalars) unicode::decode_next(text, pos);
  if (scalars > kMaxWriteScalars) throw Error(std::string(what) + " text must contain at most 10000 characters");
  return text;
}

void check_comment_text_characters(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) throw Error("comment text must not contain line breaks or control characters");
  }
}

std::optional<std::string> first_new_target_id(const std::vector<std::string>& ids,
                                               const std::vector<std::string>& excluded) {
  for (const std::string& id : ids) {
    if (std::find(excluded.begin(), excluded.end(), id) == excluded.end()) return id;
  }
  return std::nullopt;
}

SettledReceipt settle_submitted_receipt(const ActionStore& store, const std::string& action_id,
                                        const std::optional<std::string>& found_target_id) {
  SettledReceipt settled;
  try {
    if (found_target_id) {
      settled.receipt = store.reconcile(action_id, *found_target_id).to_json();
      settled.ok = true;
    } else {
      settled.receipt = store.finish_commit(action_id, false).to_json();
    }
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    settled.error = error.what();
  }
  return settled;
}

}  // namespace norva::sites::actions
