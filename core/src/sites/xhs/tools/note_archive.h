#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// The note archive record: the compact, display-ready summary of one read
// Xiaohongshu note that the run keeps in its notes.json, with the compact
// comment forms, the run-relative media paths and the video status.
namespace norva::sites::xhs {

// The longest excerpt, and the characters kept before "…" when cut.
inline constexpr std::size_t kExcerptMaxChars = 90;
inline constexpr std::size_t kExcerptCutChars = 88;

// The record of a per-note entry ({"ok": true, "entity": note, ...}) and its
// note id; nothing when the entry's entity is no object or has no note id.
// `media_root` is where the note's relative media paths lie (the call's
// output folder); `src` and `poster` are written relative to `run_dir`.
std::optional<std::pair<std::string, nlohmann::json>> build_note_archive_record(
    const nlohmann::json& entry, const std::filesystem::path& media_root, const std::filesystem::path& run_dir,
    std::uint32_t step, std::string_view level);

// The record's `media` from the note's media manifest items: the video item
// (when its file or poster was downloaded) first, then the downloaded images
// by `index` (an image without a whole index last), manifest order on ties.
nlohmann::json note_archive_media(const std::vector<nlohmann::json>& manifest_items,
                                  const std::filesystem::path& run_dir);

// The content on one line (white space runs become one blank), cut to 88
// characters and "…" when longer than 90, never ending inside an emoji
// sequence or a flag. Nothing for a blank content.
std::optional<std::string> note_excerpt(std::string_view content);

// A video duration as "m:ss", seconds rounded half away from zero; nothing
// unless the duration is a number above 0.
std::optional<std::string> video_duration_label(const nlohmann::json& seconds);

// {text, author, likes, time, is_author, replies} of a comment (`XhsComment`
// form), replies to any depth; nothing for a comment without text.
std::optional<nlohmann::json> archive_comment(const nlohmann::json& comment);
// The archive comments of the elements of an array, in order.
nlohmann::json archive_comments(const nlohmann::json& comments);

// The comment's text, or {text, replies: [reply texts]} when it has replies
// with text; nothing without text. Texts are kept as written.
std::optional<nlohmann::json> brief_comment(const nlohmann::json& comment);
inline std::optional<nlohmann::json> compact_top_comment(const nlohmann::json& comment) {
  return brief_comment(comment);
}
nlohmann::json brief_comments(const nlohmann::json& comments);

// The path relative to `base` with "/" separators when it lies at or under
// it (whole components compared, so "/runs/r10" is not under "/runs/r1");
// otherwise the path unchanged.
std::string run_relative_path(const std::filesystem::path& path, const std::filesystem::path& base);

// Sets (or, when nothing is given, removes) `status` and `error` of the
// record's first video item; a record without one is left alone.
void media_status_fields(nlohmann::json& record, const std::optional<std::string>& status,
                         const std::optional<std::string>& error);

}  // namespace norva::sites::xhs
