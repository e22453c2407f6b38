#include "sites/xhs/tools/subcommands.h"

#include <limits>
#include <utility>

#include "agent/runs/run_dir.h"
#include "agent/tools/tool_result.h"
#include "cdp/debug_snapshot.h"
#include "sites/kit/page_reply.h"
#include "sites/site_runner.h"
#include "sites/xhs/page.h"
#include "sites/xhs/page/albums.h"
#include "sites/xhs/page/note.h"
#include "sites/xhs/publish/media_staging.h"
#include "sites/xhs/tools/xhs_tools.h"
#include "sites/xhs/xhs.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::sites::xhs {

using nlohmann::json;
// Named rather than anonymous: the unity build joins this file with its
// neighbours, whose anonymous helpers have the same short names.
namespace subcommand_steps {

using nlohmann::json;

constexpr std::int64_t kDefaultNumNotes = 10;
constexpr std::int64_t kDefaultNoteComments = 8;
constexpr double kCloseSettleSeconds = 0.8;
constexpr auto kExploreNavigation = std::chrono::seconds(60);

// The scan switches; download_media and transcribe_audio only without preview.
XhsScanSwitches scan_switches(const json& args) {
  XhsScanSwitches switches;
  switches.preview = kit::flag(args, "preview");
  switches.ocr = kit::flag(args, "ocr");
  if (!switches.preview) {
    switches.download_media = kit::flag(args, "download_media");
    switches.transcribe_audio = kit::flag(args, "transcribe_audio");
  }
  return switches;
}

void put_switches(json& input, const XhsScanSwitches& switches) {
  if (switches.download_media) input["download_media"] = true;
  if (switches.ocr) input["ocr"] = true;
  if (switches.transcribe_audio) input["transcribe_audio"] = true;
  if (switches.preview) input["preview"] = true;
}

std::optional<std::int64_t> comments_arg(const json& args) {
  const auto value = kit::integer(args, "num_comments");
  if (!value) return std::nullopt;
  return *value < 0 ? 0 : *value;
}

std::int64_t notes_arg(const json& args) {
  const std::int64_t value = kit::integer(args, "num_notes").value_or(kDefaultNumNotes);
  return value < 1 ? 1 : value;
}

// A runner command: the tool set on the session, then run_site_tool.
SiteToolRun runner_command(std::shared_ptr<cdp::PageSession> page, json args, SiteToolRunOptions options,
                           std::string_view subcommand, std::string_view tool, json (*input_of)(const json&),
                           std::optional<SitePageStep> before, std::optional<SitePageStep> after, bool include_run) {
  return [page = std::move(page), args = std::move(args), options = std::move(options), subcommand, tool, input_of,
          before = std::move(before), after = std::move(after), include_run](std::stop_token stop) mutable -> json {
    json input = input_of ? input_of(args) : args;
    SiteToolRunRequest request;
    request.tools = build_xhs_tool_set(page, nullptr, stop);
    request.page = std::move(page);
    request.site = std::string(kXhsSiteId);
    request.subcommand = std::string(subcommand);
    request.tool = std::string(tool);
    request.input = std::move(input);
    request.before = std::move(before);
    request.after = std::move(after);
    request.include_run = include_run;
    request.debug_snapshots = options.debug_snapshots;
    request.events = std::move(options.events);
    return run_site_tool(std::move(request), std::move(stop));
  };
}

// A direct command: arguments first, then the operation in a fresh run
// directory with debug snapshots there when asked. The progress sender is
// dropped: these commands report no progress.
template <typename Operation>
SiteToolRun direct_command(std::shared_ptr<cdp::PageSession> page, json args, SiteToolRunOptions options,
                           const char* command, const char* run_label, Operation operation) {
  return [page = std::move(page), args = std::move(args), debug_snapshots = options.debug_snapshots, command, run_label,
          operation = std::move(operation)](std::stop_token stop) -> json {
    auto work = operation(args);  // reads the arguments; throws before any page work
    const std::filesystem::path run_dir = agent::new_run_dir(run_label);
    XhsPageContext context;
    context.page = page;
    json data = cdp::with_debug_snapshots(
        page, run_dir, debug_snapshots ? cdp::DebugSnapshots::On : cdp::DebugSnapshots::Off,
        [&] { return work(context, stop); }, stop);
    hosted_login_guidance(*page, data);
    return {{"command", command}, {"run_dir", publish::path_to_string(run_dir)}, {"data", std::move(data)}};
  };
}

}  // namespace subcommand_steps

json parse_note_ref(const json& element) {
  const std::string text = element.is_string() ? element.get<std::string>() : std::string();
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos) throw Error("--note expects NOTE_ID=XSEC_TOKEN, got: " + text);
  const std::string_view id = unicode::trim_white_space(std::string_view(text).substr(0, equals));
  const std::string_view token = unicode::trim_white_space(std::string_view(text).substr(equals + 1));
  if (id.empty() || token.empty()) throw Error("--note expects non-empty NOTE_ID=XSEC_TOKEN, got: " + text);
  return {{"note_id", std::string(id)}, {"xsec_token", std::string(token)}};
}

json build_search_input(const std::string& query, const std::optional<json>& filters, std::int64_t num_notes,
                        std::optional<std::int64_t> num_comments, const XhsScanSwitches& switches) {
  json input = {{"query", query}, {"num_notes", num_notes}};
  if (filters) input["filters"] = *filters;
  if (num_comments) input["num_comments"] = *num_comments;
  subcommand_steps::put_switches(input, switches);
  return input;
}

json build_author_scan_input(const std::string& author_id, std::int64_t num_notes,
                             std::optional<std::int64_t> num_comments, const XhsScanSwitches& switches) {
  json input = {{"author_id", author_id}, {"num_notes", num_notes}};
  if (num_comments) input["num_comments"] = *num_comments;
  subcommand_steps::put_switches(input, switches);
  return input;
}

json xhs_get_notes_input(const json& args) {
  const auto notes = args.is_object() ? args.find("notes") : args.end();
  if (!args.is_object() || notes == args.end() || !notes->is_array()) {
    throw Error("missing required argument: notes");
  }
  json parsed = json::array();
  for (const json& element : *notes) parsed.push_back(parse_note_ref(element));
  json input = {
      {"notes", std::move(parsed)},
      {"num_comments", subcommand_steps::comments_arg(args).value_or(subcommand_steps::kDefaultNoteComments)}};
  XhsScanSwitches switches;
  switches.download_media = kit::flag(args, "download_media");
  switches.ocr = kit::flag(args, "ocr");
  switches.transcribe_audio = kit::flag(args, "transcribe_audio");
  subcommand_steps::put_switches(input, switches);
  return input;
}

json xhs_search_input(const json& args) {
  const std::string query = agent::missing_required_argument(args, "query");
  std::optional<json> filters;
  if (args.is_object() && args.contains("filters")) filters = args.at("filters");
  const std::int64_t num_notes = subcommand_steps::notes_arg(args);
  const auto num_comments = subcommand_steps::comments_arg(args);
  return build_search_input(query, filters, num_notes, num_comments, subcommand_steps::scan_switches(args));
}

json xhs_author_scan_input(const json& args) {
  const std::string author_id = agent::missing_required_argument(args, "author_id");
  const std::int64_t num_notes = subcommand_steps::notes_arg(args);
  const auto num_comments = subcommand_steps::comments_arg(args);
  return build_author_scan_input(author_id, num_notes, num_comments, subcommand_steps::scan_switches(args));
}

void close_open_xhs_note(const std::shared_ptr<cdp::PageSession>& page, std::stop_token stop) {
  XhsPageContext context;
  context.page = page;
  json state;
  try {
    state = xhs_page_state(context, stop);
  } catch (const std::exception&) {
    return;
  }
  bool open = kit::text_is(state, "state", "note_detail");
  if (const json* note_open = kit::member(state, "note_open"); note_open != nullptr && kit::flag(*note_open, "open")) {
    open = true;
  }
  if (!open) return;
  try {
    close_xhs_note(context, subcommand_steps::kCloseSettleSeconds, stop);
  } catch (const std::exception&) {
    // The close is best effort; the command goes on from whatever is shown.
  }
}

void close_xhs_note_overlay(const std::shared_ptr<cdp::PageSession>& page, std::stop_token stop) {
  close_open_xhs_note(page, std::move(stop));
}

void prepare_xhs_explore_page(const std::shared_ptr<cdp::PageSession>& page, std::stop_token stop) {
  close_open_xhs_note(page, stop);
  XhsPageContext context;
  context.page = page;
  json state;
  std::string current;
  try {
    state = xhs_page_state(context, stop);
  } catch (const std::exception&) {
    state = nullptr;
  }
  try {
    current = xhs_current_url(context, stop);
  } catch (const std::exception&) {
    current.clear();
  }
  const bool note_detail = kit::text_is(state, "state", "note_detail");
  if (current.find(kXhsDomain) != std::string::npos && !note_detail) return;
  page->navigate(std::string(kXhsOrigin) + "/explore", subcommand_steps::kExploreNavigation, stop);
}

SiteToolRun xhs_subcommand_get_notes(std::shared_ptr<cdp::PageSession> page, json args, SiteToolRunOptions options) {
  return subcommand_steps::runner_command(std::move(page), std::move(args), std::move(options), "get-notes",
                                          "get_notes", &xhs_get_notes_input, std::nullopt, std::nullopt, true);
}

SiteToolRun xhs_subcommand_search(std::shared_ptr<cdp::PageSession> page, json args, SiteToolRunOptions options) {
  return subcommand_steps::runner_command(std::move(page), std::move(args), std::move(options), "search", "search",
                                          &xhs_search_input, SitePageStep(&prepare_xhs_explore_page), std::nullopt,
                                          true);
}

SiteToolRun xhs_subcommand_author_scan(std::shared_ptr<cdp::PageSession> page, json args, SiteToolRunOptions options) {
  return subcommand_steps::runner_command(std::move(page), std::move(args), std::move(options), "author", "author_scan",
                                          &xhs_author_scan_input, SitePageStep(&close_xhs_note_overlay),
                                          SitePageStep(&close_xhs_note_overlay), false);
}

SiteToolRun xhs_subcommand_comment(std::shared_ptr<cdp::PageSession> page, json args, SiteToolRunOptions options) {
  return subcommand_steps::runner_command(std::move(page), std::move(args), std::move(options), "comment", "comment",
                                          nullptr, std::nullopt, std::nullopt, false);
}

SiteToolRun xhs_subcommand_albums(std::shared_ptr<cdp::PageSession> page, json args, SiteToolRunOptions options) {
  return subcommand_steps::direct_command(std::move(page), std::move(args), std::move(options), "albums", "xhs_albums",
                                          [](const json&) {
                                            return [](const XhsPageContext& context, std::stop_token stop) {
                                              return list_xhs_albums(context, std::move(stop));
                                            };
                                          });
}

SiteToolRun xhs_subcommand_album(std::shared_ptr<cdp::PageSession> page, json args, SiteToolRunOptions options) {
  return subcommand_steps::direct_command(
      std::move(page), std::move(args), std::move(options), "album", "xhs_album", [](const json& input) {
        std::string name = agent::missing_required_argument(input, "album");
        std::optional<std::uint64_t> limit;
        if (const auto wanted = kit::integer(input, "num_notes"); wanted && *wanted > 0) {
          limit = static_cast<std::uint64_t>(*wanted);
        }
        return [name = std::move(name), limit](const XhsPageContext& context, std::stop_token stop) {
          return open_xhs_album(context, name, limit, std::move(stop));
        };
      });
}

void bind_xhs_commands() {
  bind_site_command(kXhsSiteId, "get-notes", &xhs_subcommand_get_notes);
  bind_site_command(kXhsSiteId, "search", &xhs_subcommand_search);
  bind_site_command(kXhsSiteId, "author", &xhs_subcommand_author_scan);
  bind_site_command(kXhsSiteId, "comment", &xhs_subcommand_comment);
  bind_site_command(kXhsSiteId, "albums", &xhs_subcommand_albums);
  bind_site_command(kXhsSiteId, "album", &xhs_subcommand_album);
}

}  // namespace norva::sites::xhs
