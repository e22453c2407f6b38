#include "util/coded.h"

namespace norva {

nlohmann::ordered_json Coded::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = code;
  out["params"] = params.is_object() ? params : nlohmann::ordered_json::object();
  return out;
}

std::optional<Coded> Coded::from_json(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto code = value.find("code");
  if (code == value.end() || !code->is_string() || code->get_ref<const std::string&>().empty()) return std::nullopt;
  Coded out{code->get<std::string>()};
  if (const auto params = value.find("params"); params != value.end()) {
    if (!params->is_object()) return std::nullopt;
    out.params = *params;
  }
  return out;
}

std::optional<Coded> Coded::from_json(const nlohmann::json& value) {
  return from_json(nlohmann::ordered_json(value));
}

nlohmann::ordered_json CodedText::to_json() const {
  nlohmann::ordered_json out = coded.to_json();
  out["text"] = text;
  return out;
}

std::optional<CodedText> CodedText::from_json(const nlohmann::ordered_json& value) {
  std::optional<Coded> coded = Coded::from_json(value);
  const auto text = coded ? value.find("text") : value.end();
  if (text == value.end() || !text->is_string()) return std::nullopt;
  return CodedText{text->get<std::string>(), std::move(*coded)};
}

std::optional<CodedText> CodedText::from_json(const nlohmann::json& value) {
  return from_json(nlohmann::ordered_json(value));
}

}  // namespace norva
