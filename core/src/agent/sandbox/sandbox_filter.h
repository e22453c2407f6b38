#pragma once

#include <linux/filter.h>

#include <vector>

// The system-call filter every sandboxed command runs under (handed to
// bwrap as a classic BPF program): no Unix socket other than a socketpair,
// so that no path socket of the desktop (a browser's singleton, a session
// bus, an agent outside the masked folders) can be reached; no io_uring,
// which would open and connect sockets past the filter; and, on x86-64, no
// x32 system calls, whose numbers the checks would not match. Refused calls
// fail with EPERM; everything else runs as before.
namespace norva::agent {

std::vector<sock_filter> sandbox_syscall_filter();

// An open, unlinked file holding the program, read from its start: what
// `bwrap --seccomp FD` reads. Throws Error when it can't be made.
int sandbox_syscall_filter_fd();

}  // namespace norva::agent
