#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Running the Feishu command-line client `lark-cli` and reading what it
// prints: every Feishu operation except the app registration is one run of it.
namespace norva::feishu {

using Json = nlohmann::json;  // objects keep their keys in ascending byte order

// One finished run of the client.
struct LarkCliOutput {
  std::string stdout_text;  // each line followed by one line feed; invalid UTF-8 replaced
  std::string stderr_text;  // the same, plus the process layer's error texts
  std::optional<int> exit_code;
  bool success = false;  // exit_code is 0
  // Why the input given to the run could not be written whole.
  std::optional<std::string> input_error;
};

// The error of a failed or unusable run, as parsed from its output.
struct LarkCliError {
  std::string message;  // never blank
  std::optional<std::string> type;
  std::optional<std::string> subtype;
  std::optional<std::string> code;
  std::optional<std::string> log_id;
  bool update_notice = false;  // the reply had "/_notice/update"
};

inline constexpr std::string_view kLarkCliProgram = "lark-cli";
inline constexpr std::string_view kLarkCliTimedOut = "飞书 CLI 执行超时，请重试";

// Where the client is: "lark-cli" beside the running executable, else in the
// first absolute PATH directory that holds a regular executable file of that
// name. Empty and relative PATH entries are skipped: an export runs the client
// in a run directory, which agent tools write, and a "." there must never
// pick up a program from it. Throws Error "无法启动飞书 CLI：<reason>".
std::filesystem::path resolve_lark_cli();

// Refuses a profile name that could be read as an option or break a command
// line: empty, longer than 128 bytes, starting with "-" or holding a control
// character. Throws Error "飞书账户名称无效".
void check_profile_name(std::string_view profile);

// Runs the client with `args` (separate arguments, no shell) in `working_dir`
// (none: this process's own), with /dev/null as input and the environment
// without model keys. A run still going at `time_limit` is killed and the call
// throws Error(timeout_message), dropping its output. A start failure throws
// Error "无法启动飞书 CLI：<reason>"; `stop` throws Cancelled. A non-zero exit is
// no error here: the caller reads `success`. `stdin_data`, when given, is
// written to the client's input, which is then closed (the app credentials);
// a client that closed its input first leaves `input_error`.
LarkCliOutput run_lark_cli(const std::vector<std::string>& args, std::chrono::milliseconds time_limit,
                           const std::string& timeout_message,
                           const std::optional<std::filesystem::path>& working_dir,
                           std::stop_token stop, const std::optional<std::string>& stdin_data = std::nullopt);

// The output collected from raw stream bytes: lines decoded leniently, each
// ending in a line feed.
std::string lark_cli_lines(std::string_view raw);

// The first JSON value in a text: the whole trimmed text when it is one value,
// else the first value that reads completely from a "{" or "[" on.
std::optional<Json> extract_json_value(std::string_view text);
// Depth-first search for `key` (objects' own member first, then their member
// values in key order, arrays in order). find_json_text accepts a string that
// is not blank (returned untrimmed) or a number (its JSON text);
// find_json_string any string.
std::optional<std::string> find_json_text(const Json& value, std::string_view key);
std::optional<std::string> find_json_string(const Json& value, std::string_view key);

LarkCliError parse_lark_cli_error(const LarkCliOutput& output);
std::string lark_cli_failure_message(const LarkCliOutput& output);
// The run's JSON reply; throws Error with the failure message, or when the run
// printed no JSON.
Json parse_lark_cli_response(LarkCliOutput output);
std::string friendly_cli_message(std::string text);

}  // namespace norva::feishu
