#include "timeline/task_timeline.h"

#include <algorithm>
#include <limits>

#include "agent/runs/conversation.h"
#include "agent/runs/record_json.h"
#include "timeline/event_builders.h"
#include "timeline/run_timeline.h"
#include "util/unicode.h"

namespace norva::timeline {
namespace {

namespace stdfs = std::filesystem;
namespace k = tasks::event_kinds;
using tasks::AgentTaskEvent;
using tasks::AgentTaskEventKind;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

bool timeline_has_visible_char(std::string_view text) { return !unicode::trim_white_space(text).empty(); }

template <class Kind>
bool contains_kind(const std::vector<AgentTaskEvent>& timeline) {
  return std::any_of(timeline.begin(), timeline.end(),
                     [](const AgentTaskEvent& e) { return std::holds_alternative<Kind>(e.kind); });
}

AgentTaskEvent unnumbered(const tasks::AgentTaskSnapshot& snapshot, AgentTaskEventKind kind) {
  return AgentTaskEvent{snapshot.task_id, std::move(kind), std::nullopt, 0, 0};
}

// An earlier run's end. One that failed says how, from its own record, so
// that its turn keeps its card in every window, not only the one that saw it
// fail.
std::optional<AgentTaskEventKind> terminal_of_earlier_run(const std::string& status, const stdfs::path& run_dir) {
  if (status == tasks::kStatusFailed) return run_failure(run_dir).value_or(k::Failed{"task failed"});
  if (status == tasks::kStatusCancelled) return k::Cancelled{"task cancelled"};
  if (status == tasks::kStatusInterrupted) return k::Interrupted{"task interrupted"};
  return std::nullopt;
}

std::string error_or(const tasks::AgentTaskSnapshot& snapshot, const char* fallback) {
  if (snapshot.error && timeline_has_visible_char(*snapshot.error)) return *snapshot.error;
  return fallback;
}

k::Done done_from_snapshot(const tasks::AgentTaskSnapshot& s) {
  k::Done done;
  done.run_id = s.run_id;
  done.steps = s.steps.value_or(0);
  if (s.started_at && s.finished_at) {
    done.duration_ms = *s.finished_at > *s.started_at ? *s.finished_at - *s.started_at : 0;
  }
  done.input_tokens = s.input_tokens;
  done.output_tokens = s.output_tokens;
  done.cached_input_tokens = s.cached_input_tokens;
  done.cache_creation_input_tokens = s.cache_creation_input_tokens;
  done.estimated_cost = s.estimated_cost;
  done.cost_currency = s.cost_currency;
  done.partial = s.partial;
  done.degraded_reason = s.degraded_reason;
  done.text = "done";
  return done;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

}  // namespace

std::vector<TaskRunRef> list_task_runs(const tasks::AgentTaskSnapshot& snapshot) {
  std::vector<TaskRunRef> runs;
  if (snapshot.session_dir) {
    try {
      const auto conversation = agent::load_conversation_session(stdfs::path(*snapshot.session_dir));
      for (const auto& run : conversation.runs) {
        runs.push_back(TaskRunRef{stdfs::path(run.run_dir),
                                  TaskRunRef::Run{run.user, run.run_dir, run.status, run.assistant_fallback,
                                                  run.timestamp_ms}});
      }
    } catch (const std::exception&) {
      // An unreadable conversation counts as one without runs.
    }
  }
  if (snapshot.run_dir && timeline_has_visible_char(*snapshot.run_dir)) {
    const stdfs::path own(*snapshot.run_dir);
    const bool listed = std::any_of(runs.begin(), runs.end(), [&](const TaskRunRef& ref) { return ref.path == own; });
    if (!listed) runs.push_back(TaskRunRef{own, std::nullopt});
  }
  return runs;
}

void append_final_event(const tasks::AgentTaskSnapshot& snapshot, std::vector<AgentTaskEvent>& timeline,
                        AgentTaskEventKind kind) {
  std::uint64_t highest = 0;
  for (const auto& event : timeline) highest = std::max(highest, event.sequence);
  const std::uint64_t sequence = timeline.empty() ? 1 : saturating_add(highest, 1);
  const std::uint64_t created_at = snapshot.finished_at ? *snapshot.finished_at : agent::unix_millis_now();
  timeline.push_back(AgentTaskEvent{snapshot.task_id, std::move(kind), std::nullopt, sequence, created_at});
}

std::vector<AgentTaskEvent> build_task_timeline(const tasks::AgentTaskSnapshot& snapshot) {
  const auto runs = list_task_runs(snapshot);
  std::vector<AgentTaskEvent> timeline;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& ref = runs[i];
    auto events = timeline_from_run_dir(snapshot, ref.path);
    const bool had_events = !events.empty();
    for (auto& event : events) timeline.push_back(std::move(event));
    if (!had_events && ref.run) {
      // The run left no readable record; the text names no model on purpose,
      // since the snapshot's model need not be the one that run used.
      timeline.push_back(unnumbered(
          snapshot, k::Started{"", ref.run->user, snapshot.model.value_or("unknown model"),
                               "task: " + ref.run->user + "\nmodel unknown model"}));
    }
    if (i + 1 < runs.size() && ref.run) {
      if (auto terminal = terminal_of_earlier_run(ref.run->status, ref.path)) {
        timeline.push_back(unnumbered(snapshot, *terminal));
      }
    }
  }

  if (!timeline.empty()) {
    if (!contains_kind<k::Started>(timeline)) {
      const std::string model = snapshot.model.value_or("unknown model");
      timeline.insert(timeline.begin(),
                      unnumbered(snapshot, k::Started{snapshot.run_id.value_or(""), snapshot.task, model,
                                                      started_text(snapshot.task, snapshot.run_id, model)}));
    }
    const std::uint64_t base = snapshot.started_at ? *snapshot.started_at : snapshot.created_at;
    for (std::size_t i = 0; i < timeline.size(); ++i) {
      timeline[i].sequence = i + 1;
      timeline[i].created_at = saturating_add(base, i + 1);
    }
  }

  const std::string& status = snapshot.status;
  if (status == tasks::kStatusFailed) {
    if (!contains_kind<k::Failed>(timeline)) {
      append_final_event(snapshot, timeline, k::Failed{error_or(snapshot, "task failed"), snapshot.error_coded});
    }
  } else if (status == tasks::kStatusInterrupted) {
    if (!contains_kind<k::Interrupted>(timeline)) {
      // A run cut short by a lost browser keeps why in its degraded reason.
      const std::optional<std::string>& lost = snapshot.degraded_reason;
      const std::string why = lost && timeline_has_visible_char(*lost) ? *lost : "task interrupted";
      append_final_event(snapshot, timeline, k::Interrupted{error_or(snapshot, why.c_str())});
    }
  } else if (status == tasks::kStatusCompleted) {
    if (!contains_kind<k::Done>(timeline)) append_final_event(snapshot, timeline, done_from_snapshot(snapshot));
    if (!contains_kind<k::Completed>(timeline)) {
      append_final_event(snapshot, timeline,
                         k::Completed{snapshot.partial ? "task completed with partial results" : "task completed"});
    }
  } else if (status == tasks::kStatusCancelled) {
    if (!contains_kind<k::Cancelled>(timeline)) append_final_event(snapshot, timeline, k::Cancelled{"task cancelled"});
  }

  std::stable_sort(timeline.begin(), timeline.end(), [](const AgentTaskEvent& a, const AgentTaskEvent& b) {
    if (a.sequence != 0 && b.sequence != 0 && a.sequence != b.sequence) return a.sequence < b.sequence;
    return a.created_at < b.created_at;
  });
  return timeline;
}

}  // namespace norva::timeline
