#include "artifact_tool/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "util/error.h"

namespace norva::artifact_tool {

namespace stdfs = std::filesystem;

namespace {

// The fixed key of the identity-token hash. It only has to be the same in
// every run of the application; it protects nothing.
constexpr std::array<unsigned char, 16> kIdentityTokenKey = {
    0x6e, 0x6f, 0x72, 0x76, 0x61, 0x2d, 0x61, 0x72, 0x74, 0x69, 0x66, 0x61, 0x63, 0x74, 0x2d, 0x31};

void put_le64(unsigned char* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

std::string system_error_text(int error) { return std::system_category().message(error); }

namespace {

FileIdentity identity_at(int dir_fd, const char* path, int flags) {
  struct statx st {};
  if (::statx(dir_fd, path, flags, STATX_INO | STATX_BTIME, &st) != 0) throw Error(system_error_text(errno));
  FileIdentity identity;
  identity.device = (static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  identity.inode = st.stx_ino;
  if ((st.stx_mask & STATX_BTIME) && st.stx_btime.tv_sec >= 0) {
    identity.birth_ns = static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1'000'000'000ull + st.stx_btime.tv_nsec;
  }
  return identity;
}

}  // namespace

FileIdentity identity_of(int fd) { return identity_at(fd, "", AT_EMPTY_PATH); }

FileIdentity identity_of_path(const stdfs::path& path) { return identity_at(AT_FDCWD, path.c_str(), 0); }

std::string identity_token(const FileIdentity& identity) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr), EVP_MAC_free);
  if (!mac) throw Error("SipHash is not available");
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
  if (!ctx) throw Error("SipHash is not available");
  unsigned int size = 8, c_rounds = 1, d_rounds = 3;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx.get(), kIdentityTokenKey.data(), kIdentityTokenKey.size(), params) != 1) {
    throw Error("could not start the identity hash");
  }
  unsigned char words[24];
  put_le64(words, identity.device);
  put_le64(words + 8, identity.inode);
  put_le64(words + 16, identity.birth_ns);
  unsigned char out[8];
  std::size_t out_len = 0;
  if (EVP_MAC_update(ctx.get(), words, sizeof words) != 1 ||
      EVP_MAC_final(ctx.get(), out, &out_len, sizeof out) != 1 || out_len != 8) {
    throw Error("could not compute the identity hash");
  }
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];
  return fmt::format("{:016x}", value);
}

stdfs::path canonical_path(const stdfs::path& path, int* error_code) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), std::free);
  if (!resolved) {
    const int err = errno;
    if (error_code) *error_code = err;
    throw Error(system_error_text(err));
  }
  return stdfs::path(resolved.get());
}

bool same_components(const stdfs::path& a, const stdfs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

int open_no_follow(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -errno;
  // O_NONBLOCK only keeps a FIFO from hanging the open; reads are ordinary.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

UniqueFd duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw Error(system_error_text(errno));
  return UniqueFd(copy);
}

void copy_fd(int from, int to) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Error(system_error_text(errno));
    }
    if (got == 0) return;
    ssize_t done = 0;
    while (done < got) {
      const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        throw Error(system_error_text(errno));
      }
      done += put;
    }
  }
}

std::string read_fd(int fd, std::size_t max_bytes) {
  std::string out;
  char buffer[64 * 1024];
  while (out.size() < max_bytes) {
    const std::size_t want = std::min(sizeof buffer, max_bytes - out.size());
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Error(system_error_text(errno));
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

std::optional<std::string> lower_extension(const stdfs::path& name) {
  const std::string text = name.filename().string();
  const auto dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = text.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

}  // namespace norva::artifact_tool
