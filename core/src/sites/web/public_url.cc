#include "sites/web/public_url.h"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "util/error.h"
#include "util/task_pool.h"
#include "util/text.h"

namespace norva::sites::web {

namespace {

// Loopback, private, shared, link-local, multicast and reserved space, and
// the rows of the IANA IPv4 special-purpose registry that are not globally
// reachable (protocol assignments, benchmarking, documentation).
bool is_private_v4(const boost::asio::ip::address_v4::bytes_type& b) {
  const unsigned a = b[0], s = b[1], t = b[2], d = b[3];
  if (a == 0 || a == 10 || a == 127 || a >= 224) return true;
  if (a == 100 && s >= 64 && s <= 127) return true;  // 100.64.0.0/10 shared
  if (a == 169 && s == 254) return true;             // 169.254.0.0/16 link-local
  if (a == 172 && s >= 16 && s <= 31) return true;   // 172.16.0.0/12
  if (a == 192 && s == 168) return true;             // 192.168.0.0/16
  // 192.0.0.0/24 protocol assignments, except the two globally reachable
  // anycast addresses (PCP 192.0.0.9, TURN 192.0.0.10).
  if (a == 192 && s == 0 && t == 0) return d != 9 && d != 10;
  if (a == 192 && s == 0 && t == 2) return true;      // 192.0.2.0/24 documentation
  if (a == 198 && (s == 18 || s == 19)) return true;  // 198.18.0.0/15 benchmarking
  if (a == 198 && s == 51 && t == 100) return true;   // 198.51.100.0/24 documentation
  if (a == 203 && s == 0 && t == 113) return true;    // 203.0.113.0/24 documentation
  return false;
}

boost::asio::ip::address_v4::bytes_type v4_at(const boost::asio::ip::address_v6::bytes_type& b,
                                              std::initializer_list<std::size_t> at) {
  boost::asio::ip::address_v4::bytes_type out{};
  std::size_t i = 0;
  for (std::size_t index : at) out[i++] = b[index];
  return out;
}

bool is_private_v6(const boost::asio::ip::address_v6& address) {
  const auto b = address.to_bytes();
  const auto zero_until = [&](std::size_t end) {
    for (std::size_t i = 0; i < end; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  const auto word = [&](std::size_t i) { return static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]); };
  // ::/96 (unspecified, loopback, the old IPv4-compatible form).
  if (zero_until(12)) return true;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10 link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;  // fec0::/10 site-local
  if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7 unique local
  if (b[0] == 0xff) return true;                           // ff00::/8 multicast
  // 100::/64 discard-only and 100:0:0:1::/64 dummy prefix.
  if (word(0) == 0x0100 && word(1) == 0 && word(2) == 0 && word(3) <= 1) return true;
  if (word(0) == 0x2001 && word(1) <= 0x01ff) {
    // 2001::/23 protocol assignments (Teredo 2001::/32 among them), except
    // the globally reachable rows inside it.
    const unsigned second = word(1);
    const bool anycast = second == 0x0001 && word(2) == 0 && word(3) == 0 && word(4) == 0 && word(5) == 0 &&
                         word(6) == 0 && word(7) >= 1 && word(7) <= 3;  // 2001:1::1..3 (PCP, TURN, DNS-SD SRP)
    const bool amt = second == 0x0003;                                  // 2001:3::/32
    const bool as112 = second == 0x0004 && word(2) == 0x0112;           // 2001:4:112::/48
    const bool orchid2 = second >= 0x0020 && second <= 0x002f;          // 2001:20::/28
    const bool drone = second >= 0x0030 && second <= 0x003f;            // 2001:30::/28
    return !(anycast || amt || as112 || orchid2 || drone);
  }
  if (word(0) == 0x2001 && word(1) == 0x0db8) return true;  // 2001:db8::/32 documentation
  if (word(0) == 0x3fff && word(1) <= 0x0fff) return true;  // 3fff::/20 documentation
  if (word(0) == 0x5f00) return true;                       // 5f00::/16 segment routing SIDs
  // ::ffff:a.b.c.d
  if (zero_until(10) && b[10] == 0xff && b[11] == 0xff) return is_private_v4(v4_at(b, {12, 13, 14, 15}));
  // 64:ff9b::/96 (NAT64)
  const bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b;
  if (nat64 && b[4] == 0 && b[5] == 0 && b[6] == 0 && b[7] == 0 && b[8] == 0 && b[9] == 0 && b[10] == 0 && b[11] == 0) {
    return is_private_v4(v4_at(b, {12, 13, 14, 15}));
  }
  // 64:ff9b:1::/48 (local-use NAT64) is not globally reachable, whatever it
  // embeds.
  if (nat64 && b[4] == 0x00 && b[5] == 0x01) return true;
  // 2002::/16 (6to4)
  if (b[0] == 0x20 && b[1] == 0x02) return is_private_v4(v4_at(b, {2, 3, 4, 5}));
  return false;
}

std::string normalise_host(std::string host) {
  while (!host.empty() && host.back() == '.') host.pop_back();
  return text::to_lower_ascii(host);
}

bool is_local_name(const std::string& host) {
  return host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") || host.ends_with(".internal");
}

std::optional<IpAddress> ip_literal(const std::string& host) {
  boost::system::error_code ec;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const auto v6 = boost::asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    if (!ec) return IpAddress(v6);
    return std::nullopt;
  }
  const auto v4 = boost::asio::ip::make_address_v4(host, ec);
  if (!ec) return IpAddress(v4);
  return std::nullopt;
}

// What a lookup thread leaves for its caller.
struct Lookup {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool done = false;
  std::vector<IpAddress> addresses;
  std::optional<std::string> error;
  std::stop_source cancel;
};

// Lookups run on a few workers of their own: a lookup the caller stops waiting
// for finishes there and its answer is dropped. When every worker is stuck in
// a slow lookup, new ones wait in the queue and time out like slow ones.
TaskPool& lookup_pool() {
  static TaskPool pool(4, "name-lookup");
  return pool;
}

// Behind a proxy the browser would find a name the proxy knows, but the
// policy judges every address before the browser may load it, with this
// machine's resolver: a failure says where the name was looked up.
constexpr std::string_view kResolvedHere =
    " (the name could not be resolved on this machine; norva resolves every page's name itself, also behind a "
    "proxy)";

std::vector<IpAddress> bounded_lookup(const HostResolver& resolver, const std::string& host, std::uint16_t port,
                                      std::stop_token stop, std::chrono::steady_clock::duration timeout) {
  auto lookup = std::make_shared<Lookup>();
  lookup_pool().spawn([lookup, resolver, host, port] {
    std::vector<IpAddress> addresses;
    std::optional<std::string> error;
    try {
      addresses = resolver(host, port, lookup->cancel.get_token());
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::lock_guard lock(lookup->mutex);
    lookup->addresses = std::move(addresses);
    lookup->error = std::move(error);
    lookup->done = true;
    lookup->cv.notify_all();
  });
  std::unique_lock lock(lookup->mutex);
  const bool done = lookup->cv.wait_for(lock, stop, timeout, [&] { return lookup->done; });
  if (!done) {
    lookup->cancel.request_stop();
    if (stop.stop_requested()) throw Cancelled("name lookup cancelled");
    throw Error("could not resolve URL host: timed out" + std::string(kResolvedHere));
  }
  if (lookup->error) throw Error("could not resolve URL host: " + *lookup->error + std::string(kResolvedHere));
  return std::move(lookup->addresses);
}

}  // namespace

bool is_private_or_local_address(const IpAddress& address) {
  if (address.is_v4()) return is_private_v4(address.to_v4().to_bytes());
  return is_private_v6(address.to_v6());
}

HostResolver system_resolver() {
  return [](const std::string& host, std::uint16_t port, std::stop_token) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) throw Error(rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : ::gai_strerror(rc));
    std::vector<IpAddress> addresses;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
      if (at->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
        boost::asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &in->sin_addr, 4);
        addresses.emplace_back(boost::asio::ip::address_v4(bytes));
      } else if (at->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(at->ai_addr);
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &in6->sin6_addr, 16);
        addresses.emplace_back(boost::asio::ip::address_v6(bytes));
      }
    }
    ::freeaddrinfo(found);
    return addresses;
  };
}

WebPolicy system_policy() {
  return WebPolicy{system_resolver(), [](const IpAddress& address, std::uint16_t) { return address; }};
}

std::optional<IpAddress> parse_connected_address(std::string_view text) {
  std::string bare(text);
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  boost::system::error_code ec;
  const IpAddress address = boost::asio::ip::make_address(bare, ec);
  if (ec) return std::nullopt;
  return address;
}

url::Url check_public_web_url(std::string_view text, const HostResolver& resolver, std::stop_token stop,
                              std::chrono::steady_clock::duration lookup_timeout) {
  url::ParseResult parsed = url::parse_with_reason(text);
  if (!parsed.url) throw Error("invalid URL: " + parsed.error);
  url::Url& u = *parsed.url;
  if (u.scheme != "http" && u.scheme != "https") throw Error("only public http and https URLs are supported");
  if (!u.username.empty() || !u.password.empty()) throw Error("URLs containing credentials are not supported");
  if (!u.host || u.host->empty()) throw Error("URL must include a host");
  const std::string host = normalise_host(*u.host);
  if (is_local_name(host)) throw Error("local and internal hosts are blocked");
  // Address literals are judged as written: no resolver (for a public IPv6
  // literal a resolver could only fail).
  if (const std::optional<IpAddress> literal = ip_literal(host)) {
    if (is_private_or_local_address(*literal)) throw Error("private and local network addresses are blocked");
    return std::move(u);
  }
  const std::uint16_t port = u.port ? *u.port : (u.scheme == "http" ? 80 : 443);
  const std::vector<IpAddress> addresses = bounded_lookup(resolver, host, port, stop, lookup_timeout);
  for (const IpAddress& address : addresses) {
    if (is_private_or_local_address(address)) {
      throw Error("URL host resolves to a private or local network address");
    }
  }
  if (addresses.empty()) throw Error("URL host did not resolve");
  return std::move(u);
}

void check_tab_url(std::string_view text, const HostResolver& resolver, std::stop_token stop) {
  if (text == "about:blank" || text.starts_with("chrome-error://")) return;
  check_public_web_url(text, resolver, std::move(stop));
}

http::HopCheck public_url_hop_check(HostResolver resolver) {
  return [resolver = std::move(resolver)](const std::string& text, std::stop_token stop) {
    // What the check's lookup answered. The check waits for its lookup before
    // it accepts, so an accepted name has its answer here.
    struct Answer {
      std::mutex mutex;
      std::string host;
      std::uint16_t port = 0;
      std::vector<IpAddress> addresses;
    };
    auto answer = std::make_shared<Answer>();
    const HostResolver recording = [resolver, answer](const std::string& host, std::uint16_t port,
                                                      std::stop_token lookup_stop) {
      std::vector<IpAddress> addresses = resolver(host, port, std::move(lookup_stop));
      std::lock_guard lock(answer->mutex);
      answer->host = host;
      answer->port = port;
      answer->addresses = addresses;
      return addresses;
    };
    const url::Url checked = check_public_web_url(text, recording, std::move(stop));
    http::Hop hop{checked.href(), {}};
    std::lock_guard lock(answer->mutex);
    if (answer->addresses.empty()) return hop;  // an address literal: nothing to look up
    std::vector<std::string> addresses;
    for (const IpAddress& address : answer->addresses) addresses.push_back(address.to_string());
    hop.pins.push_back({answer->host, answer->port, addresses});
    // The URL's own spelling of the host (a trailing dot) is pinned too.
    if (checked.host && *checked.host != answer->host) hop.pins.push_back({*checked.host, answer->port, addresses});
    return hop;
  };
}

}  // namespace norva::sites::web
