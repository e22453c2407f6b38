#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sites/actions/action_store.h"

// What every write action of the sites shares around its single submit: the
// check of the exact text it writes, the choice of the id that proves the
// write, and the receipt's end after the submit.
namespace norva::sites::actions {

// The text exactly as given: a JSON string, non-empty, without white space at
// either end, at most 10000 Unicode scalar values. `what` names the text in
// the errors ("reply", "comment", ...).
std::string checked_write_text(const nlohmann::json& input, std::string_view what);

// Throws Error("comment text must not contain line breaks or control
// characters") when the text holds U+0000-U+001F or U+007F: the comment tools
// type their text key by key, and a typed line feed presses Enter, which
// submits a comment box before its submit is reserved.
void check_comment_text_characters(std::string_view text);

// The first id of `ids` that `excluded` does not hold.
std::optional<std::string> first_new_target_id(const std::vector<std::string>& ids,
                                               const std::vector<std::string>& excluded);

// A receipt's end after its single submit: reconciled with the target that
// showed up, else finished as submitted with the outcome unknown. A store
// failure is reported beside the result (in `error`), never thrown.
struct SettledReceipt {
  bool ok = false;
  nlohmann::json receipt = nullptr;
  nlohmann::json error = nullptr;
};
SettledReceipt settle_submitted_receipt(const ActionStore& store, const std::string& action_id,
                                        const std::optional<std::string>& found_target_id);

}  // namespace norva::sites::actions
