#include "sites/xhs/overrides.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sites/browser_script/override_contracts.h"
#include "sites/xhs/xhs.h"
#include "util/error.h"

namespace norva::sites::xhs {
namespace {

using namespace browser_script;

void check_xhs_search(const nlohmann::json& input, const nlohmann::json& result, bool activation) {
  check_input_echo(input, result, "query");
  const bool preview = input.is_object() && input.value("preview", nlohmann::json()) == true;
  const std::string key = preview ? "cards" : "notes";
  const nlohmann::json& list = require_array(result, key);
  require_non_empty_at_activation(list, key, activation);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (preview) {
      check_note_card(list[i], fmt::format("cards[{}]", i));
    } else {
      check_note_entry(list[i], fmt::format("notes[{}]", i));
    }
  }
}

void check_xhs_get_notes(const nlohmann::json& input, const nlohmann::json& result, bool activation) {
  const nlohmann::json& notes = require_array(result, "notes");
  const nlohmann::json* requested = array_member(input, "notes");
  if (requested == nullptr) throw Error("xhs.get_notes input requires array field 'notes'");
  if (activation && requested->empty()) {
    throw Error("xhs.get_notes override requires at least one requested note before activation");
  }
  if (notes.size() != requested->size()) {
    throw Error(fmt::format("xhs.get_notes override returned {} notes for {} requested notes", notes.size(),
                            requested->size()));
  }
  for (std::size_t i = 0; i < notes.size(); ++i) check_note_entry(notes[i], fmt::format("notes[{}]", i));
  const std::vector<std::string> ids = collect_note_ids(notes);
  const std::set<std::string> found(ids.begin(), ids.end());
  for (const auto& request : *requested) {
    if (!non_empty_string(request, "note_id")) throw Error("xhs.get_notes input contains an empty note_id");
    const std::string id = trimmed_string(request, "note_id");
    if (!found.contains(id)) throw Error(fmt::format("xhs.get_notes override result is missing requested note {}", id));
  }
}

void check_xhs_author_scan(const nlohmann::json& input, const nlohmann::json& result, bool activation) {
  check_input_echo(input, result, "author_id");
  const auto profile_it = result.find("profile");
  if (profile_it == result.end() || !profile_it->is_object()) {
    throw Error("xhs.author_scan override result requires object field 'profile'");
  }
  const nlohmann::json& profile = *profile_it;
  require_string_field(profile, "display_name", "profile");
  require_any_string(profile, {"xhs_id", "url"}, "profile");
  const nlohmann::json& notes = require_array(result, "notes");
  for (std::size_t i = 0; i < notes.size(); ++i) check_note_entry(notes[i], fmt::format("notes[{}]", i));
  const nlohmann::json* cards = array_member(profile, "note_cards");
  if (cards != nullptr) {
    for (std::size_t i = 0; i < cards->size(); ++i) {
      check_note_card((*cards)[i], fmt::format("profile.note_cards[{}]", i));
    }
  }
  if (activation && notes.empty() && (cards == nullptr || cards->empty())) {
    throw Error("xhs.author_scan override needs at least one extracted note or profile card before activation");
  }
}

}  // namespace

browser_script::SiteOverrides xhs_site_overrides() {
  SiteOverrides overrides;
  overrides.page_domain = "xiaohongshu.com";
  overrides.contract_sentence =
      "Persistent results must explicitly return ok:true and are contract-checked per item: search must "
      "preserve query and return usable notes (or cards when preview=true); get_notes must return every "
      "requested note_id; author_scan must preserve author_id and return an identified profile plus extracted "
      "notes/cards. Activation requires non-empty extraction evidence.";
  OverrideContract search{1, 2, check_xhs_search, nullptr};
  // The built-in preview search states no ok; its cards are its answer.
  search.complete_builtin = [](const nlohmann::json& input, nlohmann::json& output) {
    if (input.is_object() && input.value("preview", nlohmann::json()) == true && output.is_object() &&
        !output.contains("ok")) {
      output["ok"] = true;
    }
  };
  overrides.contracts.emplace("search", std::move(search));
  overrides.contracts.emplace("get_notes", OverrideContract{1, 1, check_xhs_get_notes, nullptr});
  overrides.contracts.emplace("author_scan", OverrideContract{1, 1, check_xhs_author_scan, nullptr});
  return overrides;
}

void bind_xhs_overrides() { browser_script::bind_site_overrides(kXhsSiteId, xhs_site_overrides()); }

}  // namespace norva::sites::xhs
