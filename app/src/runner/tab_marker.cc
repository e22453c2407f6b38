#include "runner/tab_marker.h"

#include <nlohmann/json.hpp>

#include "agent/loop/compaction.h"
#include "tasks/run_summary.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::runner {

namespace {

std::string first_chars(std::string_view text, std::size_t n) {
  return std::string(unicode::truncate_chars(text, n));
}

}  // namespace

std::string task_title(std::string_view task_text) {
  return "task · " + first_chars(unicode::collapse_white_space(task_text), kTabLabelChars);
}

std::string page_title_marker(std::string_view task_id) { return "task:" + std::string(task_id); }

std::string tab_label(std::string_view task_id, std::string_view task_text) {
  const std::string joined = page_title_marker(task_id) + " · " + task_title(task_text);
  return first_chars(unicode::collapse_white_space(joined), kTabLabelChars);
}

std::string tab_title_prefix(std::string_view task_id, std::string_view task_text) {
  return "◼ norva · " + tab_label(task_id, task_text);
}

std::string tab_marker_script(std::string_view prefix) {
  const std::string literal = nlohmann::json(prefix).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "\n(function() {\n"
         "  const prefix = " + literal + ";\n"
         "  const clean = (value) => {\n"
         "    const text = String(value || '').trim();\n"
         // A title an earlier marking set, with whatever prefix (a recovered
         // tab gets another one): the page's own title is kept beside it.
         "    const marked = window.__norvaTitleMarked;\n"
         "    if (marked && text === marked.shown) return marked.page;\n"
         "    if (text === prefix) return '';\n"
         "    if (text.startsWith(`${prefix} · `)) return text.slice(prefix.length + 3).trim();\n"
         "    return text;\n"
         "  };\n"
         "  const apply = () => {\n"
         "    const current = clean(document.title);\n"
         "    document.title = current ? `${prefix} · ${current}` : prefix;\n"
         "    window.__norvaTitleMarked = { shown: document.title.trim(), page: current };\n"
         "  };\n"
         "  apply();\n"
         "  if (window.__norvaTitleTimer) clearInterval(window.__norvaTitleTimer);\n"
         "  let count = 0;\n"
         "  window.__norvaTitleTimer = setInterval(() => {\n"
         "    apply();\n"
         "    count += 1;\n"
         "    if (count > 1200) clearInterval(window.__norvaTitleTimer);\n"
         "  }, 500);\n"
         "  return document.title;\n"
         "})()\n";
}

bool record_task_tab(const tasks::AgentTaskRegistry& registry, const TaskEventEmitter& emit,
                     const std::string& task_id, std::string_view task_text, const cdp::PageSession& page,
                     std::stop_token stop) {
  const std::string target_id = page.target_id();
  std::optional<std::string> page_url;
  try {
    const nlohmann::json href = page.evaluate("location.href", stop);
    if (href.is_string()) page_url = href.get<std::string>();
  } catch (const Error&) {
    // The URL is only informative; the recorded one stays.
  }
  const std::string marker = page_title_marker(task_id);

  bool changed = false;
  std::optional<tasks::AgentTaskSnapshot> recorded;
  {
    auto state = registry.lock();
    tasks::AgentTaskSnapshot* task = state->find(task_id);
    if (task == nullptr || !tasks::is_unfinished_status(task->status)) return false;
    changed = task->target_id != target_id;
    task->target_id = target_id;
    if (page_url) task->page_url = page_url;
    task->page_title_marker = marker;
    tasks::save_tasks(state->tasks);
    recorded = *task;
  }
  recorded = tasks::read_run_summary(std::move(*recorded));

  try {
    page.evaluate(tab_marker_script(tab_title_prefix(task_id, task_text)), stop);
  } catch (const Error&) {
    // An unmarked tab still serves the run.
  }
  if (changed && emit) emit(task_id, "tab", "chrome tab marked as controlled by norva", std::move(recorded));
  return true;
}

}  // namespace norva::runner
