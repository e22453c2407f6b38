#include "feishu/lark_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "platform/process.h"
#include "util/error.h"
#include "util/text.h"
#include "util/unicode.h"

namespace norva::feishu {

namespace {

constexpr std::string_view kCannotStart = "无法启动飞书 CLI：";
constexpr std::size_t kMaxLarkJsonDepth = 256;

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Builds the value of one JSON text with nlohmann's DOM builder, refusing
// nesting deeper than the searches below should walk.
class BoundedDomBuilder {
 public:
  explicit BoundedDomBuilder(Json& root) : dom_(root, false) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return ++depth_ <= kMaxLarkJsonDepth && dom_.start_object(n); }
  bool key(std::string& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return ++depth_ <= kMaxLarkJsonDepth && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }
  bool failed() const { return failed_; }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
  bool failed_ = false;
};

// One JSON value read from the start of `text`; with `whole`, nothing may
// follow it but white space.
std::optional<Json> read_json_value(std::string_view text, bool whole) {
  Json value;
  BoundedDomBuilder builder(value);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, whole);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok || builder.failed() || value.is_discarded()) return std::nullopt;
  return value;
}

// The end of the JSON array or object that opens at text[start], found by
// matching brackets outside strings; npos when it never closes or nests
// deeper than the reader accepts.
std::size_t bracketed_end(std::string_view text, std::size_t start) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxLarkJsonDepth) return std::string_view::npos;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Every JSON value of a text, in order: the whole trimmed text when it is one
// value, else each value that reads completely from a "{" or "[" on, the
// search going on after each value's end. The first is extract_json_value's.
std::vector<Json> json_values(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (trimmed.empty()) return {};
  if (auto whole = read_json_value(trimmed, true)) return {std::move(*whole)};
  std::vector<Json> values;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{' && text[i] != '[') continue;
    const std::size_t end = bracketed_end(text, i);
    if (end == std::string_view::npos) continue;
    if (auto value = read_json_value(text.substr(i, end - i), true)) {
      values.push_back(std::move(*value));
      i = end - 1;
    }
  }
  return values;
}

template <class Accept>
std::optional<std::string> find_json(const Json& value, std::string_view key, const Accept& accept) {
  if (value.is_object()) {
    const auto it = value.find(key);
    if (it != value.end()) {
      if (auto hit = accept(*it)) return hit;
    }
    for (const auto& [member_key, member] : value.items()) {
      if (auto hit = find_json(member, key, accept)) return hit;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (auto hit = find_json(element, key, accept)) return hit;
    }
  }
  return std::nullopt;
}

std::optional<std::string> accept_text(const Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (!unicode::trim_white_space(text).empty()) return text;
    return std::nullopt;
  }
  if (value.is_number()) return value.dump();
  return std::nullopt;
}

std::optional<std::string> accept_string(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

bool blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

// The error of one stream's JSON, or nothing when it has no usable message.
std::optional<LarkCliError> error_from_json(const Json& value) {
  LarkCliError error;
  error.update_notice = value.is_object() && value.contains("_notice") && value["_notice"].is_object() &&
                        value["_notice"].contains("update");
  if (value.is_object() && value.contains("error")) {
    const Json& e = value["error"];
    std::optional<std::string> candidate;
    if (e.is_string()) {
      candidate = e.get<std::string>();
    } else {
      for (const char* key : {"message", "error", "hint"}) {
        if ((candidate = find_json_string(e, key))) break;
      }
    }
    if (candidate && !blank(*candidate)) {
      error.message = friendly_cli_message(*candidate);
      if (!e.is_string()) {
        error.type = find_json_text(e, "type");
        error.subtype = find_json_text(e, "subtype");
        error.log_id = find_json_text(e, "log_id");
        error.code = find_json_text(e, "code");
        if (!error.code) error.code = find_json_text(e, "api_code");
      }
      return error;
    }
  }
  if (value.is_object()) {
    for (const char* key : {"message", "hint"}) {
      const auto it = value.find(key);
      if (it != value.end() && it->is_string() && !blank(it->get_ref<const std::string&>())) {
        error.message = friendly_cli_message(it->get<std::string>());
        return error;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path resolve_lark_cli() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error(fmt::format("{}{}", kCannotStart, ec.message()));
  const std::filesystem::path beside = self.parent_path() / kLarkCliProgram;
  if (is_executable_file(beside)) return beside;
  const char* path = std::getenv("PATH");
  if (path != nullptr) {
    for (const std::string& dir : text::split(path, ":")) {
      // Only absolute entries: "", "." and relative ones name the current
      // directory, which may be a run directory.
      if (dir.empty() || dir.front() != '/') continue;
      const std::filesystem::path candidate = std::filesystem::path(dir) / kLarkCliProgram;
      if (is_executable_file(candidate)) return candidate;
    }
  }
  throw Error(fmt::format("{}{}: {}", kCannotStart, beside.string(), std::generic_category().message(ENOENT)));
}

void check_profile_name(std::string_view profile) {
  bool bad = profile.empty() || profile.size() > 128 || profile.front() == '-';
  for (const unsigned char c : profile) bad = bad || c < 0x20 || c == 0x7f;
  if (!bad) {
    // C1 controls (U+0080..U+009F) and invalid UTF-8 are refused too.
    std::size_t pos = 0;
    while (pos < profile.size() && !bad) {
      const char32_t c = unicode::decode_next(profile, pos);
      bad = c == 0xFFFD || (c >= 0x80 && c <= 0x9F);
    }
  }
  if (bad) throw Error("飞书账户名称无效");
}

std::string lark_cli_lines(std::string_view raw) {
  std::string text = unicode::to_valid_utf8(raw);
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

LarkCliOutput run_lark_cli(const std::vector<std::string>& args, std::chrono::milliseconds time_limit,
                           const std::string& timeout_message, const std::optional<std::filesystem::path>& working_dir,
                           std::stop_token stop, const std::optional<std::string>& stdin_data) {
  platform::ProcessOptions options;
  options.argv.push_back(resolve_lark_cli().string());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = working_dir;
  options.stdin_data = stdin_data;
  platform::ProcessResult result;
  try {
    result = platform::run_process(options, time_limit, stop);
  } catch (const Error& e) {
    throw Error(fmt::format("{}{}", kCannotStart, e.root_cause()));
  }
  if (result.cancelled) throw Cancelled("飞书 CLI 已停止");
  if (result.timed_out) throw Error(timeout_message);
  LarkCliOutput output;
  output.stdout_text = lark_cli_lines(result.stdout_text);
  output.stderr_text = lark_cli_lines(result.stderr_text);
  if (result.truncated) output.stderr_text += "飞书 CLI 的输出超过 16 MiB，其余部分已丢弃";
  if (!result.signal) output.exit_code = result.exit_code;
  output.success = output.exit_code == 0;
  output.input_error = std::move(result.stdin_error);
  return output;
}

std::optional<Json> extract_json_value(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  if (auto whole = read_json_value(trimmed, true)) return whole;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{' && text[i] != '[') continue;
    if (auto value = read_json_value(text.substr(i), false)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> find_json_text(const Json& value, std::string_view key) {
  return find_json(value, key, accept_text);
}

std::optional<std::string> find_json_string(const Json& value, std::string_view key) {
  return find_json(value, key, accept_string);
}

LarkCliError parse_lark_cli_error(const LarkCliOutput& output) {
  // A sign-in run prints its link first and its refusal after it: a value
  // without an error leaves the stream's later values to be read in turn.
  for (const std::string* stream : {&output.stdout_text, &output.stderr_text}) {
    for (const Json& value : json_values(*stream)) {
      if (auto error = error_from_json(value)) return std::move(*error);
    }
  }
  std::vector<std::string> kept;
  for (const std::string& raw : text::split(output.stderr_text, "\n")) {
    const std::string_view line = unicode::trim_white_space(raw);
    if (line.empty() || line == "[" || line == "]" || line == "{" || line == "}" || line == "}," ||
        line.starts_with("https://")) {
      continue;
    }
    kept.emplace_back(line);
  }
  LarkCliError error;
  if (kept.empty()) {
    error.message = "飞书 CLI 执行失败";
    return error;
  }
  if (kept.size() > 4) kept.erase(kept.begin(), kept.end() - 4);
  error.message = friendly_cli_message(text::join(kept, "\n"));
  return error;
}

std::string lark_cli_failure_message(const LarkCliOutput& output) { return parse_lark_cli_error(output).message; }

Json parse_lark_cli_response(LarkCliOutput output) {
  if (!output.success) throw Error(lark_cli_failure_message(output));
  if (auto value = extract_json_value(output.stdout_text)) return std::move(*value);
  const std::string_view trimmed = unicode::trim_white_space(output.stdout_text);
  if (!trimmed.empty()) throw Error(fmt::format("无法解析飞书 CLI 响应：{}", trimmed));
  throw Error("飞书 CLI 没有返回 JSON");
}

std::string friendly_cli_message(std::string text) {
  if (text.find("im:message.send_as_user") != std::string::npos ||
      text.find("missing required scope(s): im:message") != std::string::npos) {
    return "“以用户身份发送消息”权限仍待企业管理员审批。审批通过后再次发送即可。";
  }
  if (text.find("device-flow: token response received") != std::string::npos) {
    return "飞书已经收到授权，正在等待账户和权限状态同步，请稍后重试。";
  }
  return text;
}

}  // namespace norva::feishu
