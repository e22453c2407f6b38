#include "sites/xhs/page/albums.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/xhs/entities.h"
#include "sites/kit/page_diagnostics.h"
#include "sites/xhs/xhs.h"
#include "util/deadline.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/unicode.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr std::uint64_t kMaxAlbumNotes = 100;

void album_pause(milliseconds duration, std::stop_token stop) {
  kit::pause(duration, stop, "Xiaohongshu albums cancelled");
}

const cdp::PageSession& album_page(const XhsPageContext& context) {
  if (!context.page) throw Error("Xiaohongshu page context has no page session");
  return *context.page;
}

bool is_ok(const json& reply) { return kit::flag(reply, "ok"); }

void click_point(const XhsPageContext& context, const json& reply, std::stop_token stop) {
  album_page(context).click_at(kit::json_f64(reply, "x"), kit::json_f64(reply, "y"), std::move(stop));
}

// A point rounded for stability comparisons (halves away from zero; NaN 0).
std::pair<std::int64_t, std::int64_t> rounded_point(const json& reply) {
  const auto round = [](double value) {
    return std::isfinite(value) ? static_cast<std::int64_t>(std::round(value)) : std::int64_t{0};
  };
  return {round(kit::json_f64(reply, "x")), round(kit::json_f64(reply, "y"))};
}

json url_failure(const XhsPageContext& context, std::string_view reason, std::stop_token stop) {
  return json{{"ok", false}, {"reason", reason}, {"url", xhs_current_url(context, std::move(stop))}};
}

bool shows_favorites(std::string_view url) { return url_has_query_pair(url, "tab", "fav"); }
bool shows_albums(std::string_view url) { return url_has_query_pair(url, "subTab", "board"); }

std::vector<json> subtabs_of(const json& reply) {
  const auto tabs = reply.is_object() ? reply.find("tabs") : reply.end();
  if (tabs == reply.end() || !tabs->is_array()) return {};
  return std::vector<json>(tabs->begin(), tabs->end());
}

bool is_album_subtab(const json& tab) { return xhs_subtab_label(kit::text(tab, "text")) == "专辑"; }

std::string album_name_key(std::string_view name) {
  std::string key;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::size_t start = pos;
    if (!unicode::is_white_space(unicode::decode_next(name, pos))) key.append(name.substr(start, pos - start));
  }
  return key;
}

json albums_json(const std::vector<json>& cards) {
  json albums = json::array();
  for (const json& card : cards) {
    if (auto album = xhs_album_from_json(card)) albums.push_back(xhs_album_to_json(*album));
  }
  return albums;
}

bool notes_ready(const json& result, Deadline::Clock::time_point started) {
  const auto notes = result.find("notes");
  const bool has_notes = notes != result.end() && notes->is_array() && !notes->empty();
  if (has_notes) return true;
  return !kit::text(result, "name").empty() && !kit::flag(result, "has_more") &&
         Deadline::Clock::now() - started > xhs_timing().album_empty_grace;
}

std::size_t loaded_count(const json& result) {
  const auto notes = result.is_object() ? result.find("notes") : result.end();
  return notes != result.end() && notes->is_array() ? notes->size() : 0;
}

std::vector<XhsNoteCard> kept_cards(const json& result, std::uint64_t limit) {
  const auto notes = result.is_object() ? result.find("notes") : result.end();
  std::vector<XhsNoteCard> cards = xhs_note_cards_from_json(notes != result.end() ? *notes : json());
  if (cards.size() > limit) cards.resize(static_cast<std::size_t>(limit));
  return cards;
}

}  // namespace

std::optional<XhsAlbum> xhs_album_from_json(const json& card) {
  if (!card.is_object()) return std::nullopt;
  return XhsAlbum{kit::text(card, "name"), kit::text(card, "board_id"), kit::text(card, "note_count")};
}

json xhs_album_to_json(const XhsAlbum& album) {
  return json{{"name", album.name}, {"board_id", album.board_id}, {"note_count", album.note_count}};
}

std::string xhs_subtab_label(std::string_view text) {
  std::size_t cut = text.size();
  for (const std::string_view dot : {std::string_view("\u30fb"), std::string_view("\u00b7")}) {
    cut = std::min(cut, text.find(dot) == std::string_view::npos ? text.size() : text.find(dot));
  }
  return std::string(text.substr(0, cut));
}

json click_xhs_script_target(const XhsPageContext& context, std::string_view name, const std::optional<json>& args,
                             std::stop_token stop) {
  const json first = call_xhs_page_script(context, name, args, stop);
  if (!is_ok(first)) return first;
  album_pause(xhs_timing().script_target_recheck, stop);
  const json second = call_xhs_page_script(context, name, args, stop);
  const json& target = is_ok(second) ? second : first;
  click_point(context, target, stop);
  return target;
}

bool wait_for_xhs_url(const XhsPageContext& context, const std::function<bool(std::string_view)>& test,
                      milliseconds limit, std::stop_token stop) {
  const Deadline deadline = Deadline::in(std::max(limit, milliseconds(500)));
  while (true) {
    if (test(xhs_current_url(context, stop))) return true;
    if (deadline.expired()) return false;
    album_pause(xhs_timing().url_poll, stop);
  }
}

std::optional<json> wait_stable_xhs_target(const XhsPageContext& context, std::string_view name,
                                           const std::optional<json>& args, milliseconds limit,
                                           std::stop_token stop) {
  const Deadline deadline = Deadline::in(limit);
  std::optional<std::pair<std::int64_t, std::int64_t>> previous;
  while (true) {
    json reply = call_xhs_page_script(context, name, args, stop);
    if (is_ok(reply)) {
      const auto point = rounded_point(reply);
      if (previous == point) return reply;
      previous = point;
    } else {
      previous.reset();
    }
    if (deadline.expired()) return std::nullopt;
    album_pause(xhs_timing().stable_poll, stop);
  }
}

std::optional<std::vector<json>> wait_stable_xhs_subtabs(const XhsPageContext& context, milliseconds limit,
                                                         std::stop_token stop) {
  const Deadline deadline = Deadline::in(limit);
  std::string previous;
  while (true) {
    std::vector<json> tabs = subtabs_of(call_xhs_page_script(context, "profileSubtabs", std::nullopt, stop));
    const std::string signature = xhs_subtab_signature(tabs);
    if (std::any_of(tabs.begin(), tabs.end(), is_album_subtab)) {
      if (!signature.empty() && signature == previous) return tabs;
      previous = signature;
    } else {
      previous.clear();
    }
    if (deadline.expired()) return std::nullopt;
    album_pause(xhs_timing().stable_poll, stop);
  }
}

XhsTabStep open_xhs_own_profile(const XhsPageContext& context, std::stop_token stop) {
  bool signed_out = false;
  try {
    signed_out = xhs_login_state(context, true, stop);
  } catch (const std::exception& e) {
    json failure = {{"ok", false}, {"reason", "page_access_failed"}, {"error", e.what()}};
    detect_xhs_block(context, failure, stop);
    return failure;
  }
  if (signed_out) return url_failure(context, "login_required", stop);

  const json me = click_xhs_script_target(context, "sidebarMe", std::nullopt, stop);
  if (!is_ok(me)) return xhs_script_failure("me_not_found", me);
  const std::string profile_id = kit::text(me, "profile_id");
  if (!profile_id.empty()) {
    const std::string marker = "/user/profile/" + profile_id;
    if (wait_for_xhs_url(context, [&](std::string_view url) { return url.find(marker) != std::string_view::npos; },
                         xhs_timing().profile_url_wait, stop)) {
      return open_xhs_favorites_tab(context, stop);
    }
  }
  json failure = url_failure(context, "profile_not_open", stop);
  detect_xhs_block(context, failure, stop);
  return failure;
}

XhsTabStep open_xhs_favorites_tab(const XhsPageContext& context, std::stop_token stop) {
  if (!shows_favorites(xhs_current_url(context, stop))) {
    if (auto failure = open_xhs_profile_tab(context, "收藏", stop)) return failure;
  }
  if (shows_albums(xhs_current_url(context, stop))) return std::nullopt;
  return open_xhs_album_subtab(context, stop);
}

XhsTabStep open_xhs_profile_tab(const XhsPageContext& context, std::string_view label, std::stop_token stop) {
  const XhsTiming& timing = xhs_timing();
  const json args = {{"label", label}};
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto tab = wait_stable_xhs_target(context, "profileTab", args, timing.stable_wait, stop);
    if (!tab) {
      album_pause(timing.stable_poll, stop);
      continue;
    }
    click_point(context, *tab, stop);
    if (wait_for_xhs_url(context, shows_favorites, timing.tab_url_wait, stop)) return std::nullopt;
  }
  if (shows_favorites(xhs_current_url(context, stop))) return std::nullopt;
  return url_failure(context, "favorites_tab_not_open", stop);
}

XhsTabStep open_xhs_album_subtab(const XhsPageContext& context, std::stop_token stop) {
  const XhsTiming& timing = xhs_timing();
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto tabs = wait_stable_xhs_subtabs(context, timing.stable_wait, stop);
    const auto anchor = tabs ? std::find_if(tabs->begin(), tabs->end(), is_album_subtab) : std::vector<json>::const_iterator();
    if (!tabs || anchor == tabs->end()) {
      album_pause(timing.stable_poll, stop);
      continue;
    }
    // A third read must still find the tab where the two stable reads saw it.
    const std::vector<json> now = subtabs_of(call_xhs_page_script(context, "profileSubtabs", std::nullopt, stop));
    const auto target = std::find_if(now.begin(), now.end(), [&](const json& tab) {
      return is_album_subtab(tab) && xhs_points_match(tab, *anchor);
    });
    if (target == now.end()) continue;
    click_point(context, *target, stop);
    if (wait_for_xhs_url(context, shows_albums, timing.tab_url_wait, stop)) return std::nullopt;
  }
  if (shows_albums(xhs_current_url(context, stop))) return std::nullopt;
  return url_failure(context, "album_tab_not_open", stop);
}

std::vector<json> read_xhs_favorite_albums(const XhsPageContext& context, milliseconds timeout, std::stop_token stop) {
  const Deadline deadline = Deadline::in(timeout);
  std::string previous;
  while (true) {
    std::vector<json> albums = call_xhs_page_script_array(context, "favoriteAlbums", std::nullopt, stop);
    const std::string signature = album_layout_signature(albums);
    const bool any_in_view =
        std::any_of(albums.begin(), albums.end(), [](const json& album) { return kit::flag(album, "in_view"); });
    if (any_in_view && !signature.empty() && signature == previous) return albums;
    previous = any_in_view ? signature : std::string();
    if (deadline.expired()) return albums;
    album_pause(xhs_timing().album_read_poll, stop);
  }
}

std::vector<json> collect_xhs_favorite_albums(const XhsPageContext& context, std::stop_token stop) {
  const XhsTiming& timing = xhs_timing();
  std::vector<json> list;
  std::set<std::string> seen;
  int stalls = 0;
  for (int read = 1; read <= 6; ++read) {
    bool added = false;
    for (json& album : read_xhs_favorite_albums(context, timing.album_collect_read_wait, stop)) {
      const std::string board_id = kit::text(album, "board_id");
      if (board_id.empty() || !seen.insert(board_id).second) continue;
      list.push_back(std::move(album));
      added = true;
    }
    if (added) {
      stalls = 0;
    } else if (++stalls >= 2) {
      return list;
    }
    album_page(context).scroll_by(800, stop);
    album_pause(timing.album_scroll_pause, stop);
  }
  return list;
}

json list_xhs_albums(const XhsPageContext& context, std::stop_token stop) {
  if (auto failure = open_xhs_own_profile(context, stop)) return std::move(*failure);
  return json{{"albums", albums_json(collect_xhs_favorite_albums(context, stop))}};
}

json open_xhs_album(const XhsPageContext& context, std::string_view name, std::optional<std::uint64_t> limit,
                    std::stop_token stop) {
  const std::string wanted(unicode::trim_white_space(name));
  if (wanted.empty()) throw Error("album name is required");
  const std::string key = album_name_key(wanted);
  const std::uint64_t effective = std::clamp<std::uint64_t>(limit.value_or(kMaxAlbumNotes), 1, kMaxAlbumNotes);
  const XhsTiming& timing = xhs_timing();
  const cdp::PageSession& page = album_page(context);

  if (auto failure = open_xhs_own_profile(context, stop)) return std::move(*failure);

  const auto not_found = [&] {
    const json albums = albums_json(collect_xhs_favorite_albums(context, stop));
    return json{{"ok", false}, {"reason", "album_not_found"}, {"album", wanted}, {"albums", albums},
                {"url", xhs_current_url(context, stop)}};
  };
  std::optional<json> target;
  for (int attempt = 0; attempt < 5 && !target; ++attempt) {
    const std::vector<json> cards = read_xhs_favorite_albums(context, timing.album_find_read_wait, stop);
    const auto card = std::find_if(cards.begin(), cards.end(),
                                   [&](const json& c) { return album_name_key(kit::text(c, "name")) == key; });
    if (card == cards.end() || !kit::flag(*card, "in_view")) {
      page.scroll_by(800, stop);
      album_pause(timing.album_scroll_pause, stop);
      continue;
    }
    json reply = call_xhs_page_script(context, "albumCard", json{{"name", wanted}}, stop);
    if (kit::text(reply, "error") == "album_ambiguous") return not_found();
    // A card whose point moved since the list was read is not clicked: the
    // next attempt reads the layout again.
    if (is_ok(reply) && same_page_point(reply, *card)) target = std::move(reply);
  }
  if (!target) return not_found();

  const std::string board_id = kit::text(*target, "board_id");
  click_point(context, *target, stop);
  const auto not_open = [&] {
    json failure = {{"ok", false}, {"reason", "album_not_open"}, {"album", wanted}, {"board_id", board_id},
                    {"url", xhs_current_url(context, stop)}};
    detect_xhs_block(context, failure, stop);
    return failure;
  };
  if (board_id.empty()) return not_open();
  if (!wait_for_xhs_url(context, [&](std::string_view url) { return url_shows_board(url, board_id); },
                        timing.album_open_wait, stop)) {
    return not_open();
  }

  const Deadline first_notes = Deadline::in(timing.album_open_wait);
  const auto started = Deadline::Clock::now();
  json result = call_xhs_page_script(context, "albumNotes", std::nullopt, stop);
  while (!notes_ready(result, started) && !first_notes.expired()) {
    album_pause(timing.album_notes_poll, stop);
    result = call_xhs_page_script(context, "albumNotes", std::nullopt, stop);
  }

  std::vector<XhsNoteCard> cards;
  json has_more;
  int stalls = 0;
  while (true) {
    cards = kept_cards(result, effective);
    const std::size_t loaded = loaded_count(result);
    const auto more = result.find("has_more");
    if (more == result.end() || !more->is_boolean()) {
      has_more = cards.size() >= effective && loaded > cards.size();
      break;
    }
    if (cards.size() >= effective) {
      has_more = more->get<bool>() || loaded > cards.size();
      break;
    }
    if (!more->get<bool>()) {
      has_more = false;
      break;
    }
    page.scroll_by(900, stop);
    album_pause(timing.album_notes_scroll_pause, stop);
    result = call_xhs_page_script(context, "albumNotes", std::nullopt, stop);
    if (loaded_count(result) > loaded) {
      stalls = 0;
      continue;
    }
    if (++stalls > 2) {
      cards = kept_cards(result, effective);
      has_more = result.value("has_more", json());
      break;
    }
  }

  json notes = json::array();
  for (const XhsNoteCard& card : cards) notes.push_back(xhs_note_card_to_json(card));
  const std::string header_name = kit::text(result, "name");
  json out = {
      {"album",
       {{"name", result.contains("name") && result["name"].is_string() ? header_name : wanted},
        {"board_id", board_id},
        {"url", kit::text(result, "url")},
        {"declared_count", kit::text(result, "declared_count")},
        {"collected", notes.size()}}},
      {"notes", std::move(notes)},
      {"has_more", has_more},
  };
  if (has_more == true && (!limit || cards.size() < effective)) {
    out["ok"] = false;
    out["reason"] = "album_incomplete";
  }
  return out;
}

}  // namespace norva::sites::xhs
