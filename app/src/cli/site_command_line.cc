#include "cli/site_command_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/uchar.h>

#include "util/unicode.h"

namespace norva::app::cli {
namespace {

using sites::SiteArgKind;
using sites::SiteDefinition;
using sites::SiteToolArg;
using sites::SiteToolSpec;

// Options of the command line itself; a catalogue flag of the same name wins.
constexpr std::string_view kJsonFlag = "json";
constexpr std::string_view kHelpFlag = "help";
constexpr std::string_view kJsonHelp = "Print the result on one line instead of indented.";

bool repeatable(const SiteToolArg& arg) {
  return arg.kind == SiteArgKind::TextList || arg.kind == SiteArgKind::GroupOptions;
}

std::string value_name(const SiteToolArg& arg) {
  if (!arg.value_name.empty()) return std::string(arg.value_name);
  return arg.flag ? std::string("VALUE") : std::string(arg.key);
}

// How an argument is written: "QUERY", "--num N", "--inline", "--post URL_OR_ID".
std::string written_form(const SiteToolArg& arg) {
  if (!arg.flag) return value_name(arg);
  if (arg.kind == SiteArgKind::Switch) return fmt::format("--{}", *arg.flag);
  return fmt::format("--{} {}", *arg.flag, value_name(arg));
}

// The argument's name in a message: its flag, else its value name.
std::string argument_name(const SiteToolArg& arg) {
  return arg.flag ? fmt::format("--{}", *arg.flag) : value_name(arg);
}

const SiteToolArg* find_flag(const SiteToolSpec& command, std::string_view flag) {
  for (const SiteToolArg& arg : command.args) {
    if (arg.flag && *arg.flag == flag) return &arg;
  }
  return nullptr;
}

// The sites that have commands, in the catalogue's order.
std::vector<const SiteDefinition*> command_sites() {
  std::vector<const SiteDefinition*> sites;
  for (const SiteDefinition* site : sites::site_definitions()) {
    if (!site->commands.empty()) sites.push_back(site);
  }
  return sites;
}

std::string site_names() {
  std::vector<std::string_view> names;
  for (const SiteDefinition* site : command_sites()) names.push_back(site->id);
  return fmt::format("{}", fmt::join(names, ", "));
}

std::string command_names(const SiteDefinition& site) {
  std::vector<std::string_view> names;
  for (const SiteToolSpec& command : site.commands) names.push_back(command.subcommand);
  return fmt::format("{}", fmt::join(names, ", "));
}

bool any_command_bound(const SiteDefinition& site) {
  return std::any_of(site.commands.begin(), site.commands.end(), [&](const SiteToolSpec& command) {
    return sites::site_command_bound(site.id, command.subcommand);
  });
}

std::string unavailable_site_text(std::string_view site) {
  return fmt::format("the commands of site {} are not available in this build", site);
}

// The columns a text takes on a terminal: East Asian wide and full-width
// characters take two.
std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto kind = static_cast<UEastAsianWidth>(
        u_getIntPropertyValue(static_cast<UChar32>(unicode::decode_next(text, at)), UCHAR_EAST_ASIAN_WIDTH));
    width += kind == U_EA_WIDE || kind == U_EA_FULLWIDTH ? 2 : 1;
  }
  return width;
}

// The words of a text split into lines of at most `width` columns; a word
// longer than that stands alone on its line.
std::vector<std::string> wrapped_lines(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t used = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view word = text.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    const std::size_t size = display_width(word);
    if (!line.empty() && used + 1 + size > width) {
      lines.push_back(std::move(line));
      line.clear();
      used = 0;
    }
    if (!line.empty()) {
      line += ' ';
      ++used;
    }
    line += word;
    used += size;
  }
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

// A text of paragraphs (one a line) with each paragraph wrapped at words to
// `width` columns.
std::string wrapped_text(std::string_view text, std::size_t width) {
  std::string out;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (at > 0) out += '\n';
    const std::string_view paragraph = text.substr(at, end - at);
    if (!paragraph.empty()) {
      const std::vector<std::string> lines = wrapped_lines(paragraph, width);
      for (std::size_t line = 0; line < lines.size(); ++line) out += (line > 0 ? "\n" : "") + lines[line];
    }
    at = end + 1;
  }
  return out;
}

// A usage line within `width` columns: broken between its parts (an
// argument in brackets stays whole), the continuation lines aligned under
// the first argument, or indented less when that leaves too little room.
std::string wrapped_usage(const std::string& head, const std::vector<std::string>& parts, std::size_t width) {
  constexpr std::size_t kLeastPartWidth = 24;
  constexpr std::size_t kShortIndent = 8;
  std::size_t indent = display_width(head) + 1;
  if (indent + kLeastPartWidth > width) indent = kShortIndent;
  std::string out = head;
  std::size_t used = display_width(head);
  bool fresh = false;  // the line holds only its indent
  for (const std::string& part : parts) {
    const std::size_t size = display_width(part);
    if (!fresh && used + 1 + size > width) {
      out += "\n" + std::string(indent, ' ');
      used = indent;
      fresh = true;
    }
    if (!fresh) {
      out += ' ';
      ++used;
    }
    out += part;
    used += size;
    fresh = false;
  }
  return out;
}

// Rows of a two-column listing within `width` columns: the second column
// aligned and wrapped at word boundaries under a hanging indent, or, when the
// first column leaves it too little room, below its row.
std::string columns(const std::vector<std::pair<std::string, std::string>>& rows, std::size_t width) {
  constexpr std::size_t kLeastTextWidth = 24;
  constexpr std::size_t kBelowIndent = 6;
  std::size_t left_width = 0;
  for (const auto& [left, right] : rows) left_width = std::max(left_width, left.size());
  const std::size_t indent = 2 + left_width + 2;
  const bool beside = width >= indent + kLeastTextWidth;
  const std::size_t text_width = beside ? width - indent : std::max(width, kBelowIndent + 1) - kBelowIndent;
  std::string text;
  for (const auto& [left, right] : rows) {
    const std::vector<std::string> lines = wrapped_lines(right, text_width);
    if (beside) {
      text += fmt::format("  {:<{}}  {}\n", left, left_width, lines.front());
    } else {
      text += fmt::format("  {}\n{:{}}{}\n", left, "", kBelowIndent, lines.front());
    }
    for (std::size_t line = 1; line < lines.size(); ++line) {
      text += fmt::format("{:{}}{}\n", "", beside ? indent : kBelowIndent, lines[line]);
    }
  }
  return text;
}

// The options of the program itself; anything else that starts with "-" is
// a usage error.
constexpr std::string_view kNoWindowOption = "--no-window";

bool asks_program_help(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// A start of the desktop application: no argument, or only --no-window.
bool is_app_command_line(std::span<const std::string> args) {
  return std::all_of(args.begin(), args.end(), [](const std::string& arg) { return arg == kNoWindowOption; });
}

std::string program_usage(std::size_t width = kDefaultHelpWidth) {
  return "usage: norva [--no-window]\n" +
         wrapped_usage("       norva", {"<site>", "<command>", "[flags]", "[arguments]", "[--json]"}, width) +
         "\n"
         "       norva <site> --help\n"
         "       norva <site> <command> --help\n";
}

// A JSON number as JSON writes it (integers and decimals, an exponent
// allowed), and finite.
std::optional<nlohmann::json> number_value(const std::string& text) {
  static const re2::RE2 kNumber(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
  if (!re2::RE2::FullMatch(text, kNumber)) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_number()) return std::nullopt;
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return std::nullopt;
  return value;
}

class ArgumentReader {
 public:
  ArgumentReader(std::string_view site, const SiteToolSpec& command) : site_(site), command_(command) {}

  [[noreturn]] void fail(const std::string& message) const {
    throw UsageError(fmt::format("norva {} {}: {}", site_, command_.subcommand, message));
  }

  void set(const SiteToolArg& arg, const std::string& value, nlohmann::json& input) {
    const std::string key(arg.key);
    switch (arg.kind) {
      case SiteArgKind::Text:
        if (input.contains(key)) fail(fmt::format("{} given more than once", argument_name(arg)));
        input[key] = value;
        return;
      case SiteArgKind::TextList:
        if (!input.contains(key)) input[key] = nlohmann::json::array();
        input[key].push_back(value);
        return;
      case SiteArgKind::Number: {
        if (input.contains(key)) fail(fmt::format("{} given more than once", argument_name(arg)));
        const auto number = number_value(value);
        if (!number) fail(fmt::format("{} needs a number, got \"{}\"", argument_name(arg), value));
        input[key] = *number;
        return;
      }
      case SiteArgKind::GroupOptions: {
        const std::size_t equals = value.find('=');
        if (equals == std::string::npos || equals == 0 || equals + 1 == value.size()) {
          fail(fmt::format("{} needs {}, got \"{}\"", argument_name(arg), value_name(arg), value));
        }
        const std::string group = value.substr(0, equals);
        if (!input.contains(key)) input[key] = nlohmann::json::object();
        if (input[key].contains(group)) {
          fail(fmt::format("{} gives the group \"{}\" more than once", argument_name(arg), group));
        }
        input[key][group] = value.substr(equals + 1);
        return;
      }
      case SiteArgKind::Switch:
        input[key] = true;
        return;
    }
  }

 private:
  std::string_view site_;
  const SiteToolSpec& command_;
};

// --help or -h among the flags (before any "--"), as at the program's and the
// site's level: a write command must never act on a "-h" meant as help.
bool asks_for_help(const SiteToolSpec& command, std::span<const std::string> args) {
  for (const std::string& token : args) {
    if (token == "--") return false;
    if ((token == "--help" || token == "-h") && find_flag(command, kHelpFlag) == nullptr) return true;
  }
  return false;
}

}  // namespace

CommandArguments parse_command_arguments(std::string_view site, const SiteToolSpec& command,
                                         std::span<const std::string> args) {
  CommandArguments parsed;
  ArgumentReader reader(site, command);
  // Help is asked for before anything else is checked.
  if (asks_for_help(command, args)) {
    parsed.help = true;
    return parsed;
  }
  std::vector<const SiteToolArg*> positionals;
  for (const SiteToolArg& arg : command.args) {
    if (!arg.flag) positionals.push_back(&arg);
  }
  std::size_t next_positional = 0;
  bool flags_ended = false;
  for (std::size_t index = 0; index < args.size(); ++index) {
    const std::string& token = args[index];
    if (!flags_ended && token == "--") {
      flags_ended = true;
      continue;
    }
    if (!flags_ended && token.starts_with("--")) {
      std::string_view name = std::string_view(token).substr(2);
      std::optional<std::string> attached;
      if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
        attached = std::string(name.substr(equals + 1));
        name = name.substr(0, equals);
      }
      const SiteToolArg* arg = find_flag(command, name);
      if (arg == nullptr && name == kJsonFlag) {
        if (attached) reader.fail("--json takes no value");
        parsed.compact = true;
        continue;
      }
      if (arg == nullptr) reader.fail(fmt::format("unknown flag --{}", name));
      if (arg->kind == SiteArgKind::Switch) {
        if (attached) reader.fail(fmt::format("--{} takes no value", *arg->flag));
        reader.set(*arg, {}, parsed.input);
        continue;
      }
      std::string value;
      if (attached) {
        value = std::move(*attached);
      } else {
        // A following flag is not taken as the value: `--text=--x` gives one.
        if (index + 1 >= args.size() || args[index + 1].starts_with("--")) {
          reader.fail(fmt::format("--{} needs a value {}", *arg->flag, value_name(*arg)));
        }
        value = args[++index];
      }
      reader.set(*arg, value, parsed.input);
      continue;
    }
    if (next_positional >= positionals.size()) reader.fail(fmt::format("unexpected argument \"{}\"", token));
    reader.set(*positionals[next_positional++], token, parsed.input);
  }
  for (const SiteToolArg& arg : command.args) {
    if (!arg.required || parsed.input.contains(std::string(arg.key))) continue;
    reader.fail(arg.flag ? fmt::format("missing required flag --{} {}", *arg.flag, value_name(arg))
                         : fmt::format("missing required argument {}", value_name(arg)));
  }
  return parsed;
}

namespace {

std::string usage_head(std::string_view site, const SiteToolSpec& command) {
  return fmt::format("usage: norva {} {}", site, command.subcommand);
}

// The arguments of the usage line, each as it is written there.
std::vector<std::string> usage_parts(const SiteToolSpec& command) {
  std::vector<std::string> parts;
  for (const SiteToolArg& arg : command.args) {
    const std::string written = written_form(arg);
    const std::string more = repeatable(arg) ? "..." : "";
    parts.push_back(arg.required ? fmt::format("{}{}", written, more) : fmt::format("[{}]{}", written, more));
  }
  parts.emplace_back("[--json]");
  return parts;
}

}  // namespace

std::string usage_line(std::string_view site, const SiteToolSpec& command) {
  std::string line = usage_head(site, command);
  for (const std::string& part : usage_parts(command)) line += " " + part;
  return line;
}

std::size_t help_width() {
  winsize size{};
  if (::isatty(STDOUT_FILENO) == 1 && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return kDefaultHelpWidth;
}

std::string command_help(std::string_view site, const SiteToolSpec& command, std::size_t width) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const SiteToolArg& arg : command.args) {
    std::string left = written_form(arg);
    if (repeatable(arg)) left += " ...";
    std::string right(arg.help);
    if (arg.required) right += " (required)";
    rows.emplace_back(std::move(left), std::move(right));
  }
  rows.emplace_back("--json", std::string(kJsonHelp));
  return fmt::format("{}\n\n{}\n\nArguments:\n{}", wrapped_usage(usage_head(site, command), usage_parts(command), width),
                     wrapped_text(command.description, width), columns(rows, width));
}

std::string site_help(const SiteDefinition& site, std::size_t width) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const SiteToolSpec& command : site.commands) {
    rows.emplace_back(std::string(command.subcommand), std::string(command.description));
  }
  std::string text =
      fmt::format("{}\n\n{}\n{}\n",
                  wrapped_usage(fmt::format("usage: norva {}", site.id),
                                {"<command>", "[flags]", "[arguments]", "[--json]"}, width),
                  wrapped_text(fmt::format("{} commands:", site.label), width), columns(rows, width));
  text += wrapped_text(fmt::format("Run \"norva {} <command> --help\" for a command's arguments.", site.id), width) + "\n";
  if (!any_command_bound(site)) text += wrapped_text(fmt::format("Note: {}.", unavailable_site_text(site.id)), width) + "\n";
  return text;
}

std::string program_help(std::size_t width) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const SiteDefinition* site : command_sites()) rows.emplace_back(std::string(site->id), std::string(site->label));
  const std::string about = wrapped_text(
      "Without a site, norva starts the desktop application; --no-window prints its address instead of opening a "
      "window.\n"
      "\n"
      "With a site, norva runs one site command in the browser of your configuration and prints its result as JSON. "
      "The command's files (tool.json, output.json, downloads) go to a new run folder under ~/.norva/runs, or under "
      "the folder runs.dir or NORVA_RUNS_DIR names.\n"
      "Exit status: 0 done, 1 the command failed, 2 the command line cannot be run, 130 stopped.",
      width);
  return program_usage(width) + fmt::format("\n{}\n\nSites:\n{}", about, columns(rows, width));
}

std::variant<CliAnswer, SiteCommandCall> read_site_command_line(std::span<const std::string> args) {
  if (args.empty() || asks_program_help(args[0])) return CliAnswer{kExitOk, program_help(), {}};
  if (args[0].starts_with("-")) {
    // Options of the program: the first argument that is not --no-window is
    // refused, an option by name, anything else as an argument.
    const auto odd = std::find_if(args.begin(), args.end(),
                                  [](const std::string& arg) { return arg != kNoWindowOption; });
    if (odd == args.end() || asks_program_help(*odd)) return CliAnswer{kExitOk, program_help(), {}};
    const std::string what = odd->starts_with("-") ? fmt::format("unknown option \"{}\"", *odd)
                                                   : fmt::format("unexpected argument \"{}\"", *odd);
    return CliAnswer{kExitUsage, {}, fmt::format("norva: {}\n{}", what, program_usage())};
  }
  const std::string& site_id = args[0];
  const SiteDefinition* site = sites::site_definition(site_id);
  if (site == nullptr || site->commands.empty()) {
    return CliAnswer{kExitUsage, {},
                     fmt::format("norva: unknown site \"{}\"; sites: {}\nRun \"norva --help\" for usage.\n", site_id,
                                 site_names())};
  }
  if (args.size() < 2) {
    return CliAnswer{kExitUsage, {},
                     fmt::format("norva {}: missing command; commands: {}\nRun \"norva {} --help\" for their use.\n",
                                 site->id, command_names(*site), site->id)};
  }
  if (args[1] == "--help" || args[1] == "-h") return CliAnswer{kExitOk, site_help(*site), {}};
  const auto command = std::find_if(site->commands.begin(), site->commands.end(),
                                    [&](const SiteToolSpec& each) { return each.subcommand == args[1]; });
  if (command == site->commands.end()) {
    return CliAnswer{kExitUsage, {},
                     fmt::format("norva {}: unknown command \"{}\"; commands: {}\nRun \"norva {} --help\" for their use.\n",
                                 site->id, args[1], command_names(*site), site->id)};
  }
  const std::span<const std::string> rest = args.subspan(2);
  if (asks_for_help(*command, rest)) return CliAnswer{kExitOk, command_help(site->id, *command), {}};
  // Mending the arguments of a command this build cannot run would not help.
  if (!sites::site_command_bound(site->id, command->subcommand)) {
    const std::string text =
        any_command_bound(*site)
            ? fmt::format("the command {} of site {} is not available in this build", command->subcommand, site->id)
            : unavailable_site_text(site->id);
    return CliAnswer{kExitUsage, {}, fmt::format("norva: {}\n", text)};
  }
  CommandArguments parsed;
  try {
    parsed = parse_command_arguments(site->id, *command, rest);
  } catch (const UsageError& e) {
    return CliAnswer{kExitUsage, {}, fmt::format("{}\n{}\n", e.what(), usage_line(site->id, *command))};
  }
  return SiteCommandCall{site, &*command, std::move(parsed.input), parsed.compact};
}

bool is_site_command_line(std::span<const std::string> args) { return !is_app_command_line(args); }

}  // namespace norva::app::cli
