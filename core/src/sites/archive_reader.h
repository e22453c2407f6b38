#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace norva::agent {
class ToolContext;
}
namespace norva::cdp {
class PageSession;
}

// How the post and media archives read one tool's result. A site binds one
// reader per archived tool with its facts; the archives know no result shape
// of their own.
namespace norva::sites {

// A post's note key ("<site>:<native id>") and its archive entry.
using ArchiveEntry = std::pair<std::string, nlohmann::json>;

struct VideoSource {
  std::uint64_t index = 0;  // position among the post's archived video items
  std::string url;
  bool operator==(const VideoSource&) const = default;
};

struct MediaDownloadJob {
  std::string note_key;  // "<site>:<native id>"
  std::vector<VideoSource> videos;
  bool operator==(const MediaDownloadJob&) const = default;
};

struct ArchiveReader {
  // The result's entries, in the order of the posts in it.
  std::function<std::vector<ArchiveEntry>(std::string_view site, const nlohmann::json& result,
                                          const std::filesystem::path& run_dir)>
      entries;
  // The result's background video downloads, in result order (before any
  // host check); absent: nothing of the result is saved in the background.
  std::function<std::vector<MediaDownloadJob>(std::string_view site, const nlohmann::json& result,
                                              const std::filesystem::path& run_dir)>
      media_jobs;
  // Where present, the result's videos are saved during the call instead,
  // through the page, into the result's media items. Never fails but for a stop.
  std::function<void(const cdp::PageSession& session, const agent::ToolContext& context, nlohmann::json& result)>
      save_media;
};

}  // namespace norva::sites
