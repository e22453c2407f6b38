#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/tool_context.h"
#include "media/common/media_files.h"
#include "util/url.h"

// The media manifest of a tool call: one entry per image, video and video
// poster of the notes it returned, saying where each file is, how large, how
// the download went and where it came from. Written as "media_manifest.json"
// into the call's output folder and recorded as a run artifact.
namespace norva::sites::xhs {

using media::best_media_url;
using media::is_downloadable_url;
using url::percent_encode_component;

inline constexpr std::string_view kMediaManifestFile = "media_manifest.json";

// Appends the entries of one note result ({"ok": true, "entity": note}) to
// `manifest`. A result that is not ok, has no entity, repeats the note read
// before (a non-blank `stale_warning`) or has no note id adds nothing. Never
// fails: unreadable files only turn fields into null or a "failed" status.
void build_media_manifest(const nlohmann::json& result, const std::filesystem::path& output_dir,
                          std::vector<nlohmann::json>& manifest);

// Writes the manifest (an array) pretty-printed into the context's output
// folder, replacing an earlier file, and records it as the run artifact of
// kind "media_manifest". Returns the file's path; throws Error when the
// folder or the file cannot be written (nothing is recorded then).
std::string write_media_manifest(const agent::ToolContext& context, const nlohmann::json& manifest);

// The status of one item and why it failed: "downloaded" for a non-empty
// regular file, else "failed" with the reason.
std::pair<std::string, std::optional<std::string>> download_outcome(
    std::string_view local_path, const std::optional<std::filesystem::path>& resolved, std::string_view source_url,
    const std::optional<std::string>& download_error);

// A local path as a file: absolute paths as they are; a relative one under
// `output_dir` when it exists there, else relative to the working folder when
// it exists there, else under `output_dir`. Nothing for a blank text.
std::optional<std::filesystem::path> resolve_local_path(const std::filesystem::path& output_dir,
                                                        std::string_view local_path);

// Width and height from the image file's header, else the object's `width`
// and `height` numbers, each null on its own when missing.
std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> image_dimensions(
    const std::optional<std::filesystem::path>& resolved, const nlohmann::json& object);

// Whether the media object holds any address text (http or not).
bool has_media_url_text(const nlohmann::json& media);

}  // namespace norva::sites::xhs
