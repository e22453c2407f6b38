// The public-web policy: check_public_web_url over any text, with a resolver
// whose answer the input chooses, and the address classification itself.
//
// Invariants: an accepted URL is http(s) with a host, no credentials, not a
// local name, and never a loopback, private or link-local address, whether
// written as a literal (in any form the URL parser reads: 0x7f.1, 2130706433,
// [::ffff:127.0.0.1], ...) or reached through the resolver; the classification
// calls every address of those ranges (and IPv6 forms embedding one) private.

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "sites/web/public_url.h"
#include "util/error.h"
#include "util/stop.h"

namespace {

using norva::sites::web::IpAddress;
namespace ip = boost::asio::ip;

// The ranges nobody may call public, written independently of the product's
// table: this-network, loopback, RFC 1918, shared, link-local, multicast and
// the rest of class E.
bool must_be_private_v4(const std::array<unsigned char, 4>& b) {
  const unsigned a = b[0], s = b[1];
  return a == 0 || a == 10 || a == 127 || a >= 224 || (a == 100 && (s & 0xc0) == 64) || (a == 169 && s == 254) ||
         (a == 172 && (s & 0xf0) == 16) || (a == 192 && s == 168);
}

bool must_be_private(const IpAddress& address) {
  if (address.is_v4()) return must_be_private_v4(address.to_v4().to_bytes());
  const auto b = address.to_v6().to_bytes();
  bool zero96 = true;
  for (int i = 0; i < 12; ++i) zero96 = zero96 && b[i] == 0;
  if (zero96) return true;  // ::, ::1 and the IPv4-compatible form
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;
  if ((b[0] & 0xfe) == 0xfc || b[0] == 0xff) return true;
  bool zero80 = true;
  for (int i = 0; i < 10; ++i) zero80 = zero80 && b[i] == 0;
  if (zero80 && b[10] == 0xff && b[11] == 0xff) return must_be_private_v4({b[12], b[13], b[14], b[15]});
  if (b[0] == 0x20 && b[1] == 0x02) return must_be_private_v4({b[2], b[3], b[4], b[5]});
  return false;
}

// What the system's resolver would answer for a name that is a numeric
// address in one of the forms inet_aton reads ("127.1", "0x7f000001").
std::optional<IpAddress> numeric_answer(const std::string& host) {
  in_addr v4{};
  if (::inet_aton(host.c_str(), &v4) != 0) {
    std::array<unsigned char, 4> bytes;
    std::memcpy(bytes.data(), &v4, 4);
    return IpAddress(ip::address_v4(bytes));
  }
  boost::system::error_code ec;
  auto v6 = ip::make_address_v6(host, ec);
  if (!ec) return IpAddress(v6);
  return std::nullopt;
}

const std::vector<IpAddress>& canned_answers() {
  static const std::vector<IpAddress> answers = {
      ip::make_address("93.184.215.14"),  ip::make_address("2606:2800:21f:cb07:6820:80da:af6b:8b2c"),
      ip::make_address("127.0.0.1"),      ip::make_address("10.1.2.3"),
      ip::make_address("::ffff:192.168.0.1"), ip::make_address("169.254.169.254"),
      ip::make_address("fd00::1"),        ip::make_address("2002:7f00:1::")};
  return answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Plain variables: lambdas below capture them (clang 14 cannot capture
  // structured bindings).
  const auto input = norva::fuzz::select(data, size);
  const std::uint8_t selector = input.selector;
  const std::string_view text = input.rest;

  // The classification over raw address bytes.
  if (text.size() >= 16) {
    std::array<unsigned char, 16> b6;
    std::memcpy(b6.data(), text.data(), 16);
    const IpAddress v6{ip::address_v6(b6)};
    if (must_be_private(v6)) NORVA_FUZZ_CHECK(norva::sites::web::is_private_or_local_address(v6), v6.to_string());
    const IpAddress v4{ip::address_v4({b6[0], b6[1], b6[2], b6[3]})};
    if (must_be_private(v4)) NORVA_FUZZ_CHECK(norva::sites::web::is_private_or_local_address(v4), v4.to_string());
  }

  std::vector<IpAddress> looked_up;
  const norva::sites::web::HostResolver resolver = [&](const std::string& host, std::uint16_t,
                                                       std::stop_token) -> std::vector<IpAddress> {
    std::vector<IpAddress> answer;
    if (auto numeric = numeric_answer(host)) answer.push_back(*numeric);
    if (selector & 0x80) throw norva::Error("Name or service not known");
    const auto& canned = canned_answers();
    if (selector & 0x40) answer.push_back(canned[selector % canned.size()]);
    if (answer.empty()) answer.push_back(canned[0]);
    looked_up = answer;
    return answer;
  };

  std::optional<norva::url::Url> accepted;
  try {
    accepted = norva::sites::web::check_public_web_url(text, resolver, norva::kNoStop);
  } catch (const norva::Error&) {
  }
  if (!accepted) return 0;

  const std::string href = accepted->href();
  NORVA_FUZZ_CHECK(accepted->scheme == "http" || accepted->scheme == "https", href);
  NORVA_FUZZ_CHECK(accepted->host && !accepted->host->empty(), href);
  NORVA_FUZZ_CHECK(accepted->username.empty() && accepted->password.empty(), href);
  std::string host = *accepted->host;
  while (!host.empty() && host.back() == '.') host.pop_back();
  NORVA_FUZZ_CHECK(host != "localhost" && !host.ends_with(".localhost"), href);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (auto numeric = numeric_answer(host)) NORVA_FUZZ_CHECK(!must_be_private(*numeric), href);
  for (const auto& address : looked_up) NORVA_FUZZ_CHECK(!must_be_private(address), href);

  // The normalised form the browser is sent to is accepted again, as the
  // same URL.
  looked_up.clear();
  std::optional<norva::url::Url> again;
  try {
    again = norva::sites::web::check_public_web_url(href, resolver, norva::kNoStop);
  } catch (const norva::Error& e) {
    norva::fuzz::fail(__FILE__, __LINE__, "the normalised URL is refused", href + ": " + e.what());
  }
  NORVA_FUZZ_CHECK(again->href() == href, href);
  return 0;
}
