#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The folder norva keeps the sandbox's own files in: the copies of the
// system's /etc that commands see (agent/sandbox/etc_copy.h) and the empty
// file and folder that masks are bound from. It lies in norva's home, out of
// every command's sight, and what a process made there is named by its pid
// and start time, so that what a norva that is gone left is swept at start.
namespace norva::agent {

// <norva home>/sandbox, made (mode 0700) when missing. Throws Error when it
// cannot be made.
std::filesystem::path sandbox_area();

// An empty, read-only file and folder in the area, made when missing: what
// a mask is bound from.
std::filesystem::path sandbox_empty_file();
std::filesystem::path sandbox_empty_folder();

// "<pid>-<start time>" of this process, which names what it makes in the
// area.
std::string process_tag();

// Whether `name` ("<pid>-...", or with `with_start` "<pid>-<start time>-...")
// names a process that runs now.
bool names_live_process(std::string_view name, bool with_start);

// Removes `name` beneath the folder open at `parent_fd`, and all below it
// (a folder closed to its owner too).
void remove_tree(int parent_fd, const std::string& name);

// Removes from the area what processes that are gone left there: called at
// start.
void sweep_sandbox_area();

}  // namespace norva::agent
