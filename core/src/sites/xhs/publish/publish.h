#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Publishing an image note from the Xiaohongshu creator account signed in to
// the run's browser: the creator site's addresses and the limits every step
// of a publication shares.
namespace norva::sites::xhs::publish {

// The creator site. Any page below this origin counts as being there.
inline constexpr std::string_view kCreatorOrigin = "https://creator.xiaohongshu.com";
// The publish page: the first stop, and the target address of every receipt.
inline constexpr std::string_view kCreatorPublishUrl =
    "https://creator.xiaohongshu.com/publish/publish?source=official";
// The publish page opened straight at its image-note editor.
inline constexpr std::string_view kCreatorImageEditorUrl =
    "https://creator.xiaohongshu.com/publish/publish?source=official&target=image";

// The editor's fields, its image file input and its final control.
inline constexpr std::string_view kTitleSelector = "input[placeholder*='标题']";
inline constexpr std::string_view kBodySelector = "[contenteditable='true'].ProseMirror";
inline constexpr std::string_view kImageInputSelector = "input[type='file'][accept*='.jpg']";
inline constexpr std::string_view kPublishButtonText = "发布";
inline constexpr std::string_view kPublishButtonClass = "bg-red";

// Limits of one note.
inline constexpr std::size_t kMaxTitleChars = 20;
inline constexpr std::size_t kMaxBodyChars = 1000;
inline constexpr std::size_t kMaxImages = 18;
inline constexpr std::uint64_t kMaxImageBytes = 20ull * 1024 * 1024;

// A prepared receipt stays valid this long.
inline constexpr std::int64_t kPreparedTtlSeconds = 600;

inline constexpr std::string_view kPublishPlatform = "xhs";
// Recorded in every publish receipt: how the browser was driven and that the
// final control is clicked once, never retried.
inline constexpr std::string_view kPublishTransport = "daemon_persistent_browser_websocket";
inline constexpr std::string_view kSubmitPolicy = "single_click_no_retry";

}  // namespace norva::sites::xhs::publish
