#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/post_merge.h"
#include "sites/archive_reader.h"

// Uniform post entries from the JSON results of the video and social site
// tools: identity, site, address, title, excerpt, author, counts, publication
// time, comments, media, transcript and reading depth. Pure data work: bad or
// missing input gives fewer entries or fields, never an error.
//
// Local media paths in results are outside input (a page script or a
// model-written override may put any text there), so a `src`, `poster` or
// `local_path` that is not a web address is kept only when it resolves
// inside the run directory; anything else is left out of the entry.
namespace norva::sites {

// The entries of a tool result, in the order of the posts in it, by the
// archive reader the site bound for the tool (none without one).
std::vector<ArchiveEntry> post_archive_entries(std::string_view site, std::string_view tool,
                                               const nlohmann::json& result,
                                               const std::filesystem::path& run_dir);

// The entries a site's reader gives: one per item of an array (`items`
// nullptr or not an array: none), or one for the whole result. The builder
// gives an entry object or nothing.
using EntryBuilder = std::function<std::optional<nlohmann::json>(const nlohmann::json& item)>;
void add_archive_entries(std::vector<ArchiveEntry>& out, const nlohmann::json* items, const EntryBuilder& build);
void add_archive_entry(std::vector<ArchiveEntry>& out, const nlohmann::json& result, const EntryBuilder& build);

// Readers of a result's members for the builders: the member (nullptr, or
// null, when absent or the value is no object) and a count among `keys`.
const nlohmann::json* archive_member_ptr(const nlohmann::json& object, std::string_view key);
const nlohmann::json& archive_member(const nlohmann::json& object, std::string_view key);
std::optional<std::uint64_t> archive_count(const nlohmann::json& object,
                                           std::initializer_list<std::string_view> keys);
// True for an http or https address.
bool is_web_address(std::string_view text);
// A media text as it may be archived: web addresses pass, a local path only
// when it lies inside the run directory (else empty).
std::string archive_media_text(std::string text, const std::filesystem::path& run_dir);
// The archive form of a list of media items (normalize_media_item).
nlohmann::json archive_media_list(const nlohmann::json& media, const std::filesystem::path& run_dir);
// Sets the media of a post read in full, and whether a file of it is saved.
void finish_deep_entry(nlohmann::json& entry, nlohmann::json media);

// Field operations.
nlohmann::json new_archive_entry(std::string_view site, std::string_view native_id, std::string_view url,
                                 std::string_view title, std::string_view content);
// The first non-blank line, trimmed and cut to 72 characters (with "…");
// else the trimmed fallback.
std::string entry_title(std::string_view text, std::string_view fallback);
void set_trimmed_field(nlohmann::json& object, std::string_view key, std::string_view text);
void set_entry_author(nlohmann::json& entry, std::string_view name, std::string_view handle, std::string_view url);
void set_entry_stats(nlohmann::json& entry, std::optional<std::uint64_t> likes, std::optional<std::uint64_t> collects,
                     std::optional<std::uint64_t> comments, std::optional<std::uint64_t> shares);
// Sets `posted_at` (Unix milliseconds) when the text is an RFC 3339 time.
void set_posted_at(nlohmann::json& entry, std::string_view text);
// A count as pages display it: "1,234", "1.2万", "3.5K", "2.5 m".
std::optional<std::uint64_t> parse_display_count(std::string_view text);
// One media item in archive form, or nothing (documents, items without
// anything to show). Remote video addresses are dropped.
std::optional<nlohmann::json> normalize_media_item(const nlohmann::json& item, const std::filesystem::path& run_dir);
// True when an item's `src` or `poster` is a local file (not a web address).
bool media_has_local_file(const nlohmann::json& items);

// True for an HLS playlist address (".m3u8").
bool is_hls_url(std::string_view text);
// The first direct playable video address of a video object: `resolved_url`,
// `play_url`, `url`, then `source_urls`, then `candidates[].url`; empty when none.
std::string media_url_candidates(const nlohmann::json& video);

// True for a text that names a local file rather than a web address.
bool is_local_media_text(std::string_view text);
// True when a local path (relative paths against the run directory) lies
// inside the run directory once `..` and links are resolved.
bool local_path_in_run_dir(std::string_view path, const std::filesystem::path& run_dir);

using agent::comment_identity_key;
using agent::media_identity_key;
using agent::video_media_missing_src;

// Comments of a tool result in archive form (text required; id, author,
// time, likes, replies when known; the site always).
nlohmann::json normalize_comments(std::string_view site, const nlohmann::json& value);
std::optional<nlohmann::json> normalize_comment(std::string_view site, const nlohmann::json& raw);

}  // namespace norva::sites
