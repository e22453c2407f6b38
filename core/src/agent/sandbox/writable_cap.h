#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/sandbox/conversation_overlay.h"
#include "agent/sandbox/sandbox_bounds.h"

// The size cap of what a run's sandboxed commands wrote.
//
// Counted: the run folder without norva's records (agent/runs/run_layout.h,
// bound read-only to the commands), what the run's commands added to the
// conversation folder around it, and what was published of it (outputs/,
// written by publish_artifact). A file counts by its size or by the blocks
// it holds, whichever is more, so a sparse file counts whole and space
// reserved past its end counts too; a file with several names counts once;
// a folder counts its blocks. Every name counts, whatever it looks like, but
// the temporary files of norva's own replacements while they are being
// written (fs::is_temporary_in_writing). Besides the bytes, the run holds at
// most the bounds' entry count of files and folders (sandbox_bounds.h).
//
// Where the commands write through an overlay (agent/sandbox/
// conversation_overlay.h), what the call wrote is its upper layers: counted
// there (a new file whole, a file of before by what it grew, removals
// counted off) on top of what the run held before the call (counted once at
// its first call in this process, then kept up to date), applied onto the
// real folders within the cap and dropped whole past it, the note saying
// which bound was passed. What the person writes meanwhile goes to the real
// folders and is never the call's. Where no overlay can be mounted, the cap
// walks what the commands wrote, as follows.
//
// Past either bound the call's additions are taken back, by name: a file at
// a name the call made is set aside, moved into a folder of norva's own
// beside the writable folders, which commands never see (norva's runs are
// masked from them), so none can be published or named in the answer, and
// removed when the run ends (discard_set_aside_files) or the next call past
// the cap sets its own aside. Nothing tells a file the sandbox's processes
// wrote from one another program saved there while the call ran (the
// person's editor, a sync client): setting aside rather than removing means
// such a wrong guess loses nothing while the run lasts. A name that held
// data before the call keeps a file: one grown is cut back to the size it
// had (a file rewritten and renamed over the name, as `sed -i` and editors
// do, too), one changed but not grown is kept and named as changed. The
// names and sizes before the call are those the walk after the run's
// previous call found (kept for the last runs that called, in memory), else
// a listing before the call. Everything is reached by descriptors (no
// path-length limit, no link followed); a folder that cannot be listed
// counts as over the cap, and one the call made is set aside whole. What a
// file was is told by its birth time against the call's start, read on the
// file system's own clock (the birth time of a file made as the call
// starts; the command is held back, while the sandbox starts, until that
// clock has passed it), so one walk after the call costs what the commands
// wrote, not what the conversation holds; a file system without birth
// times gets a listing before each call.
namespace norva::agent {

class WritableCapCheck {
 public:
  // Taken just before the call: `run_dir` the run folder (its working
  // folder), `conversation_dir` the conversation folder around it when the
  // commands may write there too (empty otherwise).
  WritableCapCheck(const std::filesystem::path& run_dir, const std::filesystem::path& conversation_dir);
  ~WritableCapCheck();
  WritableCapCheck(const WritableCapCheck&) = delete;
  WritableCapCheck& operator=(const WritableCapCheck&) = delete;

  // The overlays the command writes the writable folders through
  // (agent/sandbox/conversation_overlay.h); none where no overlay can be
  // mounted, and then the cap walks what the commands wrote.
  const std::vector<OverlayLayer>& layers() const;
  // Whether prepare() has work to do before the command starts (the walk's
  // wait for the file clock and its listing; nothing with an overlay).
  bool needs_prepare() const;
  // When the call's time-out ends: removals past the cap run at most until
  // then (what is left goes at a later sweep).
  void set_deadline(std::chrono::steady_clock::time_point deadline);

  // Before the command starts, while the sandbox is being set up (on
  // another thread; the command waits for it): waits for the file system's
  // clock to pass the call's start and lists what is there where that is
  // needed. A call whose command never started skips it, and then hold()
  // finds nothing to hold.
  void prepare();

  // After the call: nothing when what the commands wrote is within the cap;
  // past it (or with a folder that cannot be listed), the call's additions
  // are taken back and the note for the call's result says what went and
  // what was cut. Throws Error when the run folder could not be opened.
  std::optional<std::string> hold();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The cap in force (the writable bound of sandbox_bound_values()), and as
// the notes show it ("2 GiB").
std::uint64_t writable_cap_bytes();
std::string writable_cap_text();

// What the cap counts for the run at `run_dir` now: what its commands wrote
// and what was published of it. `conversation_dir` as for WritableCapCheck.
// Throws Error when the run folder cannot be opened or a folder in it cannot
// be listed.
std::uint64_t counted_writable_bytes(const std::filesystem::path& run_dir,
                                     const std::filesystem::path& conversation_dir);

// Removes what the calls of the run at `run_dir` set aside: called when the
// run ends.
void discard_set_aside_files(const std::filesystem::path& run_dir);

// Removes what a norva that is gone left set aside beside the folders in
// `folder` (the runs' folder), and its calls' overlay layers
// (sweep_overlay_area): called at start. (Beside other folders it goes when
// this norva first sets files aside or makes layers there.)
void discard_stale_set_aside_files(const std::filesystem::path& folder);

// The bytes a file of this size holding this many 512-byte blocks counts.
std::uint64_t counted_file_bytes(std::uint64_t size, std::uint64_t blocks);

}  // namespace norva::agent
