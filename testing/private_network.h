#pragma once

#include <string>

namespace norva::testing {

// Moves the calling process into a network namespace of its own, with only
// its loopback interface, up. Chromium's network change notifier watches the
// interfaces and addresses of its namespace and, on any change anywhere on
// the machine (a container's or sandbox's virtual link coming or going, an
// address added), fails every connection still being set up with
// net::ERR_NETWORK_CHANGED, loopback ones included. Nothing changes in a
// namespace of the test's own, and the browsers, fixture servers and
// programs a test starts inherit it.
//
// Must run before the process starts a thread. It leaves
// NORVA_TEST_PRIVATE_NETWORK set, so that a test program run again by a test
// (a child process) stays in its parent's namespace. As root it needs nothing
// more; otherwise it enters a user namespace first that maps the user to
// itself. Returns "" on success, else why the process stays in the shared
// namespace (it then runs as before).
std::string enter_private_network();

inline constexpr const char* kPrivateNetworkMarker = "NORVA_TEST_PRIVATE_NETWORK";

// A local IPv4 address of the test's private network that the test can take
// away while connections to it are open. From then on their packets go
// nowhere, in either direction, and neither end hears a close or a reset: a
// peer whose host vanished, or whose path was cut. Servers bound to it stay
// up (their sockets remain), silent.
class VanishingAddress {
 public:
  // Adds `address` to the loopback interface. Throws std::runtime_error
  // outside a private network (the machine's own network is never touched)
  // or when the address cannot be added.
  explicit VanishingAddress(std::string address = "192.0.2.108");
  // Takes the address away if it is still there.
  ~VanishingAddress();
  VanishingAddress(const VanishingAddress&) = delete;
  VanishingAddress& operator=(const VanishingAddress&) = delete;

  const std::string& address() const { return address_; }
  // Takes the address away. Throws std::runtime_error when it cannot.
  void vanish();
  // Gives it back, as a path that was cut for a while and carries packets
  // again: the connections still open to it go on. Throws
  // std::runtime_error when it cannot.
  void reappear();

 private:
  std::string address_;
  bool present_ = false;
};

}  // namespace norva::testing
