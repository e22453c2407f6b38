#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace norva::crypto {

// Digests of arbitrary bytes; hex is lower-case.
std::string sha256_hex(std::string_view data);
std::vector<std::uint8_t> sha256_bytes(std::string_view data);
std::string md5_hex(std::string_view data);

// SHA-256 fed piece by piece, for data too large to hold at once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The digest of everything fed so far, lower-case hex. Ends the computation.
  std::string finish_hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

std::string hex_encode(std::string_view bytes);

// Standard base64 (RFC 4648 section 4) with '=' padding.
std::string base64_encode(std::string_view bytes);
// Strict: only the standard alphabet, correct padding, no white space, and no
// stray bits in the last character. Throws Error "invalid base64: <reason>".
std::string base64_decode(std::string_view text);

// URL-safe base64 (RFC 4648 section 5, '-' and '_'), written without padding.
std::string base64url_encode(std::string_view bytes);
// Accepts the URL-safe alphabet with or without padding. Throws Error
// "invalid base64: <reason>".
std::string base64url_decode(std::string_view text);

// From the operating system's random source (through OpenSSL); throws Error
// when it fails, never falls back to a weaker source.
std::string random_bytes(std::size_t n);
std::uint64_t random_u64();
// Uniform in [lo, hi], both included. Throws Error when lo > hi.
std::int64_t random_int(std::int64_t lo, std::int64_t hi);
// A random (version 4) UUID in lower-case canonical form,
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_v4();

}  // namespace norva::crypto
