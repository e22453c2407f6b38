#include "agent/loop/claim_check.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>

#include "agent/loop/model_turn.h"
#include "util/text.h"
#include "util/unicode.h"

namespace norva::agent {
namespace {

using Words = std::vector<std::string_view>;

struct KindRow {
  std::string_view name;
  Words aliases;
  Words extensions;
};

const std::array<KindRow, 8>& kind_table() {
  static const std::array<KindRow, 8> kTable = {{
      {"excel",
       {".xlsx", ".xlsm", "excel", "excel file", "excel report", "excel workbook", "excel spreadsheet",
        "excel 文件", "excel 报告", "excel 表格", "电子表格"},
       {"xlsx", "xlsm"}},
      {"csv", {".csv", "csv", "csv 文件", "csv file", "csv 格式"}, {"csv"}},
      {"spreadsheet", {"spreadsheet", "spreadsheet file", "spreadsheet document", "表格文件"},
       {"csv", "xlsx", "xlsm"}},
      {"word", {".docx", ".docm", "word document", "word file", "word 文档", "word 文件"}, {"docx", "docm"}},
      {"powerpoint",
       {".pptx", ".pptm", "powerpoint", "ppt", "powerpoint presentation", "powerpoint file", "ppt 文件",
        "ppt 文档", "幻灯片文件"},
       {"pptx", "pptm"}},
      {"pdf", {".pdf", "pdf", "pdf 文件", "pdf file", "pdf 文档", "pdf document", "pdf 报告", "pdf report"},
       {"pdf"}},
      {"archive", {".zip", "zip", "zip 文件", "zip file"}, {"zip"}},
      {"subtitle", {".srt", ".vtt", "srt", "vtt", "字幕文件", "subtitle file"}, {"srt", "vtt"}},
  }};
  return kTable;
}

const Words kClaimVerbs = {"generated", "created",   "exported",           "saved",
                               "published", "ready for download", "available for download",
                               "downloadable", "已生成", "已创建", "已导出", "已保存", "已发布", "可下载"};
const Words kRequestVerbs = {"create", "generate", "export", "produce", "write", "save",
                                 "build",  "make",     "downloadable", "生成", "创建", "制作",
                                 "导出",   "保存",     "写入", "做成", "整理成", "放到"};
const Words kSentenceBoundaries = {". ", "; ", "\n", "。", "；"};
const Words kClauseCuts = {", but ", " but "};
const Words kClaimObjectEnds = {" source ", " input ", " based on ", " from ", ". ", "; ", "\n",
                                    "来源", "输入", "基于", "根据", "。", "；"};
const Words kRequestObjectEnds = {" from ", " using ", " based on ", " source ", " input ",
                                      " after ", " for ", " of ", " about ", "根据", "基于", "关于",
                                      "输入", "从"};
const Words kFileNouns = {"file", "document", "文件", "文档"};
const Words kClaimGenericNouns = {"file", "document", "文件", "文档", "下载"};
const Words kFillers = {"be", "yet", "been", "fully", "really", "actually", "successfully"};
constexpr std::string_view kGeneric = "generic";

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view text, const Words& needles) {
  return std::any_of(needles.begin(), needles.end(), [&](auto n) { return contains(text, n); });
}

bool is_one_of(std::string_view word, const Words& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

bool names_kind(std::string_view lowered) { return !deliverable_kinds(lowered).empty(); }

// The earliest occurrence at or after `from` of any of the markers; the end
// of the text when none occurs.
std::size_t earliest_end(std::string_view text, std::size_t from, const Words& markers, const Words& more) {
  std::size_t end = text.size();
  for (const Words* list : {&markers, &more}) {
    for (const auto marker : *list) {
      const auto at = text.find(marker, from);
      if (at != std::string_view::npos) end = std::min(end, at);
    }
  }
  return end;
}

bool ends_with_any(std::string_view text, const Words& suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(), [&](auto s) { return text.ends_with(s); });
}

bool is_word_char(char32_t c) { return c == U'\'' || unicode::is_alphanumeric(c); }

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  const std::u32string chars = unicode::decode_utf8(text);
  std::size_t pos = 0;
  while (pos < chars.size()) {
    while (pos < chars.size() && unicode::is_white_space(chars[pos])) ++pos;
    std::size_t end = pos;
    while (end < chars.size() && !unicode::is_white_space(chars[end])) ++end;
    std::size_t first = pos;
    std::size_t last = end;
    while (first < last && !is_word_char(chars[first])) ++first;
    while (last > first && !is_word_char(chars[last - 1])) --last;
    if (first < last) words.push_back(unicode::encode_utf8(std::u32string_view(chars).substr(first, last - first)));
    pos = end;
  }
  return words;
}

bool is_negation(std::string_view word) {
  if (is_one_of(word, {"no", "not", "nor", "never", "neither"})) return true;
  return word.size() >= 3 && word.ends_with("n't");
}

bool has_conjunction(const std::vector<std::string>& words, std::size_t from) {
  for (std::size_t i = from; i < words.size(); ++i) {
    if (words[i] == "and" || words[i] == "but") return true;
  }
  return false;
}

// Whether the words before a claim verb take the claim back.
bool negated(std::string_view before, const std::vector<std::string>& words) {
  if (words.empty()) return false;
  if (words.front() == "no" && names_kind(before) && !has_conjunction(words, 0)) return true;
  std::optional<std::size_t> last_negation;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (is_negation(words[i])) last_negation = i;
  }
  if (!last_negation) return false;
  const std::size_t at = *last_negation;
  bool only_fillers = true;
  for (std::size_t i = at + 1; i < words.size(); ++i) {
    if (!is_one_of(words[i], kFillers)) only_fillers = false;
  }
  if (only_fillers) return true;  // also when the negation is the last word
  return is_one_of(words[at], {"no", "nor", "neither"}) && names_kind(before) &&
         !has_conjunction(words, at + 1);
}

void push_unique(std::vector<std::string>& list, std::string_view kind) {
  if (std::find(list.begin(), list.end(), kind) == list.end()) list.emplace_back(kind);
}

std::vector<std::string> generic_last(std::vector<std::string> kinds) {
  std::stable_partition(kinds.begin(), kinds.end(), [](const auto& k) { return k != kGeneric; });
  return kinds;
}

const KindRow* find_kind(std::string_view name) {
  for (const auto& row : kind_table()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> deliverable_kinds(std::string_view lowered) {
  std::vector<std::string> kinds;
  for (const auto& row : kind_table()) {
    std::size_t best = 0;
    for (const auto alias : row.aliases) best = std::max(best, count_occurrences(lowered, alias));
    for (std::size_t i = 0; i < best; ++i) kinds.emplace_back(row.name);
  }
  if (std::find(kinds.begin(), kinds.end(), "excel") != kinds.end()) {
    std::erase(kinds, "spreadsheet");
  }
  return kinds;
}

std::vector<std::string> claimed_deliverable_kinds(std::string_view text) {
  const std::string lowered = text::to_lower_ascii(text);
  const std::string_view l = lowered;
  std::vector<std::string> result;
  for (const auto verb : kClaimVerbs) {
    for (std::size_t m = l.find(verb); m != std::string_view::npos; m = l.find(verb, m + verb.size())) {
      const std::string_view head = l.substr(0, m);
      std::size_t s = 0;
      for (const auto boundary : kSentenceBoundaries) {
        const auto at = head.rfind(boundary);
        if (at != std::string_view::npos) s = std::max(s, at + boundary.size());
      }
      std::optional<std::size_t> cut_start;
      for (const auto cut : kClauseCuts) {
        const auto q = head.substr(s).rfind(cut);
        if (q == std::string_view::npos) continue;
        const std::size_t at = s + q;
        const std::size_t after = at + cut.size();
        if (after > m) continue;
        const std::string_view between = l.substr(s, at - s);
        const std::string_view tail = l.substr(after, m - after);
        if (contains_any(between, kClaimVerbs) && (names_kind(tail) || contains_any(tail, kFileNouns))) {
          cut_start = std::max(cut_start.value_or(0), after);
        }
      }
      if (cut_start) s = *cut_start;
      const std::string_view before = l.substr(s, m - s);
      const std::string_view before_trimmed = unicode::trim_end_white_space(before);
      if (verb == "可下载" && ends_with_any(before_trimmed, {"不", "不是", "并非"})) continue;
      if (verb == "available for download" && !before.empty()) {
        const char c = l[m - 1];
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) continue;
      }
      if (negated(before, split_words(before))) continue;
      if (!before.empty() && ends_with_any(before_trimmed, {"failed to be", "failed to get", "failed to become"})) {
        continue;
      }
      const std::size_t object_end = earliest_end(l, m + verb.size(), kClaimObjectEnds, kClaimVerbs);
      const std::string_view span = l.substr(s, object_end - s);
      const auto kinds = deliverable_kinds(span);
      for (const auto& kind : kinds) push_unique(result, kind);
      if (kinds.empty() && contains_any(span, kClaimGenericNouns)) push_unique(result, kGeneric);
    }
  }
  return result;
}

std::vector<std::string> requested_deliverable_kinds(std::string_view text) {
  const std::string lowered = text::to_lower_ascii(text);
  const std::string_view l = lowered;
  std::vector<std::string> result;
  for (const auto verb : kRequestVerbs) {
    for (std::size_t at = l.find(verb); at != std::string_view::npos; at = l.find(verb, at + verb.size())) {
      const std::size_t begin = at + verb.size();
      const std::size_t end = earliest_end(l, begin, kRequestObjectEnds, kRequestVerbs);
      const std::string_view object = l.substr(begin, end - begin);
      const auto kinds = deliverable_kinds(object);
      result.insert(result.end(), kinds.begin(), kinds.end());
      if (kinds.empty() && contains_any(object, kFileNouns)) push_unique(result, kGeneric);
    }
  }
  return generic_last(std::move(result));
}

bool deliverables_missing(const std::vector<std::string>& published_paths,
                          const std::vector<std::string>& kinds) {
  std::vector<bool> taken(published_paths.size(), false);
  for (const auto& kind : kinds) {
    if (kind == kGeneric) {
      if (published_paths.empty()) return true;
      continue;
    }
    const KindRow* row = find_kind(kind);
    if (row == nullptr) return true;
    bool satisfied = false;
    for (std::size_t i = 0; i < published_paths.size() && !satisfied; ++i) {
      if (taken[i]) continue;
      std::string extension = std::filesystem::path(published_paths[i]).extension().string();
      if (extension.empty()) continue;
      extension = text::to_lower_ascii(std::string_view(extension).substr(1));
      if (is_one_of(extension, row->extensions)) {
        taken[i] = true;
        satisfied = true;
      }
    }
    if (!satisfied) return true;
  }
  return false;
}

bool has_textual_tool_call_markup(std::string_view text) {
  return contains_any(text::to_lower_ascii(text), {"<tool_calls", "<function_calls", "<invoke", "<function name=",
                                                    "&lt;tool_calls", "&lt;function_calls", "&lt;invoke"});
}

DeliverableVerdict deliverable_verdict(std::string_view request, const llm::LLMResponse& reply,
                                       std::string_view final_text, const RunState& run_state,
                                       PublishToolRegistered publish_tool, RunDegraded degraded) {
  const bool attempted = !reply.tool_calls.empty() || has_textual_tool_call_markup(final_text);
  bool claim_unbacked = false;
  bool request_unmet = false;
  if (publish_tool == PublishToolRegistered::Yes) {
    std::vector<std::string> published;
    for (const auto& record : run_state.artifacts()) {
      if (is_deliverable_artifact(record)) published.push_back(record.path);
    }
    const auto requested = degraded == RunDegraded::Yes ? std::vector<std::string>{}
                                                        : requested_deliverable_kinds(request);
    const auto claimed = generic_last(claimed_deliverable_kinds(final_text));
    claim_unbacked = deliverables_missing(published, claimed);
    request_unmet = deliverables_missing(published, requested);
  }
  if (!attempted && !claim_unbacked && !request_unmet) return {};
  const bool chinese = contains_cjk(request);
  if (attempted) {
    return {DeliverableVerdict::Kind::Replace,
            chinese ? "任务在达到最大执行步数后仍试图调用工具，但该操作没有实际执行。已有过程记录已保留，请重试。"
                    : "The task reached its execution limit while still attempting a tool call, so that "
                      "operation was not executed. Progress was preserved; please retry.",
            false};
  }
  if (claim_unbacked) {
    return {DeliverableVerdict::Kind::Replace,
            chinese ? "最终总结声称已生成交付文件，但没有找到经过验证并成功发布的对应文件。已有过程记录已保留，请重试。"
                    : "The final summary claimed a deliverable that was not verified and published. Progress "
                      "was preserved; please retry.",
            true};
  }
  return {DeliverableVerdict::Kind::PartialNote,
          chinese ? "任务已达到最大执行步数；请求的交付文件尚未经过验证并成功发布，以下保留已完成的部分结果。"
                  : "The task reached its execution limit before the requested deliverable was verified and "
                    "published; the completed partial result is preserved below.",
          false};
}

std::string unverified_deliverable_fallback(std::string_view request, std::string_view final_text) {
  // Sentences keep their own characters: the white space after a full stop
  // starts the next sentence, so joining them back needs no separator.
  std::vector<std::string_view> sentences;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < final_text.size()) {
    std::size_t next = pos;
    const char32_t c = unicode::decode_next(final_text, next);
    bool ends = c == U'\n' || c == U'!' || c == U';' || c == U'?' || c == U'。' || c == U'！' ||
                c == U'；' || c == U'？';
    if (c == U'.') {
      if (next >= final_text.size()) {
        ends = true;
      } else {
        std::size_t after = next;
        ends = unicode::is_white_space(unicode::decode_next(final_text, after));
      }
    }
    if (ends) {
      sentences.push_back(final_text.substr(start, next - start));
      start = next;
    }
    pos = next;
  }
  if (start < final_text.size()) sentences.push_back(final_text.substr(start));

  std::string kept;
  for (const auto sentence : sentences) {
    if (claimed_deliverable_kinds(sentence).empty()) kept += sentence;
  }
  if (!claimed_deliverable_kinds(kept).empty()) kept.clear();
  const std::string_view header =
      contains_cjk(request)
          ? "交付文件尚未完成验证，当前没有可用下载文件。以下为基于已有数据整理的部分结果："
          : "No verified deliverable is available. The partial findings below are based on the evidence "
            "already gathered:";
  const std::string_view trimmed = unicode::trim_white_space(kept);
  if (trimmed.empty()) return std::string(header);
  return std::string(header) + "\n\n" + std::string(trimmed);
}

}  // namespace norva::agent
