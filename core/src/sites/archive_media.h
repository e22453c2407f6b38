#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tools/tool_context.h"
#include "cdp/page_session.h"
#include "sites/archive_reader.h"
#include "util/url.h"

// The download side of the post archive: which videos of a tool result may be
// saved (direct media files on the site's media hosts, never pages or
// playlists), where they go in the run directory, and how a saved file is
// checked to be an MP4 video.
namespace norva::sites {

// True for an address that shows a page of a site of the catalogue (its own
// domain, bare or under "m." or "www.") rather than a media file.
bool is_site_page_url(const url::Url& url);
// A direct https media address on one of the host suffixes: no playlist, no
// user name, password or explicit port, no site page.
bool is_allowed_media_url(std::string_view url, const std::vector<std::string>& host_suffixes);

// The jobs of a tool result, in result order (before any host check), by the
// archive reader the site bound for the tool.
std::vector<MediaDownloadJob> media_download_jobs(std::string_view site, std::string_view tool,
                                                  const nlohmann::json& result, const std::filesystem::path& run_dir);

// "site_media/<key with every character but letters, digits and '-' as '_'>/
// video.mp4" (index 0) or ".../video-<index>.mp4".
std::string site_media_video_path(std::string_view note_key, std::uint64_t index);
// Empty, or video/mp4, application/mp4, application/octet-stream,
// binary/octet-stream (parameters allowed), ASCII case ignored.
bool is_video_content_type(std::string_view content_type);
// At least 12 bytes with "ftyp" at bytes 4 to 7.
bool is_mp4_file(const std::filesystem::path& path);
// The same; throws the read error.
bool has_mp4_header(const std::filesystem::path& path);

// The host suffixes from which a site's videos are saved (its bound media
// hosts: dy, tiktok, instagram); nothing for a site of which nothing is saved.
std::shared_ptr<const std::vector<std::string>> media_host_suffixes(std::string_view site);

// Schedules the background downloads of a tool result's videos and returns
// at once; never fails. Only for a context with a notes generation that is
// still current for its run and a site with a media host list. Each post
// with an allowed video address is claimed for this run and generation (a
// post whose download is already under way is left to it), its videos are
// marked "loading" in the note archive, and a detached job downloads them.
void archive_video_cards(std::shared_ptr<cdp::PageSession> session, const agent::ToolContext& context,
                         std::string_view site, std::string_view tool, const nlohmann::json& result);

// For the result of a tool whose archive reader saves its videos during the
// call (Instagram's "postDetail"): saves them through the page and writes the
// outcome into the result's media items. Never fails but for a stop.
void archive_result_media(const cdp::PageSession& session, const agent::ToolContext& context, std::string_view site,
                          std::string_view tool, nlohmann::json& result);

}  // namespace norva::sites
