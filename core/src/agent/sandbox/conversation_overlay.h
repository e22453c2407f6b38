#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The task's writable folders as a sandboxed command sees them: the
// conversation folder and the run folder inside it, each through an overlay
// whose upper layer lies in norva's runs area beside them (same file system,
// out of the commands' sight), so that the upper layer holds exactly what
// the call wrote, wherever in those folders it wrote it. After the call the
// upper layer is counted (agent/sandbox/writable_cap.h) and then applied onto
// the real folders or dropped whole; what the person or another program
// writes in the real folders meanwhile goes straight to them and is never
// the call's.
namespace norva::agent {

// One writable folder seen through an overlay.
struct OverlayLayer {
  std::filesystem::path folder;  // the real folder, at the path commands see it
  std::filesystem::path upper;
  std::filesystem::path work;
};

// The layer `layers` holds for `folder`, if any: a writable folder of the
// view (agent/sandbox/tool_view.h) is mounted through it, else bound as it is.
const OverlayLayer* layer_for(const std::vector<OverlayLayer>& layers, const std::filesystem::path& folder);

// The folder beside `top` (the conversation folder, else the run folder) that
// holds the calls' layers: "<top's parent>/.norva-overlay".
std::filesystem::path overlay_area_of(const std::filesystem::path& top);

// Whether bwrap can mount an overlay whose upper layer lies in `area`
// (made if missing): asked once for each file system, by mounting one.
bool overlay_usable(const std::filesystem::path& area);
void set_overlay_usable_for_testing(std::optional<bool> usable);

// What one call wrote, as its upper layers hold it.
struct OverlayCount {
  // Bytes and entries the call added, and those it freed (earlier files it
  // removed or shrank, counted as the cap counts files).
  std::uint64_t added_bytes = 0;
  std::uint64_t freed_bytes = 0;
  std::uint64_t added_entries = 0;
  std::uint64_t removed_entries = 0;
  // The count stopped once the call's new entries alone passed the bound.
  bool past_entries = false;
  // Folders of the upper layer that could not be listed, by their paths.
  std::vector<std::string> unlistable;
  // The names the call wrote, as the note shows them (the first few).
  std::vector<std::string> names;
  std::uint64_t named = 0;
};

// What applying a call's layers did.
struct OverlayApplied {
  // Names another program changed in the real folders while the call ran
  // (kept as that program left them; the call's version of them dropped).
  std::vector<std::string> kept;
  std::uint64_t kept_count = 0;
  // Entries that could not be applied (dropped).
  std::uint64_t failed = 0;
};

// The layers of one call: made in the overlay area beside the writable
// folders, in a folder named by norva's pid and start time (so that a norva
// gone, or a pid taken again after a restart, leaves nothing for ever).
class CallOverlay {
 public:
  // Makes the layers for the run folder `run` and the conversation folder
  // around it (`conversation`, empty when the run folder is the writable
  // folder). Nothing when they cannot be made.
  static std::optional<CallOverlay> make(const std::filesystem::path& run,
                                         const std::filesystem::path& conversation);
  CallOverlay(CallOverlay&&) noexcept;
  CallOverlay& operator=(CallOverlay&&) noexcept;
  CallOverlay(const CallOverlay&) = delete;
  CallOverlay& operator=(const CallOverlay&) = delete;
  // Drops what is left of the layers (what the call wrote, when it was not
  // applied).
  ~CallOverlay();

  const std::vector<OverlayLayer>& layers() const { return layers_; }

  // Counts what the call wrote; stops early once its new entries pass
  // `max_entries`.
  OverlayCount count(std::uint64_t max_entries) const;
  // Applies the call's writes onto the real folders: new entries moved in by
  // one rename each (a new folder whole), files it changed put in place of
  // the earlier ones, what it removed removed. A name another program
  // changed while the call ran keeps that program's version. Removals of
  // earlier folders take at most until `deadline`; what is left of them goes
  // at a later sweep.
  OverlayApplied apply(std::chrono::steady_clock::time_point deadline);
  // Drops everything the call wrote: one rename out of the way, then its
  // removal until `deadline` (what is left goes at a later sweep).
  void drop(std::chrono::steady_clock::time_point deadline);

 private:
  CallOverlay() = default;
  std::filesystem::path area_;
  std::string name_;  // the call's folder in the area
  std::vector<OverlayLayer> layers_;
  std::string conversation_top_;  // the run folder's name in the conversation, when there is one
  std::int64_t start_ns_ = 0;     // the call's start on the file system's clock
  bool done_ = false;
};

// Removes, beside the folders in `folder` (the runs' folder), the layers of
// norvas that are gone and what was dropped but not yet removed: called at
// start.
void sweep_overlay_area(const std::filesystem::path& folder);

}  // namespace norva::agent
