#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace norva {

// A note or a refusal as the window words it: a code naming the sentence and
// the parameters it fills in, sent beside the English text the model reads.
// The code is what the window translates; the English stays the model's (and
// the log's), so a reworded sentence never shows English in another language.
// In JSON: {"code": "model.rate_limit_error", "params": {"provider": "kimi"}}.
struct Coded {
  std::string code;
  nlohmann::ordered_json params = nlohmann::ordered_json::object();

  nlohmann::ordered_json to_json() const;
  // The value written by to_json; none for anything else (no code, a code
  // that is no text, parameters that are no object).
  static std::optional<Coded> from_json(const nlohmann::ordered_json& value);
  static std::optional<Coded> from_json(const nlohmann::json& value);

  bool operator==(const Coded&) const = default;
};

// A sentence the model reads, with its code: `text` is the English sentence
// of a tool's answer or error (an answer may hold it in brackets), `coded`
// what the window says in its place. In JSON: the code's members and the
// English under "text".
struct CodedText {
  std::string text;
  Coded coded;

  nlohmann::ordered_json to_json() const;
  static std::optional<CodedText> from_json(const nlohmann::ordered_json& value);
  static std::optional<CodedText> from_json(const nlohmann::json& value);

  bool operator==(const CodedText&) const = default;
};

// An Error that also says what it is as a code: the text is the English line
// as ever, `coded()` what the window shows in its language.
class CodedError : public Error {
 public:
  CodedError(std::string line, Coded coded) : Error(std::move(line)), coded_(std::move(coded)) {}
  explicit CodedError(CodedText said) : CodedError(std::move(said.text), std::move(said.coded)) {}
  const Coded& coded() const { return coded_; }
  Coded& coded() { return coded_; }

 private:
  Coded coded_;
};

}  // namespace norva
