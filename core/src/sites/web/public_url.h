#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "util/http_client.h"
#include "util/url.h"

// Which addresses the agent may open on the public web: http(s) URLs whose
// host is a public name or address. Names are resolved and every answer must
// be public, so a name cannot lead the browser into the local network.
namespace norva::sites::web {

using IpAddress = boost::asio::ip::address;

// Resolves `host` (a domain, or an IPv6 literal without brackets) for `port`
// and returns every address it has. Throws Error with the resolver's text.
// The token is stopped when the caller has given up on the answer.
using HostResolver =
    std::function<std::vector<IpAddress>(const std::string& host, std::uint16_t port, std::stop_token stop)>;

// The operating system's resolver (getaddrinfo, every address family, all
// answers).
HostResolver system_resolver();

// True for loopback, private, link-local, shared, multicast and reserved
// addresses, the special-purpose ranges that are not globally reachable
// (protocol assignments, benchmarking, documentation, discard-only, Teredo,
// segment routing), and IPv6 addresses that embed a refused IPv4 address.
bool is_private_or_local_address(const IpAddress& address);

// The address to judge for a connection the browser made to (address, port).
// The product judges the address itself; only tests map their loopback
// fixture servers to what they stand for.
using ConnectedAddressMap = std::function<IpAddress(const IpAddress& address, std::uint16_t port)>;

// What the public-web tools judge with: the resolver the URL check asks, and
// how the address the browser actually connected to is read.
struct WebPolicy {
  HostResolver resolver;
  ConnectedAddressMap connected;
};

// The system's resolver and the connected address as it is.
WebPolicy system_policy();

// Parses the address text the browser reports for a connection ("1.2.3.4",
// "::1" or "[::1]"); nothing for anything else.
std::optional<IpAddress> parse_connected_address(std::string_view text);

// How long one name lookup may take before the URL is refused.
inline constexpr std::chrono::seconds kLookupTimeout{10};

// Accepts a public http or https URL and returns it parsed (its href() is the
// normalised form to navigate to); throws Error with the reason otherwise.
// The lookup runs on a thread of its own and ends with `stop` (Cancelled).
url::Url check_public_web_url(std::string_view text, const HostResolver& resolver, std::stop_token stop,
                              std::chrono::steady_clock::duration lookup_timeout = kLookupTimeout);

// The tab may show this address: about:blank, the browser's error page, or a
// URL that check_public_web_url accepts. Throws its Error otherwise.
void check_tab_url(std::string_view text, const HostResolver& resolver, std::stop_token stop);

// The policy for the hops of a fetch outside the browser (media downloads and
// their redirects): check_public_web_url on each address, giving its
// normalised form and, for a name, the addresses the check accepted as pins,
// so the request connects to those and a second lookup cannot lead elsewhere.
// The application passes system_resolver(); tests a resolver of their own.
http::HopCheck public_url_hop_check(HostResolver resolver);

}  // namespace norva::sites::web
