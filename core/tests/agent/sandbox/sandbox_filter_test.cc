#include "agent/sandbox/sandbox_filter.h"

#include <linux/audit.h>
#include <linux/net.h>
#include <linux/seccomp.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

// The program as the kernel runs it, on one system call at a time: every
// refusal of the filter, whatever ABI asks.
namespace norva::agent {
namespace {

constexpr std::uint32_t kRefused = SECCOMP_RET_ERRNO | EPERM;

// Runs the classic BPF program on `data` as the kernel does; the action.
std::uint32_t run_filter(const std::vector<sock_filter>& program, const seccomp_data& data) {
  std::uint32_t acc = 0;
  for (std::size_t pc = 0; pc < program.size(); ++pc) {
    const sock_filter& op = program[pc];
    switch (op.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        std::memcpy(&acc, reinterpret_cast<const char*>(&data) + op.k, sizeof acc);
        break;
      case BPF_ALU | BPF_AND | BPF_K: acc &= op.k; break;
      case BPF_JMP | BPF_JEQ | BPF_K: pc += acc == op.k ? op.jt : op.jf; break;
      case BPF_JMP | BPF_JGE | BPF_K: pc += acc >= op.k ? op.jt : op.jf; break;
      case BPF_RET | BPF_K: return op.k;
      default: ADD_FAILURE() << "an instruction the filter should not hold: " << op.code; return 0;
    }
  }
  ADD_FAILURE() << "the program runs past its end";
  return 0;
}

#if defined(__x86_64__)
constexpr std::uint32_t kNative = AUDIT_ARCH_X86_64;
#else
constexpr std::uint32_t kNative = AUDIT_ARCH_AARCH64;
#endif

seccomp_data call(std::uint32_t arch, long nr, std::uint64_t first = 0, std::uint64_t second = 0) {
  seccomp_data data{};
  data.arch = arch;
  data.nr = static_cast<int>(nr);
  data.args[0] = first;
  data.args[1] = second;
  return data;
}

#if defined(__x86_64__)
#define I386(number) number
#else
#define I386(number) -1
#endif

// The calls refused whatever their arguments, named here rather than read
// from the filter's own table, so that a row taken out of that table fails
// here. The numbers of 32-bit x86 are written out (this build's headers have
// the native ones only); -1 where an ABI lacks the call.
TEST(SandboxFilterTest, EveryCallItMustRefuseIsRefusedInEachAbi) {
  const struct {
    const char* name;
    long native;
    long i386;
  } refused[] = {
      {"keyctl", __NR_keyctl, I386(288)},
      {"add_key", __NR_add_key, I386(286)},
      {"request_key", __NR_request_key, I386(287)},
      {"io_uring_setup", 425, I386(425)},
      {"io_uring_enter", 426, I386(426)},
      {"io_uring_register", 427, I386(427)},
      {"shmget", __NR_shmget, I386(395)},
      {"init_module", __NR_init_module, I386(128)},
      {"finit_module", __NR_finit_module, I386(350)},
      {"delete_module", __NR_delete_module, I386(129)},
      {"bpf", __NR_bpf, I386(357)},
      {"perf_event_open", __NR_perf_event_open, I386(336)},
      {"userfaultfd", __NR_userfaultfd, I386(374)},
      {"kexec_load", __NR_kexec_load, I386(283)},
      {"kexec_file_load", __NR_kexec_file_load, -1},
      {"reboot", __NR_reboot, I386(88)},
      {"swapon", __NR_swapon, I386(87)},
      {"swapoff", __NR_swapoff, I386(115)},
      {"acct", __NR_acct, I386(51)},
      {"syslog", __NR_syslog, I386(103)},
      {"settimeofday", __NR_settimeofday, I386(79)},
      {"clock_settime", __NR_clock_settime, I386(264)},
      {"clock_settime64", -1, I386(404)},
      {"clock_adjtime", __NR_clock_adjtime, I386(343)},
      {"clock_adjtime64", -1, I386(405)},
      {"stime", -1, I386(25)},
      {"quotactl", __NR_quotactl, I386(131)},
      {"quotactl_fd", 443, I386(443)},
      {"open_by_handle_at", __NR_open_by_handle_at, I386(342)},
      {"name_to_handle_at", __NR_name_to_handle_at, I386(341)},
      {"lookup_dcookie", __NR_lookup_dcookie, I386(253)},
#if defined(__x86_64__)
      {"iopl", __NR_iopl, 110},
      {"ioperm", __NR_ioperm, 101},
      {"vm86", -1, 166},
      {"vm86old", -1, 113},
      {"uselib", __NR_uselib, 86},
      {"create_module", __NR_create_module, 127},
      {"get_kernel_syms", __NR_get_kernel_syms, 130},
      {"query_module", __NR_query_module, 167},
      {"nfsservctl", __NR_nfsservctl, 169},
      {"_sysctl", __NR__sysctl, 149},
      {"ustat", __NR_ustat, 62},
#endif
  };
  const std::vector<sock_filter> program = sandbox_syscall_filter();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    if (c.native >= 0) {
      EXPECT_EQ(run_filter(program, call(kNative, c.native)), kRefused);
    }
#if defined(__x86_64__)
    if (c.i386 >= 0) {
      EXPECT_EQ(run_filter(program, call(AUDIT_ARCH_I386, c.i386)), kRefused);
    }
#endif
  }
}

#undef I386

TEST(SandboxFilterTest, SocketsAndSharedMemoryByWhatTheyWouldMake) {
  const std::vector<sock_filter> program = sandbox_syscall_filter();
  const struct {
    const char* name;
    seccomp_data data;
    std::uint32_t action;
  } cases[] = {
      {"read", call(kNative, __NR_read), SECCOMP_RET_ALLOW},
      {"openat", call(kNative, __NR_openat), SECCOMP_RET_ALLOW},
      {"socket(AF_UNIX)", call(kNative, __NR_socket, AF_UNIX, SOCK_STREAM), kRefused},
      // The kernel reads only the low half of an int argument.
      {"socket(AF_UNIX) with high bits", call(kNative, __NR_socket, (std::uint64_t{1} << 32) | AF_UNIX), kRefused},
      {"socket(AF_VSOCK)", call(kNative, __NR_socket, AF_VSOCK, SOCK_STREAM), kRefused},
      {"socket(AF_INET)", call(kNative, __NR_socket, AF_INET, SOCK_STREAM), SECCOMP_RET_ALLOW},
      {"socket(AF_NETLINK)", call(kNative, __NR_socket, AF_NETLINK, SOCK_RAW), SECCOMP_RET_ALLOW},
      {"socketpair stream", call(kNative, __NR_socketpair, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC), SECCOMP_RET_ALLOW},
      {"socketpair seqpacket", call(kNative, __NR_socketpair, AF_UNIX, SOCK_SEQPACKET), SECCOMP_RET_ALLOW},
      {"socketpair datagram", call(kNative, __NR_socketpair, AF_UNIX, SOCK_DGRAM), kRefused},
      {"socketpair datagram, non-blocking",
       call(kNative, __NR_socketpair, AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC), kRefused},
      {"socketpair raw (a datagram pair)", call(kNative, __NR_socketpair, AF_UNIX, SOCK_RAW), kRefused},
      {"shmat (no segment to attach)", call(kNative, __NR_shmat), SECCOMP_RET_ALLOW},
#if defined(__x86_64__)
      {"an x32 call", call(kNative, 0x40000000 | __NR_read), kRefused},
      {"i386 socket(AF_UNIX)", call(AUDIT_ARCH_I386, 359, AF_UNIX), kRefused},
      {"i386 socketpair datagram", call(AUDIT_ARCH_I386, 360, AF_UNIX, SOCK_DGRAM), kRefused},
      {"i386 socketpair stream", call(AUDIT_ARCH_I386, 360, AF_UNIX, SOCK_STREAM), SECCOMP_RET_ALLOW},
      {"i386 socketcall socket", call(AUDIT_ARCH_I386, 102, SYS_SOCKET), kRefused},
      {"i386 socketcall socketpair", call(AUDIT_ARCH_I386, 102, SYS_SOCKETPAIR), kRefused},
      {"i386 socketcall send", call(AUDIT_ARCH_I386, 102, SYS_SEND), SECCOMP_RET_ALLOW},
      {"i386 ipc shmget, version 1", call(AUDIT_ARCH_I386, 117, (1u << 16) | 23), kRefused},
      {"i386 ipc semop", call(AUDIT_ARCH_I386, 117, 1), SECCOMP_RET_ALLOW},
      {"i386 read", call(AUDIT_ARCH_I386, 3), SECCOMP_RET_ALLOW},
#endif
      {"another ABI", call(AUDIT_ARCH_ARM, 3), SECCOMP_RET_KILL_PROCESS},
  };
  for (const auto& c : cases) EXPECT_EQ(run_filter(program, c.data), c.action) << c.name;
}

}  // namespace
}  // namespace norva::agent
