#include "sites/site_runner.h"

#include <chrono>
#include <exception>

#include "agent/tools/result_text.h"
#include "agent/runs/run_dir.h"
#include "agent/runs/run_record.h"
#include "cdp/debug_snapshot.h"
#include "util/json.h"
#include "util/unicode.h"

namespace norva::sites {
namespace {

namespace stdfs = std::filesystem;

std::shared_ptr<agent::AgentTool> find_tool(const std::vector<std::shared_ptr<agent::AgentTool>>& tools,
                                            std::string_view name) {
  for (const auto& tool : tools) {
    if (tool && tool->name() == name) return tool;
  }
  throw Error("site tool not found: " + std::string(name));
}

std::string path_text(const stdfs::path& path) { return unicode::to_valid_utf8(path.native()); }

// The tool's text as JSON, or {"raw_reply": text} when it is not one JSON value.
nlohmann::json reply_data(const std::string& text) {
  try {
    json::ParseOptions options;
    options.refuse_duplicate_keys = false;
    return json::parse_strict(unicode::trim_white_space(text), options);
  } catch (const Error&) {
    return {{"raw_reply", text}};
  }
}

// Points the page's debug snapshots at this run while it lives. It clears the
// target on every exit, cancellation included, but only while the target is
// still this run's recorder: a later run that replaced it keeps its own.
class SnapshotTarget {
 public:
  SnapshotTarget(std::shared_ptr<cdp::PageSession> page, const stdfs::path& snapshots_dir)
      : page_(std::move(page)), recorder_(std::make_shared<cdp::DebugSnapshotRecorder>(snapshots_dir)) {
    page_->set_debug_snapshot_dir(recorder_);
  }
  SnapshotTarget(const SnapshotTarget&) = delete;
  SnapshotTarget& operator=(const SnapshotTarget&) = delete;
  ~SnapshotTarget() {
    if (page_->debug_snapshot_dir() == recorder_) page_->clear_debug_snapshot_dir();
  }

  // One more snapshot of the page as the call left it; failures are only logged.
  void final_snapshot(std::stop_token stop) { cdp::record_debug_snapshot(*recorder_, *page_, std::move(stop)); }

 private:
  std::shared_ptr<cdp::PageSession> page_;
  std::shared_ptr<cdp::DebugSnapshotRecorder> recorder_;
};

}  // namespace

std::string site_tool_run_name(std::string_view site, std::string_view subcommand, const nlohmann::json& input) {
  std::string name = std::string(site) + "_" + std::string(subcommand);
  if (!input.is_object()) return name;
  for (const char* key : {"query", "author_id"}) {
    const auto it = input.find(key);
    if (it == input.end() || !it->is_string()) continue;
    const std::string_view trimmed = unicode::trim_white_space(it->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    name += "_";
    name += trimmed;
    break;
  }
  return name;
}

std::pair<std::string, agent::ToolContext> site_tool_context(std::string_view site, std::string_view run_name,
                                                              std::optional<agent::ToolEventSender> events) {
  const stdfs::path run_dir = agent::new_run_dir(run_name);
  const std::string leaf = run_dir.filename().native();
  const std::string run_id = unicode::is_valid_utf8(leaf) && !leaf.empty() ? leaf : std::string(run_name);
  agent::ToolContext context = agent::ToolContext(run_id, run_dir).with_event_sink(std::move(events));
  context.enabled_names().insert(std::string(site));
  return {path_text(run_dir), std::move(context)};
}

nlohmann::json insert_tool_dirs(const agent::ToolContext& context, bool download_media) {
  nlohmann::json run = {{"id", context.run_id()}, {"dir", path_text(context.run_dir())}};
  if (download_media) run["media_dir"] = path_text(context.output_dir() / "site_media");
  const auto& tool_dir = context.tool_dir();
  if (tool_dir && *tool_dir != context.run_dir()) {
    run["tool_dir"] = path_text(*tool_dir);
  }
  return run;
}

nlohmann::json attach_run_info(nlohmann::json data, const nlohmann::json& run) {
  if (data.is_object() && !data.contains("run")) data["run"] = run;
  return data;
}

nlohmann::json run_site_tool(SiteToolRunRequest request, std::stop_token stop) {
  const std::string run_name = site_tool_run_name(request.site, request.subcommand, request.input);
  // The tool is found before a directory is chosen: a wrong name leaves nothing behind.
  const std::shared_ptr<agent::AgentTool> tool = find_tool(request.tools, request.tool);
  auto [run_dir_text, context] = site_tool_context(request.site, run_name, std::move(request.events));
  const nlohmann::json prepared = tool->prepare_input(request.input).value_or(request.input);
  agent::RunRecord record =
      agent::record_tool_call_start(context.run_dir(), request.site, request.subcommand, request.tool, prepared);
  const nlohmann::json input = request.input;
  const agent::ToolContext call_context = context.with_tool_dir(context.run_dir()).with_stop_token(stop);
  const auto started = std::chrono::steady_clock::now();

  std::optional<SnapshotTarget> snapshots;
  if (request.debug_snapshots) snapshots.emplace(request.page, call_context.output_dir() / "snapshots");

  nlohmann::json data;
  std::exception_ptr failure;
  std::string failure_text;
  try {
    if (request.before) (*request.before)(request.page, stop);
    const std::shared_ptr<agent::AgentTool> current = find_tool(request.tools, request.tool);
    const agent::ToolResult result = current->call(prepared, call_context);
    data = reply_data(agent::join_paragraphs(result));
    if (request.after) (*request.after)(request.page, stop);
  } catch (const Cancelled&) {
    // Abandoned: the call record is dropped unfinished ("interrupted") and
    // the snapshot target cleared on the way out.
    throw;
  } catch (const std::exception& e) {
    failure = std::current_exception();
    failure_text = e.what();
  }
  if (snapshots) snapshots->final_snapshot(stop);
  snapshots.reset();
  const auto duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());

  if (failure) {
    agent::finish_tool_record(record, duration_ms, failure_text);
    std::rethrow_exception(failure);
  }
  agent::write_tool_output_json(record, data, duration_ms, std::nullopt);
  nlohmann::json result = {{"command", request.subcommand}, {"run_dir", run_dir_text}, {"input", input}};
  if (request.include_run) {
    const auto media = input.is_object() ? input.find("download_media") : input.end();
    const bool download_media = media != input.end() && *media == true;
    const nlohmann::json run = insert_tool_dirs(call_context, download_media);
    data = attach_run_info(std::move(data), run);
    result["run"] = run;
  }
  result["data"] = std::move(data);
  return result;
}

}  // namespace norva::sites
