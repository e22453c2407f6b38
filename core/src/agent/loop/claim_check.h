#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/llm/types.h"
#include "agent/tools/run_state.h"

// Checks the tool-free summary that ends a run against the deliverables the
// run really published: an answer must not claim a file that does not exist,
// nor pass off a still-attempted tool call as an answer. Word lists are
// English and Chinese; matching lowers ASCII capitals only.
namespace norva::agent {

// Kind names ("excel", "csv", "spreadsheet", "word", "powerpoint", "pdf",
// "archive", "subtitle") named in an already lowered text, each as often as
// its most frequent alias occurs; "spreadsheet" is dropped when "excel" is
// there.
std::vector<std::string> deliverable_kinds(std::string_view lowered);

// Kinds an answer claims to have delivered, without repetitions, in order of
// discovery; "generic" for a claimed file of no named kind. Negated claims
// ("was not generated", "No Excel file was created") do not count.
std::vector<std::string> claimed_deliverable_kinds(std::string_view text);

// Kinds a request asks for, repetitions kept, "generic" last.
std::vector<std::string> requested_deliverable_kinds(std::string_view text);

// True when some kind finds no published path of a satisfying extension;
// each published file satisfies at most one named kind.
bool deliverables_missing(const std::vector<std::string>& published_paths,
                          const std::vector<std::string>& kinds);

// Tool-call markup written as text ("<invoke", "<function_calls", ...).
bool has_textual_tool_call_markup(std::string_view text);

struct DeliverableVerdict {
  enum class Kind { Accept, PartialNote, Replace };
  Kind kind = Kind::Accept;
  std::string message;
  // For Replace: true for a claim of an unpublished file, false for a tool
  // call the model still attempted.
  bool unverified_claim = false;
};

enum class PublishToolRegistered { No, Yes };
enum class RunDegraded { No, Yes };

DeliverableVerdict deliverable_verdict(std::string_view request, const llm::LLMResponse& reply,
                                       std::string_view final_text, const RunState& run_state,
                                       PublishToolRegistered publish_tool, RunDegraded degraded);

// The answer with every sentence that claims a deliverable removed, under a
// lead sentence saying that no verified deliverable exists (Chinese when the
// request holds a CJK ideograph).
std::string unverified_deliverable_fallback(std::string_view request, std::string_view final_text);

}  // namespace norva::agent
