#include "agent/sandbox/sandbox_filter.h"

#include <linux/audit.h>
#include <linux/net.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/error.h"

namespace norva::agent {
namespace {

// A BPF program with forward jumps to named places, resolved at the end.
class FilterBuilder {
 public:
  enum Label { Allow, Deny, Native, SocketDomain, PairDomain, PairType, I386, Socketcall, Ipc };

  void load(std::uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void mask(std::uint32_t bits) { code_.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, bits)); }
  void ret(std::uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
  // Goes to `label` when the accumulator equals `value` (or, with BPF_JGE,
  // is at least `value`), else on to the next instruction.
  void jump_if(std::uint16_t test, std::uint32_t value, Label label) {
    pending_.emplace_back(code_.size(), label);
    code_.push_back(BPF_JUMP(BPF_JMP | test | BPF_K, value, 0, 0));
  }
  void mark(Label label) { labels_[label] = code_.size(); }

  std::vector<sock_filter> finish() {
    for (const auto& [at, label] : pending_) {
      const std::size_t distance = labels_.at(label) - at - 1;
      if (distance > 255) throw Error("the sandbox's system-call filter has a jump too long");
      code_[at].jt = static_cast<std::uint8_t>(distance);
    }
    return std::move(code_);
  }

 private:
  std::vector<sock_filter> code_;
  std::vector<std::pair<std::size_t, Label>> pending_;
  std::map<Label, std::size_t> labels_;
};

constexpr std::uint32_t kRefused = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr std::uint32_t kNumber = offsetof(seccomp_data, nr);
constexpr std::uint32_t kArch = offsetof(seccomp_data, arch);
// The low halves of the first two arguments (little-endian): socket()'s
// domain and type are ints, the kernel ignores the upper halves.
constexpr std::uint32_t kFirstArgument = offsetof(seccomp_data, args);
constexpr std::uint32_t kSecondArgument = offsetof(seccomp_data, args) + sizeof(std::uint64_t);
// A socket type without SOCK_NONBLOCK and SOCK_CLOEXEC.
constexpr std::uint32_t kSocketTypeMask = 0xf;
// ipc()'s call number, below its version.
constexpr std::uint32_t kIpcCallMask = 0xffff;
constexpr std::uint32_t kIpcShmget = 23;

#if defined(__x86_64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_X86_64;
constexpr std::uint32_t kX32Bit = 0x40000000;
// The 32-bit ABI a 64-bit kernel also runs.
constexpr std::uint32_t kI386Socket = 359;
constexpr std::uint32_t kI386Socketpair = 360;
constexpr std::uint32_t kI386Socketcall = 102;
constexpr std::uint32_t kI386Ipc = 117;
#elif defined(__aarch64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#else
#error "the shell sandbox's system-call filter knows x86-64 and AArch64 only"
#endif

#if defined(__x86_64__)
#define NORVA_I386(number) number
#else
#define NORVA_I386(number) -1
#endif
#define NORVA_NATIVE(name) __NR_##name

// A call refused whatever its arguments, by its number in each ABI (-1
// where the ABI has none).
struct RefusedCall {
  std::string_view name;
  long native = -1;
  long i386 = -1;
};

// Refused whatever the arguments. The numbers of 32-bit x86 are written out:
// this build's headers have only the native ones.
constexpr RefusedCall kRefusedCalls[] = {
    // The keyrings: the user's session and user keyrings hold keys the
    // desktop keeps there.
    {"keyctl", NORVA_NATIVE(keyctl), NORVA_I386(288)},
    {"add_key", NORVA_NATIVE(add_key), NORVA_I386(286)},
    {"request_key", NORVA_NATIVE(request_key), NORVA_I386(287)},
    // io_uring opens and connects sockets without a call the filter sees.
    {"io_uring_setup", 425, NORVA_I386(425)},
    {"io_uring_enter", 426, NORVA_I386(426)},
    {"io_uring_register", 427, NORVA_I386(427)},
    // System V shared memory (see the header).
    {"shmget", NORVA_NATIVE(shmget), NORVA_I386(395)},
    // The kernel itself: modules, BPF programs, performance events, page
    // faults handled in user space, kexec, reboot, swap, accounting.
    {"init_module", NORVA_NATIVE(init_module), NORVA_I386(128)},
    {"finit_module", NORVA_NATIVE(finit_module), NORVA_I386(350)},
    {"delete_module", NORVA_NATIVE(delete_module), NORVA_I386(129)},
    {"bpf", NORVA_NATIVE(bpf), NORVA_I386(357)},
    {"perf_event_open", NORVA_NATIVE(perf_event_open), NORVA_I386(336)},
    {"userfaultfd", NORVA_NATIVE(userfaultfd), NORVA_I386(374)},
    {"kexec_load", NORVA_NATIVE(kexec_load), NORVA_I386(283)},
    {"kexec_file_load", NORVA_NATIVE(kexec_file_load), -1},
    {"reboot", NORVA_NATIVE(reboot), NORVA_I386(88)},
    {"swapon", NORVA_NATIVE(swapon), NORVA_I386(87)},
    {"swapoff", NORVA_NATIVE(swapoff), NORVA_I386(115)},
    {"acct", NORVA_NATIVE(acct), NORVA_I386(51)},
    {"syslog", NORVA_NATIVE(syslog), NORVA_I386(103)},
    // The clocks.
    {"settimeofday", NORVA_NATIVE(settimeofday), NORVA_I386(79)},
    {"clock_settime", NORVA_NATIVE(clock_settime), NORVA_I386(264)},
    {"clock_settime64", -1, NORVA_I386(404)},
    {"clock_adjtime", NORVA_NATIVE(clock_adjtime), NORVA_I386(343)},
    {"clock_adjtime64", -1, NORVA_I386(405)},
    {"stime", -1, NORVA_I386(25)},
    // Quotas, and files opened by handle (past the mounts).
    {"quotactl", NORVA_NATIVE(quotactl), NORVA_I386(131)},
    {"quotactl_fd", 443, NORVA_I386(443)},
    {"open_by_handle_at", NORVA_NATIVE(open_by_handle_at), NORVA_I386(342)},
    {"name_to_handle_at", NORVA_NATIVE(name_to_handle_at), NORVA_I386(341)},
    {"lookup_dcookie", NORVA_NATIVE(lookup_dcookie), NORVA_I386(253)},
#if defined(__x86_64__)
    // Port I/O and the virtual 8086 mode.
    {"iopl", NORVA_NATIVE(iopl), 110},
    {"ioperm", NORVA_NATIVE(ioperm), 101},
    {"vm86", -1, 166},
    {"vm86old", -1, 113},
    // Calls the kernel no longer has; refused should one come back.
    {"uselib", NORVA_NATIVE(uselib), 86},
    {"create_module", NORVA_NATIVE(create_module), 127},
    {"get_kernel_syms", NORVA_NATIVE(get_kernel_syms), 130},
    {"query_module", NORVA_NATIVE(query_module), 167},
    {"nfsservctl", NORVA_NATIVE(nfsservctl), 169},
    {"_sysctl", NORVA_NATIVE(_sysctl), 149},
    {"ustat", NORVA_NATIVE(ustat), 62},
#endif
};

#undef NORVA_I386
#undef NORVA_NATIVE

void refuse_table(FilterBuilder& b, bool i386) {
  for (const RefusedCall& call : kRefusedCalls) {
    const long number = i386 ? call.i386 : call.native;
    if (number >= 0) b.jump_if(BPF_JEQ, static_cast<std::uint32_t>(number), FilterBuilder::Deny);
  }
}

}  // namespace

std::vector<sock_filter> sandbox_syscall_filter() {
  using L = FilterBuilder;
  FilterBuilder b;
  // The architecture first: a system call's number means something else in
  // another ABI.
  b.load(kArch);
  b.jump_if(BPF_JEQ, kNativeArch, L::Native);
#if defined(__x86_64__)
  b.jump_if(BPF_JEQ, AUDIT_ARCH_I386, L::I386);
#endif
  b.ret(SECCOMP_RET_KILL_PROCESS);  // an ABI the filter can't read

  b.mark(L::Native);
  b.load(kNumber);
#if defined(__x86_64__)
  b.jump_if(BPF_JGE, kX32Bit, L::Deny);
#endif
  b.jump_if(BPF_JEQ, __NR_socket, L::SocketDomain);
  b.jump_if(BPF_JEQ, __NR_socketpair, L::PairDomain);
  refuse_table(b, false);
  b.ret(SECCOMP_RET_ALLOW);

#if defined(__x86_64__)
  // 32-bit programs: socket() and socketpair() directly, or through
  // socketcall(), and shmget() through ipc(), whose arguments lie in memory
  // the filter can't read: socketcall's socket and socketpair are refused
  // whatever the domain (the sandbox has no network anyway).
  b.mark(L::I386);
  b.load(kNumber);
  b.jump_if(BPF_JEQ, kI386Socket, L::SocketDomain);
  b.jump_if(BPF_JEQ, kI386Socketpair, L::PairDomain);
  b.jump_if(BPF_JEQ, kI386Socketcall, L::Socketcall);
  b.jump_if(BPF_JEQ, kI386Ipc, L::Ipc);
  refuse_table(b, true);
  b.ret(SECCOMP_RET_ALLOW);
  b.mark(L::Socketcall);
  b.load(kFirstArgument);
  b.jump_if(BPF_JEQ, SYS_SOCKET, L::Deny);
  b.jump_if(BPF_JEQ, SYS_SOCKETPAIR, L::Deny);
  b.ret(SECCOMP_RET_ALLOW);
  b.mark(L::Ipc);
  b.load(kFirstArgument);
  b.mask(kIpcCallMask);
  b.jump_if(BPF_JEQ, kIpcShmget, L::Deny);
  b.ret(SECCOMP_RET_ALLOW);
#endif

  b.mark(L::SocketDomain);
  b.load(kFirstArgument);
  b.jump_if(BPF_JEQ, AF_UNIX, L::Deny);
  b.jump_if(BPF_JEQ, AF_VSOCK, L::Deny);
  b.ret(SECCOMP_RET_ALLOW);
  // A Unix socketpair is connected for good only as a stream or seqpacket
  // pair; a datagram one (SOCK_RAW is one too) can be aimed at any path.
  b.mark(L::PairDomain);
  b.load(kFirstArgument);
  b.jump_if(BPF_JEQ, AF_UNIX, L::PairType);
  b.ret(SECCOMP_RET_ALLOW);
  b.mark(L::PairType);
  b.load(kSecondArgument);
  b.mask(kSocketTypeMask);
  b.jump_if(BPF_JEQ, SOCK_STREAM, L::Allow);
  b.jump_if(BPF_JEQ, SOCK_SEQPACKET, L::Allow);
  b.ret(kRefused);
  b.mark(L::Allow);
  b.ret(SECCOMP_RET_ALLOW);
  b.mark(L::Deny);
  b.ret(kRefused);
  return b.finish();
}

int sandbox_syscall_filter_fd() {
  // The same program for every call: made once.
  static const std::vector<sock_filter> program = sandbox_syscall_filter();
  const int fd = ::memfd_create("norva-shell-filter", MFD_CLOEXEC);
  const auto failed = [&] {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    return Error(fmt::format("could not make the sandbox's system-call filter: {}",
                             std::generic_category().message(error)));
  };
  if (fd < 0) throw failed();
  const auto* bytes = reinterpret_cast<const char*>(program.data());
  std::size_t left = program.size() * sizeof(sock_filter);
  while (left > 0) {
    const ssize_t n = ::write(fd, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw failed();
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) throw failed();
  return fd;
}

}  // namespace norva::agent
