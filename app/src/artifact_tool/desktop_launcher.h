#pragma once

#include <functional>
#include <string>
#include <vector>

// The programs through which the artifact and open commands reach the
// desktop (file manager, URL opener, save dialog). Tests replace the
// launcher and see every program start with its arguments.
namespace norva::artifact_tool {

struct LaunchResult {
  int exit_code = 0;         // -1 when ended by a signal
  std::string stdout_text;   // what the program printed (the save dialog's answer)
};

// Starts argv[0] (searched on PATH) with the arguments as they are, no
// shell, and waits for it. Throws Error with the system's text when it
// cannot be started.
using ProgramLauncher = std::function<LaunchResult(const std::vector<std::string>& argv)>;

LaunchResult launch_and_wait(const std::vector<std::string>& argv);

// Starts argv[0] (searched on PATH) with the arguments as they are, no
// shell, and returns as soon as it runs: it is not waited for, has a process
// group of its own, its output is discarded and it is reaped in the
// background. For openers that may stay in the foreground for as long as
// what they open (a browser). `on_exit`, when given, gets its exit code (-1
// for a signal) on the reaping thread once it has ended. An installed
// launcher stands in here too: its result is the exit code. Throws Error with
// the system's text when it cannot be started.
void launch_detached(const std::vector<std::string>& argv, std::function<void(int exit_code)> on_exit = {});

// Replaces the launcher (an empty function restores the real one) and
// returns the previous one.
ProgramLauncher set_program_launcher(ProgramLauncher launcher);

// "exit code: N", or the signal, as a status reads in messages.
std::string exit_status_text(int exit_code);

}  // namespace norva::artifact_tool
