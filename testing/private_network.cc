#include "testing/private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace norva::testing {
namespace {

std::string failure(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

bool write_proc_file(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// The capabilities a user namespace of its own gives that an ordinary user
// lacks for files: without them a test as a user meets modes as the user
// does (a folder closed to its owner, a read-only file), so that a fix for
// them is what makes the test pass. Dropped from every set of the process
// (it is single-threaded here; threads started later inherit them) and
// from the bounding set, so nothing it starts gets them back.
std::string drop_file_capabilities() {
  constexpr int kDropped[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return failure("capget");
  for (const int cap : kDropped) {
    // Out of the bounding set first: that takes CAP_SETPCAP, which stays.
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return failure("drop a capability from the bounding set");
    const unsigned bit = 1u << (cap % 32);
    data[cap / 32].effective &= ~bit;
    data[cap / 32].permitted &= ~bit;
    data[cap / 32].inheritable &= ~bit;
  }
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  if (::syscall(SYS_capset, &header, data) != 0) return failure("capset");
  return "";
}

// An unprivileged user may own a user namespace, and with it a network
// namespace; mapped to itself, it keeps its own identity for files.
std::string enter_as_user() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return failure("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
  if (!write_proc_file("/proc/self/setgroups", "deny") ||
      !write_proc_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !write_proc_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    return failure("map the user into its namespace");
  }
  return drop_file_capabilities();
}

std::string bring_up_loopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    error = failure("read the loopback's flags");
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = failure("bring the loopback up");
  }
  ::close(fd);
  return error;
}

// The loopback's alias that holds a vanishing address.
constexpr const char* kVanishingLabel = "lo:vanish";

ifreq alias_request() {
  ifreq request{};
  std::strncpy(request.ifr_name, kVanishingLabel, IFNAMSIZ - 1);
  return request;
}

void set_address(int fd, unsigned long what, const in_addr& address) {
  ifreq request = alias_request();
  sockaddr_in value{};
  value.sin_family = AF_INET;
  value.sin_addr = address;
  std::memcpy(&request.ifr_addr, &value, sizeof value);
  if (::ioctl(fd, what, &request) != 0) throw std::runtime_error(failure("set the vanishing address"));
}

}  // namespace

VanishingAddress::VanishingAddress(std::string address) : address_(std::move(address)) {
  const char* inside = std::getenv(kPrivateNetworkMarker);
  if (inside == nullptr || *inside == '\0') {
    throw std::runtime_error("a vanishing address needs the test's private network, which this process lacks");
  }
  reappear();
}

void VanishingAddress::reappear() {
  if (present_) return;
  in_addr parsed{};
  if (::inet_pton(AF_INET, address_.c_str(), &parsed) != 1) throw std::runtime_error("not an IPv4 address: " + address_);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(failure("socket"));
  try {
    set_address(fd, SIOCSIFADDR, parsed);
    present_ = true;
    // A host address alone: no neighbouring addresses ride on its route.
    set_address(fd, SIOCSIFNETMASK, in_addr{INADDR_BROADCAST});
  } catch (...) {
    ::close(fd);
    if (present_) vanish();
    throw;
  }
  ::close(fd);
}

VanishingAddress::~VanishingAddress() {
  try {
    if (present_) vanish();
  } catch (const std::exception&) {
    // Gone with the test process's network anyway.
  }
}

void VanishingAddress::vanish() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(failure("socket"));
  // An alias brought down loses its address, and with it the address's route.
  ifreq request = alias_request();
  request.ifr_flags = 0;
  const bool removed = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  const std::string error = removed ? "" : failure("take the vanishing address away");
  ::close(fd);
  if (!removed) throw std::runtime_error(error);
  present_ = false;
}

std::string enter_private_network() {
  // A test program that a test runs again as a child process shares its
  // parent's namespace, where the parent's browser and servers listen.
  if (const char* inside = std::getenv(kPrivateNetworkMarker); inside != nullptr && *inside != '\0') return "";
  if (::unshare(CLONE_NEWNET) != 0) {
    const std::string as_root = failure("unshare(CLONE_NEWNET)");
    if (::geteuid() == 0) return as_root;
    if (std::string as_user = enter_as_user(); !as_user.empty()) return as_user;
  }
  std::string error = bring_up_loopback();
  if (error.empty()) ::setenv(kPrivateNetworkMarker, "1", 1);
  return error;
}

}  // namespace norva::testing
