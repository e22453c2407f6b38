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
  enum Label { Allow, Deny, Native, SocketDomain, I386, Socketcall };

  void load(std::uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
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
// The low half of the first argument (little-endian): socket()'s domain is
// an int, the kernel ignores the upper half.
constexpr std::uint32_t kFirstArgument = offsetof(seccomp_data, args);

#if defined(__x86_64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_X86_64;
constexpr std::uint32_t kX32Bit = 0x40000000;
// The 32-bit ABI a 64-bit kernel also runs.
constexpr std::uint32_t kI386Socket = 359;
constexpr std::uint32_t kI386Socketcall = 102;
#elif defined(__aarch64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#else
#error "the shell sandbox's system-call filter knows x86-64 and AArch64 only"
#endif

void refuse_io_uring(FilterBuilder& b) {
  // The same numbers in every ABI.
  for (const std::uint32_t nr : {425u, 426u, 427u}) b.jump_if(BPF_JEQ, nr, FilterBuilder::Deny);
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
  refuse_io_uring(b);
  b.ret(SECCOMP_RET_ALLOW);

#if defined(__x86_64__)
  // 32-bit programs: socket() directly, or through socketcall(), whose
  // arguments lie in memory the filter can't read: its socket() is refused
  // whatever the domain (the sandbox has no network anyway).
  b.mark(L::I386);
  b.load(kNumber);
  b.jump_if(BPF_JEQ, kI386Socket, L::SocketDomain);
  refuse_io_uring(b);
  b.jump_if(BPF_JEQ, kI386Socketcall, L::Socketcall);
  b.ret(SECCOMP_RET_ALLOW);
  b.mark(L::Socketcall);
  b.load(kFirstArgument);
  b.jump_if(BPF_JEQ, SYS_SOCKET, L::Deny);
  b.ret(SECCOMP_RET_ALLOW);
#endif

  b.mark(L::SocketDomain);
  b.load(kFirstArgument);
  b.jump_if(BPF_JEQ, AF_UNIX, L::Deny);
  b.mark(L::Allow);
  b.ret(SECCOMP_RET_ALLOW);
  b.mark(L::Deny);
  b.ret(kRefused);
  return b.finish();
}

int sandbox_syscall_filter_fd() {
  const std::vector<sock_filter> program = sandbox_syscall_filter();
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
