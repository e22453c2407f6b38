#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/site_cli.h"
#include "cli/site_command_line.h"
#include "platform/process.h"
#include "sites/site_definitions.h"
#include "testing/norva_app.h"
#include "testing/test_env.h"
#include "util/stop.h"
#include "util/text.h"
#include "util/unicode.h"

namespace norva::app::cli {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using sites::SiteArgKind;
using sites::SiteToolArg;
using sites::SiteToolSpec;

// A command of a test site with one argument of every kind.
const SiteToolSpec& probe_command() {
  static const SiteToolSpec command{
      "probe",
      "probe_tool",
      "Probe the test site.",
      {
          {std::nullopt, "query", "QUERY", "Search query", SiteArgKind::Text, true},
          {"title", "title", "TITLE", "Title of the probe.", SiteArgKind::Text, false},
          {"note", "notes", "NOTE_ID=TOKEN", "Note id and token (repeatable).", SiteArgKind::TextList, true},
          {"num", "num", "N", "How many. Defaults to 3.", SiteArgKind::Number, false},
          {"preview", "preview", "PREVIEW", "Cards only.", SiteArgKind::Switch, false},
          {"filter", "filters", "GROUP=OPTION", "A result filter (repeatable).", SiteArgKind::GroupOptions, false},
      },
      nullptr};
  return command;
}

// The text with every run of white space as one blank: help wraps its
// listings, and a text still reads word for word across the line breaks.
std::string one_line(std::string_view text) {
  std::string out;
  bool blank = false;
  for (const char c : text) {
    if (c == ' ' || c == '\n') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

struct ParseCase {
  std::vector<std::string> args;
  std::optional<json> input;         // the input of a good command line
  std::optional<std::string> error;  // else the usage error after "norva test probe: "
};

TEST(SiteCommandLineTest, EachArgumentKindReadsGoodValuesAndNamesWhatIsWrong) {
  const json base = {{"query", "q"}, {"notes", {"a"}}};
  const auto with = [&](const json& more) {
    json input = base;
    input.update(more);
    return input;
  };
  const std::vector<ParseCase> cases = {
      // Text: positional and flag, either way of giving a value.
      {{"q", "--note", "a"}, base, {}},
      {{"--note", "a", "q", "--title", "T"}, with({{"title", "T"}}), {}},
      {{"q", "--note", "a", "--title=-x"}, with({{"title", "-x"}}), {}},
      {{"q", "--note", "a", "--title", "-x"}, with({{"title", "-x"}}), {}},
      {{"", "--note", "a"}, json{{"query", ""}, {"notes", {"a"}}}, {}},
      {{"q", "--note", "a", "--title", "A", "--title", "B"}, {}, "--title given more than once"},
      {{"--note", "a"}, {}, "missing required argument QUERY"},
      {{"q", "r", "--note", "a"}, {}, "unexpected argument \"r\""},
      {{"q", "--note", "a", "--title"}, {}, "--title needs a value TITLE"},
      {{"q", "--note", "a", "--title", "--preview"}, {}, "--title needs a value TITLE"},
      // "--" ends the flags.
      {{"--note", "a", "--", "--preview"}, json{{"query", "--preview"}, {"notes", {"a"}}}, {}},
      {{"--note", "a", "--", "q", "--title"}, {}, "unexpected argument \"--title\""},
      // TextList: repeated, "=" inside a value kept.
      {{"q", "--note=a=1", "--note", "b"}, json{{"query", "q"}, {"notes", {"a=1", "b"}}}, {}},
      {{"q"}, {}, "missing required flag --note NOTE_ID=TOKEN"},
      {{"q", "--note"}, {}, "--note needs a value NOTE_ID=TOKEN"},
      // Number: a JSON number, integer or decimal.
      {{"q", "--note", "a", "--num", "3"}, with({{"num", 3}}), {}},
      {{"q", "--note", "a", "--num=0"}, with({{"num", 0}}), {}},
      {{"q", "--note", "a", "--num", "-2"}, with({{"num", -2}}), {}},
      {{"q", "--note", "a", "--num", "2.5"}, with({{"num", 2.5}}), {}},
      {{"q", "--note", "a", "--num", "1e3"}, with({{"num", 1000.0}}), {}},
      {{"q", "--note", "a", "--num", "many"}, {}, "--num needs a number, got \"many\""},
      {{"q", "--note", "a", "--num", "1."}, {}, "--num needs a number, got \"1.\""},
      {{"q", "--note", "a", "--num", ".5"}, {}, "--num needs a number, got \".5\""},
      {{"q", "--note", "a", "--num", "+1"}, {}, "--num needs a number, got \"+1\""},
      {{"q", "--note", "a", "--num", "007"}, {}, "--num needs a number, got \"007\""},
      {{"q", "--note", "a", "--num", "0x10"}, {}, "--num needs a number, got \"0x10\""},
      {{"q", "--note", "a", "--num", "3 "}, {}, "--num needs a number, got \"3 \""},
      {{"q", "--note", "a", "--num", "NaN"}, {}, "--num needs a number, got \"NaN\""},
      {{"q", "--note", "a", "--num", "1e999"}, {}, "--num needs a number, got \"1e999\""},
      {{"q", "--note", "a", "--num="}, {}, "--num needs a number, got \"\""},
      {{"q", "--note", "a", "--num", "1", "--num", "2"}, {}, "--num given more than once"},
      // Switch: present is true; no value.
      {{"q", "--note", "a", "--preview"}, with({{"preview", true}}), {}},
      {{"q", "--note", "a", "--preview=yes"}, {}, "--preview takes no value"},
      // GroupOptions: repeated group=option pairs.
      {{"q", "--note", "a", "--filter", "publish_time=一天内", "--filter=note_type=图文"},
       with({{"filters", {{"publish_time", "一天内"}, {"note_type", "图文"}}}}),
       {}},
      {{"q", "--note", "a", "--filter", "sort=a=b"}, with({{"filters", {{"sort", "a=b"}}}}), {}},
      {{"q", "--note", "a", "--filter", "sort"}, {}, "--filter needs GROUP=OPTION, got \"sort\""},
      {{"q", "--note", "a", "--filter", "=new"}, {}, "--filter needs GROUP=OPTION, got \"=new\""},
      {{"q", "--note", "a", "--filter", "sort="}, {}, "--filter needs GROUP=OPTION, got \"sort=\""},
      {{"q", "--note", "a", "--filter", "sort=a", "--filter", "sort=b"},
       {},
       "--filter gives the group \"sort\" more than once"},
      // Flags the catalogue does not hold.
      {{"q", "--note", "a", "--bogus"}, {}, "unknown flag --bogus"},
      {{"q", "--note", "a", "--bogus=1"}, {}, "unknown flag --bogus"},
      {{"q", "--note", "a", "--json=1"}, {}, "--json takes no value"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(json(c.args).dump());
    if (c.input) {
      const CommandArguments parsed = parse_command_arguments("test", probe_command(), c.args);
      EXPECT_EQ(parsed.input, *c.input) << parsed.input.dump();
      EXPECT_FALSE(parsed.compact);
      EXPECT_FALSE(parsed.help);
      // Integers stay integers in the tool input.
      if (c.input->contains("num")) {
        EXPECT_EQ(parsed.input.at("num").is_number_integer(), c.input->at("num").is_number_integer());
      }
    } else {
      try {
        parse_command_arguments("test", probe_command(), c.args);
        ADD_FAILURE() << "no usage error";
      } catch (const UsageError& e) {
        EXPECT_EQ(std::string(e.what()), "norva test probe: " + *c.error);
      }
    }
  }
}

TEST(SiteCommandLineTest, JsonAndHelpAreOptionsOfTheCommandLineItself) {
  const CommandArguments compact = parse_command_arguments("test", probe_command(), {{"q", "--json", "--note", "a"}});
  EXPECT_TRUE(compact.compact);
  EXPECT_EQ(compact.input, (json{{"query", "q"}, {"notes", {"a"}}}));
  // Help is answered whatever else is wrong, unless it follows "--".
  EXPECT_TRUE(parse_command_arguments("test", probe_command(), {{"--bogus", "--help"}}).help);
  EXPECT_TRUE(parse_command_arguments("test", probe_command(), {{"q", "-h"}}).help);
  const CommandArguments literal = parse_command_arguments("test", probe_command(), {{"--note", "a", "--", "--help"}});
  EXPECT_FALSE(literal.help);
  EXPECT_EQ(literal.input.at("query"), "--help");
  EXPECT_EQ(parse_command_arguments("test", probe_command(), {{"--note", "a", "--", "-h"}}).input.at("query"), "-h");
}

TEST(SiteCommandLineTest, TheCommandHelpShowsTheRowsOfTheCatalogue) {
  EXPECT_EQ(usage_line("test", probe_command()),
            "usage: norva test probe QUERY [--title TITLE] --note NOTE_ID=TOKEN... [--num N] [--preview] "
            "[--filter GROUP=OPTION]... [--json]");
  // Help breaks the usage line between arguments, under the first one.
  EXPECT_EQ(command_help("test", probe_command(), kDefaultHelpWidth),
            "usage: norva test probe QUERY [--title TITLE] --note NOTE_ID=TOKEN... [--num N]\n"
            "                        [--preview] [--filter GROUP=OPTION]... [--json]\n"
            "\n"
            "Probe the test site.\n"
            "\n"
            "Arguments:\n"
            "  QUERY                      Search query (required)\n"
            "  --title TITLE              Title of the probe.\n"
            "  --note NOTE_ID=TOKEN ...   Note id and token (repeatable). (required)\n"
            "  --num N                    How many. Defaults to 3.\n"
            "  --preview                  Cards only.\n"
            "  --filter GROUP=OPTION ...  A result filter (repeatable).\n"
            "  --json                     Print the result on one line instead of indented.\n");
}

// Every command of every catalogue: its help shows each row, and a command
// line built from its rows alone gives the input its keys name.
TEST(SiteCommandLineTest, EveryCatalogueCommandIsHelpedAndParsedFromItsRows) {
  std::size_t commands = 0;
  for (const sites::SiteDefinition* site : sites::site_definitions()) {
    for (const SiteToolSpec& command : site->commands) {
      SCOPED_TRACE(std::string(site->id) + " " + std::string(command.subcommand));
      ++commands;
      const std::string help = command_help(site->id, command);
      const std::string read = one_line(help);
      EXPECT_NE(read.find(one_line(command.description)), std::string::npos);
      std::vector<std::string> args;
      json expected = json::object();
      for (const SiteToolArg& arg : command.args) {
        EXPECT_NE(read.find(one_line(arg.help)), std::string::npos) << arg.key;
        const std::string key(arg.key);
        if (!arg.flag) {
          EXPECT_NE(help.find(std::string(arg.value_name)), std::string::npos);
          args.push_back("value of " + key);
          expected[key] = "value of " + key;
          continue;
        }
        const std::string flag = "--" + std::string(*arg.flag);
        EXPECT_NE(help.find(flag), std::string::npos);
        switch (arg.kind) {
          case SiteArgKind::Text:
            args.insert(args.end(), {flag, "text " + key});
            expected[key] = "text " + key;
            break;
          case SiteArgKind::TextList:
            args.insert(args.end(), {flag, "one", flag + "=two"});
            expected[key] = {"one", "two"};
            break;
          case SiteArgKind::Number:
            args.insert(args.end(), {flag, "7"});
            expected[key] = 7;
            break;
          case SiteArgKind::Switch:
            args.push_back(flag);
            expected[key] = true;
            break;
          case SiteArgKind::GroupOptions:
            args.insert(args.end(), {flag, "g1=o1", flag, "g2=o2"});
            expected[key] = {{"g1", "o1"}, {"g2", "o2"}};
            break;
        }
        if (arg.kind != SiteArgKind::Switch) {
          EXPECT_NE(help.find(flag + " " + std::string(arg.value_name)), std::string::npos);
        }
      }
      EXPECT_EQ(parse_command_arguments(site->id, command, args).input, expected);
    }
  }
  EXPECT_EQ(commands, 12u + 4u + 9u + 4u + 9u + 6u);
}

std::vector<std::string> words(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

CliAnswer answer_of(std::initializer_list<const char*> args) {
  auto read = read_site_command_line(words(args));
  if (auto* answer = std::get_if<CliAnswer>(&read)) return *answer;
  ADD_FAILURE() << "a call, not an answer";
  return {};
}

sites::SiteToolRun never_run(std::shared_ptr<cdp::PageSession>, json, sites::SiteToolRunOptions) {
  return [](std::stop_token) { return json(); };
}

// Sites, commands and bindings as this test process has them: nothing is
// bound but what the tests bind (x's tool set; one dy command).
TEST(SiteCommandLineTest, SitesAndCommandsThatDoNotExistOrAreNotBoundAreRefusedWithWhatDoes) {
  sites::bind_site_tools("x", [](auto, const std::any&, const std::any&, std::stop_token) { return sites::SiteToolSet{}; });
  sites::bind_site_command("dy", "page_state", never_run);

  const CliAnswer help = answer_of({"--help"});
  EXPECT_EQ(help.exit_code, kExitOk);
  EXPECT_EQ(help.out, program_help());
  for (const char* label : {"Xiaohongshu (xiaohongshu.com)", "X (x.com)", "norva <site> <command> --help", "~/.norva/runs"}) {
    EXPECT_NE(help.out.find(label), std::string::npos) << label;
  }
  EXPECT_EQ(answer_of({}).out, program_help());

  const CliAnswer unknown_site = answer_of({"nosuch", "search"});
  EXPECT_EQ(unknown_site.exit_code, kExitUsage);
  EXPECT_EQ(unknown_site.err,
            "norva: unknown site \"nosuch\"; sites: xhs, dy, tiktok, instagram, linkedin, x\n"
            "Run \"norva --help\" for usage.\n");
  // The public web has no commands.
  EXPECT_EQ(answer_of({"web", "search"}).err,
            "norva: unknown site \"web\"; sites: xhs, dy, tiktok, instagram, linkedin, x\n"
            "Run \"norva --help\" for usage.\n");

  const CliAnswer no_command = answer_of({"dy"});
  EXPECT_EQ(no_command.exit_code, kExitUsage);
  EXPECT_EQ(no_command.err,
            "norva dy: missing command; commands: search, get-videos, author, page_state\n"
            "Run \"norva dy --help\" for their use.\n");
  const CliAnswer unknown_command = answer_of({"dy", "nope"});
  EXPECT_EQ(unknown_command.exit_code, kExitUsage);
  EXPECT_EQ(unknown_command.err,
            "norva dy: unknown command \"nope\"; commands: search, get-videos, author, page_state\n"
            "Run \"norva dy --help\" for their use.\n");

  // No command of linkedin is bound; of dy only page_state.
  const CliAnswer unbound = answer_of({"linkedin", "search", "rust"});
  EXPECT_EQ(unbound.exit_code, kExitUsage);
  EXPECT_EQ(unbound.err, "norva: the commands of site linkedin are not available in this build\n");
  EXPECT_EQ(answer_of({"linkedin", "search"}).err, unbound.err);
  EXPECT_EQ(answer_of({"dy", "search", "cats"}).err,
            "norva: the command search of site dy is not available in this build\n");
  EXPECT_NE(site_help(*sites::site_definition("linkedin")).find(
                "Note: the commands of site linkedin are not available in this build.\n"),
            std::string::npos);
  // Help still shows an unbound site's catalogue.
  EXPECT_EQ(answer_of({"linkedin", "search", "--help"}).exit_code, kExitOk);
  // -h is help at every level; a write command never takes it for its target.
  const CliAnswer like_help = answer_of({"x", "like", "-h"});
  EXPECT_EQ(like_help.exit_code, kExitOk);
  EXPECT_EQ(like_help.out, answer_of({"x", "like", "--help"}).out);

  // A usage error names the site, command and argument and shows the usage line.
  const CliAnswer bad = answer_of({"x", "search", "coffee", "--num", "many"});
  EXPECT_EQ(bad.exit_code, kExitUsage);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "norva x search: --num needs a number, got \"many\"\n"
            "usage: norva x search QUERY [--filter TAB] [--num N] [--deep N] [--num-comments N] "
            "[--wait-seconds SECONDS] [--json]\n");

  auto call = read_site_command_line(words({"x", "get-posts", "--post", "1", "--post", "https://x.com/a/status/2", "--json"}));
  ASSERT_TRUE(std::holds_alternative<SiteCommandCall>(call));
  const SiteCommandCall& run = std::get<SiteCommandCall>(call);
  EXPECT_EQ(run.site->id, "x");
  EXPECT_EQ(run.command->subcommand, "get-posts");
  EXPECT_EQ(run.input, (json{{"posts", {"1", "https://x.com/a/status/2"}}}));
  EXPECT_TRUE(run.compact);
}

TEST(SiteCommandLineTest, XhsHelpShowsTheCatalogueTexts) {
  const CliAnswer site = answer_of({"xhs", "--help"});
  EXPECT_EQ(site.exit_code, kExitOk);
  const std::string listed = one_line(site.out);
  EXPECT_TRUE(site.out.starts_with("usage: norva xhs <command> [flags] [arguments] [--json]\n\n"
                                   "Xiaohongshu (xiaohongshu.com) commands:\n"))
      << site.out;
  for (const SiteToolSpec& command : sites::site_definition("xhs")->commands) {
    EXPECT_NE(listed.find(one_line(command.description)), std::string::npos) << command.subcommand;
  }

  const CliAnswer get_notes = answer_of({"xhs", "get-notes", "--help"});
  EXPECT_EQ(get_notes.exit_code, kExitOk);
  EXPECT_TRUE(get_notes.out.starts_with(
      "usage: norva xhs get-notes --note NOTE_ID=XSEC_TOKEN... [--num-comments N]\n"
      "                           [--download-media] [--ocr] [--transcribe-audio]\n"
      "                           [--json]\n\n"
      "Read one or more Xiaohongshu notes directly by note id and xsec token.\n"))
      << get_notes.out;
  EXPECT_NE(get_notes.out.find("--note NOTE_ID=XSEC_TOKEN ...  Note id and xsec token (repeatable). (required)\n"),
            std::string::npos)
      << get_notes.out;
  EXPECT_NE(get_notes.out.find("--num-comments N  "), std::string::npos);
  EXPECT_NE(one_line(get_notes.out).find("N Comments to load per note. Default 8; 0 skips comments. --download-media"),
            std::string::npos);
}

// No argument or --no-window starts the application; help and site commands
// are answered here, and every other option is a usage error that names it
// and shows the program's usage, rather than a start of the application.
TEST(SiteCommandLineTest, OnlyNoWindowStartsTheAppAndOtherOptionsAreUsageErrors) {
  const std::string usage =
      "usage: norva [--no-window]\n"
      "       norva <site> <command> [flags] [arguments] [--json]\n"
      "       norva <site> --help\n"
      "       norva <site> <command> --help\n";
  const struct {
    std::vector<std::string> args;
    bool app;
    int exit_code;
    std::string err;  // help when empty and the exit status is 0
  } cases[] = {
      {{}, true, kExitOk, ""},
      {{"--no-window"}, true, kExitOk, ""},
      {{"--help"}, false, kExitOk, ""},
      {{"-h"}, false, kExitOk, ""},
      {{"--no-window", "--help"}, false, kExitOk, ""},
      {{"--version"}, false, kExitUsage, "norva: unknown option \"--version\"\n" + usage},
      {{"--nowindow"}, false, kExitUsage, "norva: unknown option \"--nowindow\"\n" + usage},
      {{"-v"}, false, kExitUsage, "norva: unknown option \"-v\"\n" + usage},
      {{"--version", "xhs"}, false, kExitUsage, "norva: unknown option \"--version\"\n" + usage},
      {{"--no-window", "--verbose"}, false, kExitUsage, "norva: unknown option \"--verbose\"\n" + usage},
      {{"--no-window", "xhs", "search"}, false, kExitUsage, "norva: unexpected argument \"xhs\"\n" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.args).dump());
    EXPECT_EQ(is_site_command_line(c.args), !c.app);
    if (c.app) continue;
    auto read = read_site_command_line(c.args);
    ASSERT_TRUE(std::holds_alternative<CliAnswer>(read));
    const CliAnswer& answer = std::get<CliAnswer>(read);
    EXPECT_EQ(answer.exit_code, c.exit_code);
    EXPECT_EQ(answer.err, c.err);
    EXPECT_EQ(answer.out, c.err.empty() ? program_help() : "");
  }
  EXPECT_TRUE(is_site_command_line(words({"xhs", "search", "coffee"})));
}

// The listings of help wrap their descriptions at word boundaries within the
// width under a hanging indent: the texts read word for word as at any width,
// and no line of a listing is wider, unless it holds a single word.
TEST(SiteCommandLineTest, HelpListingsWrapAtWordsWithinTheWidth) {
  for (const std::size_t width : {std::size_t{60}, std::size_t{100}}) {
    SCOPED_TRACE(width);
    std::vector<std::pair<std::string, std::string>> helps = {{program_help(width), program_help(10000)}};
    for (const sites::SiteDefinition* site : sites::site_definitions()) {
      if (site->commands.empty()) continue;
      helps.emplace_back(site_help(*site, width), site_help(*site, 10000));
      for (const SiteToolSpec& command : site->commands) {
        helps.emplace_back(command_help(site->id, command, width), command_help(site->id, command, 10000));
      }
    }
    std::size_t wrapped = 0;
    for (const auto& [help, unwrapped] : helps) {
      EXPECT_EQ(one_line(help), one_line(unwrapped));
      std::size_t from = 0;
      while (from < help.size()) {
        const std::size_t end = help.find('\n', from);
        const std::string line = help.substr(from, end - from);
        from = end + 1;
        // Listing rows and their continuation lines are indented.
        if (!line.starts_with("  ")) continue;
        if (line.starts_with("      ")) ++wrapped;
        EXPECT_LE(unicode::char_count(line), width) << line;
      }
    }
    EXPECT_GT(wrapped, 0u);
  }

  // The continuation lines hang under the descriptions; a word longer than the
  // room left stands alone.
  static const SiteToolSpec narrow{
      "probe",
      "probe_tool",
      "Probe.",
      {{"num", "num", "N", "How many cards to collect by scrolling the feed.", SiteArgKind::Number, false},
       {"url", "url", "URL", "See https://www.example.org/a/very/long/address/of/the/page here.", SiteArgKind::Text,
        false}},
      nullptr};
  EXPECT_EQ(command_help("test", narrow, 40),
            "usage: norva test probe [--num N]\n"
            "        [--url URL] [--json]\n"
            "\n"
            "Probe.\n"
            "\n"
            "Arguments:\n"
            "  --num N    How many cards to collect\n"
            "             by scrolling the feed.\n"
            "  --url URL  See\n"
            "             https://www.example.org/a/very/long/address/of/the/page\n"
            "             here.\n"
            "  --json     Print the result on one\n"
            "             line instead of indented.\n");
  // Too little room beside the first column: the descriptions go below it.
  const std::string below = command_help("test", narrow, 30);
  EXPECT_EQ(below.substr(below.find("Arguments:\n")),
            "Arguments:\n"
            "  --num N\n"
            "      How many cards to\n"
            "      collect by scrolling the\n"
            "      feed.\n"
            "  --url URL\n"
            "      See\n"
            "      https://www.example.org/a/very/long/address/of/the/page\n"
            "      here.\n"
            "  --json\n"
            "      Print the result on one\n"
            "      line instead of\n"
            "      indented.\n");
}

TEST(SiteCommandLineTest, AProgressEventIsOneLine) {
  const SiteCommandCall call{sites::site_definition("xhs"), &sites::site_definition("xhs")->commands.at(1), {}, false};
  agent::ToolProgress reading;
  reading.item_index = 2;
  reading.total = 5;
  reading.title = "Coffee\nnotes";
  reading.status = 1;
  EXPECT_EQ(progress_line(call, reading), "norva xhs search: reading 2/5 \u00b7 Coffee notes (done)");
  agent::ToolProgress ocr;
  ocr.phase = 2;
  ocr.current = 1;
  ocr.total = 3;
  EXPECT_EQ(progress_line(call, ocr), "norva xhs search: ocr 1/3 (started)");
  // Text from pages cannot steer the terminal.
  reading.title = "a\x1b[2Jb\u009b31mc\td\u00e9";
  EXPECT_EQ(progress_line(call, reading), "norva xhs search: reading 2/5 \u00b7 a [2Jb 31mc d\u00e9 (done)");
}

// The terminal controls that text from pages or a command line could carry:
// none may reach the terminal raw.
struct TerminalControl {
  const char* name;
  std::string text;
};
const TerminalControl kTerminalControls[] = {
    {"ESC", "\x1b"},      {"BEL", "\a"},       {"CSI", "\u009b"}, {"OSC", "\u009d"},
    {"ST", "\u009c"},     {"NEL", "\u0085"},   {"DEL", "\x7f"},   {"ALM", "\u061c"},
    {"LRM", "\u200e"},    {"RLM", "\u200f"},   {"LRE", "\u202a"}, {"RLO", "\u202e"},
    {"LRI", "\u2066"},    {"PDI", "\u2069"},
};

// A raw control of the table, or C0 other than the line feed.
std::optional<std::string> raw_control_in(std::string_view text) {
  for (const auto& control : kTerminalControls) {
    if (text.find(control.text) != std::string_view::npos) return control.name;
  }
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n') return "C0";
  }
  return std::nullopt;
}

TEST(TerminalOutputTest, ResultsAndLinesShowNoControlRawAndResultsReadBackTheSame) {
  for (const auto& control : kTerminalControls) {
    SCOPED_TRACE(control.name);
    const std::string text = "a" + control.text + "]0;x" + control.text + "b\u00e9\u4e2d";
    const json result = {{"data", {{"cards", json::array({{{"desc", text}}})}}}, {"key" + control.text, 1}};
    for (const int indent : {-1, 2}) {
      const std::string printed = terminal_json(result, indent);
      EXPECT_EQ(raw_control_in(printed), std::nullopt) << printed;
      EXPECT_EQ(json::parse(printed), result);
    }
    EXPECT_EQ(raw_control_in(terminal_line(text)), std::nullopt);
    EXPECT_EQ(terminal_lines("one " + text + "\ntwo\n"), "one " + terminal_line(text) + "\ntwo\n");
  }
  // Everything else is left as it was, the neighbours of the controls too.
  const std::string others = "caf\u00e9 \u00a0\u061b\u200d\u2010\u202f\u2070\U0001f600";
  EXPECT_EQ(terminal_json(json{{"t", others}}, -1), "{\"t\":\"" + others + "\"}");
  EXPECT_EQ(terminal_line(others), others);
}

TEST(TerminalOutputTest, UsageErrorsRepeatNoControlOfTheCommandLine) {
  std::string word = "\x1b]0;x\a\x1b[2J";
  for (const auto& control : kTerminalControls) word += control.text + "]0;x";
  testing::TempDir home;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{word, "like"}, {"x", word}, {"tiktok", "search", "--num", word}}) {
    SCOPED_TRACE(args[0].size() > 8 ? "unknown site" : args[0]);
    platform::ProcessOptions options;
    options.argv = {testing::norva_app_binary().string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env_overrides = {{"HOME", home.path().string()},
                             {"NORVA_HOME", (home.path() / ".norva").string()},
                             {"NORVA_TELEMETRY", "off"}};
    const auto result = platform::run_process(options, std::chrono::seconds(120), kNoStop);
    EXPECT_EQ(result.exit_code, 2) << result.stderr_text;
    EXPECT_TRUE(result.stderr_text.starts_with("norva")) << result.stderr_text;
    EXPECT_EQ(raw_control_in(result.stderr_text), std::nullopt) << result.stderr_text;
    EXPECT_EQ(raw_control_in(result.stdout_text), std::nullopt) << result.stdout_text;
  }
}

// The columns a help line takes (East Asian wide characters take two).
std::size_t columns_of(std::string_view line) {
  std::size_t width = 0;
  for (std::size_t at = 0; at < line.size();) {
    const char32_t c = unicode::decode_next(line, at);
    width += (c >= 0x1100 && (c <= 0x115F || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
                              (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFF60)))
                 ? 2
                 : 1;
  }
  return width;
}

// Lines wider than `width` columns; a line that is one word alone may be.
std::vector<std::string> lines_over(std::string_view text, std::size_t width) {
  std::vector<std::string> over;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string line(text.substr(at, end - at));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = end + 1;
    const std::size_t first = line.find_first_not_of(' ');
    const bool one_word = first == std::string::npos || line.find(' ', first) == std::string::npos;
    if (columns_of(line) > width && !one_word) over.push_back(line);
  }
  return over;
}

// Every help text: usage lines, descriptions and argument tables wrap at
// words to the width, and read word for word as the unwrapped text.
TEST(SiteCommandLineTest, HelpWrapsAtWordsToTheWidth) {
  for (const std::size_t width : {40u, 60u, 80u, 120u}) {
    SCOPED_TRACE(width);
    const auto check = [&](const std::string& wrapped, const std::string& wide) {
      EXPECT_EQ(lines_over(wrapped, width), std::vector<std::string>{}) << wrapped;
      EXPECT_EQ(one_line(wrapped), one_line(wide));
    };
    check(program_help(width), program_help(10000));
    for (const sites::SiteDefinition* site : sites::site_definitions()) {
      check(site_help(*site, width), site_help(*site, 10000));
      for (const SiteToolSpec& command : site->commands) {
        SCOPED_TRACE(std::string(site->id) + " " + std::string(command.subcommand));
        check(command_help(site->id, command, width), command_help(site->id, command, 10000));
      }
    }
  }
}

// Every --help command line of the program.
std::vector<std::vector<std::string>> help_command_lines() {
  std::vector<std::vector<std::string>> lines = {{"--help"}};
  for (const sites::SiteDefinition* site : sites::site_definitions()) {
    if (site->commands.empty()) continue;
    lines.push_back({std::string(site->id), "--help"});
    for (const SiteToolSpec& command : site->commands) {
      lines.push_back({std::string(site->id), std::string(command.subcommand), "--help"});
    }
  }
  return lines;
}

// What the program prints on a terminal of `columns` columns.
std::string run_in_terminal(const std::vector<std::string>& args, const stdfs::path& home, unsigned short columns) {
  std::vector<std::string> argv = {testing::norva_app_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = {"HOME=" + home.string(), "NORVA_HOME=" + (home / ".norva").string(),
                                  "NORVA_TELEMETRY=off", "PATH=/usr/bin:/bin"};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
  std::vector<char*> argv_ptrs, env_ptrs;
  for (std::string& arg : argv) argv_ptrs.push_back(arg.data());
  for (std::string& entry : env) env_ptrs.push_back(entry.data());
  argv_ptrs.push_back(nullptr);
  env_ptrs.push_back(nullptr);
  winsize size{};
  size.ws_col = columns;
  size.ws_row = 40;
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
  if (pid == 0) {
    ::execve(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0);
  if (pid <= 0) return {};
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(terminal, buffer, sizeof(buffer));
    if (got > 0) {
      out.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the program and its terminal are gone
    }
  }
  ::close(terminal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  return out;
}

// The program's help as a person reads it: piped, no line is over 80
// columns; on a terminal of 60 columns none is over 60, so the terminal never
// breaks a word.
TEST(SiteCommandLineTest, EveryHelpFitsEightyColumnsPipedAndSixtyOnATerminal) {
  testing::TempDir home;
  for (const std::vector<std::string>& args : help_command_lines()) {
    SCOPED_TRACE(json(args).dump());
    platform::ProcessOptions options;
    options.argv = {testing::norva_app_binary().string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env_overrides = {{"HOME", home.path().string()},
                             {"NORVA_HOME", (home.path() / ".norva").string()},
                             {"NORVA_TELEMETRY", "off"}};
    const auto piped = platform::run_process(options, std::chrono::seconds(120), kNoStop);
    EXPECT_EQ(piped.exit_code, 0) << piped.stderr_text;
    EXPECT_FALSE(piped.stdout_text.empty());
    EXPECT_EQ(lines_over(piped.stdout_text, 80), std::vector<std::string>{}) << piped.stdout_text;

    const std::string shown = run_in_terminal(args, home.path(), 60);
    EXPECT_EQ(lines_over(shown, 60), std::vector<std::string>{}) << shown;
    EXPECT_EQ(one_line(text::replace_all(shown, "\r", "")), one_line(piped.stdout_text));
  }
}

}  // namespace
}  // namespace norva::app::cli
