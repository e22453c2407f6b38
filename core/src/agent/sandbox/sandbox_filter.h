#pragma once

#include <linux/filter.h>

#include <span>
#include <vector>

// The system-call filter every sandboxed command runs under (handed to
// bwrap as a classic BPF program). Refused calls fail with EPERM; everything
// else runs as before:
// - no Unix socket other than a stream or seqpacket socketpair, so that no
//   path socket of the desktop (a browser's singleton, a session bus, an
//   agent, a host datagram socket outside the masked folders) can be
//   reached: a datagram pair can be aimed at a path by sendto or connect;
// - no vsock socket (the host and virtual machines' sockets);
// - no io_uring, which would open and connect sockets past the filter;
// - no System V shared memory segment (shmget): a segment outlives the
//   processes that touched it, so no bound of theirs counts it and, short of
//   memory, the kernel would end other programs;
// - the calls of the table below, which no command inside needs: the
//   keyrings, kernel modules, BPF, performance events, userfaultfd, kexec,
//   the clocks, swap, accounting, quotas, reboot, port I/O, the kernel log
//   and the like: of what common container runtimes' default profiles
//   refuse, what a command inside cannot need (mounts, namespaces and
//   ptrace stay: the sandbox's own locks hold them);
// - on x86-64, no x32 system call, whose numbers the checks would not
//   match, and the same refusals for 32-bit programs, whose multiplexed
//   socketcall() and ipc() are refused for what they would make.
namespace norva::agent {

std::vector<sock_filter> sandbox_syscall_filter();

// An open, unlinked file holding the program, read from its start: what
// `bwrap --seccomp FD` reads. Throws Error when it can't be made.
int sandbox_syscall_filter_fd();

}  // namespace norva::agent
