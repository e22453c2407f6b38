#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "agent/sandbox/visible_set.h"

// The system's /etc as the agent's tools see it: a private copy of what
// other users may read of it, bound read-only at /etc. A root norva's
// commands would read /etc/shadow, the host's keys and every other file
// only root may read by owning them; masks over a live /etc left a file
// made or renamed into it while a command ran in sight, and failed the call
// when a file they named was gone by the time the sandbox was set up (the
// shadow tools, package upgrades and printing services write /etc that
// way). The copy holds only what was readable to others when it was made,
// so what changes in /etc during a call is out of that call's sight, and a
// file that comes and goes fails nothing. It is kept while the kernel tells
// of no change in /etc (util/folder_watch.h); after a change (a file written,
// made, removed or renamed, its mode changed) the next call reads /etc again
// and makes the copy anew unless what it copied is as it was.
namespace norva::agent {

struct EtcCopy {
  std::filesystem::path root;     // bound at /etc
  std::vector<ToolMask> withheld;  // what /etc holds that others may not read, for read_file's wording
};

// The copy for a call now, made or made anew when /etc changed. The copy
// stays on disk while a view holds it. Throws Error when no copy can be made
// (none was made before in this norva home).
std::shared_ptr<const EtcCopy> etc_copy();

// Whether `copy` is the current copy and /etc has not changed since: what a
// view made with it can be kept for.
bool etc_copy_holds(const EtcCopy& copy);

}  // namespace norva::agent
