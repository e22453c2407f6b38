#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/sandbox/sandbox_bounds.h"

// The size cap of what a run's sandboxed commands wrote.
//
// Counted: the run folder without norva's records (agent/runs/run_layout.h,
// bound read-only to the commands), and what the run's commands added to the
// conversation folder around it. norva's own files are never counted or
// removed. Past the cap, the files the call created are removed (so none can
// be published or named in the answer); a file that existed before the call
// is kept and named. Everything is reached by descriptors (no path-length
// limit, no link followed); a folder that cannot be listed counts as over the
// cap. What a file was is told by its birth time against the call's start,
// read on the file system's own clock (the birth time of a file made as the
// call starts, the command held back until that clock has passed it), so one
// walk after the call costs what the commands wrote, not what the
// conversation holds; a file system without birth times gets a listing
// before the call too.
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

  // After the call: nothing when what the commands wrote is within the cap;
  // past kSandboxMaxWritableBytes (or with a folder that cannot be listed),
  // the files the call created are removed and the note for the call's
  // result says so. Throws Error when the run folder could not be opened.
  std::optional<std::string> hold();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace norva::agent
