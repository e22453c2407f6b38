// Replies of the cloud service in its wire format (upload authorisation,
// transcription task polls, SMS challenge, login, Google sign-in settings)
// and the stored cloud sign-in record in auth.json. The first byte chooses
// the reader; the rest is the reply body or the file.
//
// Invariants: a bad reply gives norva::Error; reading the stored record never
// fails and never rewrites the file; storing a record over a readable file
// keeps every other member and reads back as the stored record.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "cloud/asr.h"
#include "cloud/google.h"
#include "cloud/sms.h"
#include "cloud/store.h"
#include "fuzz_support.h"
#include "util/error.h"

namespace {

namespace stdfs = std::filesystem;

void write_file(const stdfs::path& path, std::string_view bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename Reply>
void read_reply(std::string_view body) {
  try {
    (void)Reply::parse(body);
  } catch (const norva::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto& home = norva::fuzz::scratch_dir();
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("NORVA_CLOUD_AUTH_FILE");
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [selector, body] = norva::fuzz::select(data, size);
  switch (selector % 6) {
    case 0:
      read_reply<norva::cloud::UploadUrlResponse>(body);
      break;
    case 1:
      read_reply<norva::cloud::TaskResponse>(body);
      break;
    case 2:
      read_reply<norva::cloud::SmsChallengeResponse>(body);
      break;
    case 3:
      read_reply<norva::cloud::LoginResponse>(body);
      break;
    case 4:
      read_reply<norva::cloud::GoogleConfig>(body);
      break;
    case 5: {
      norva::fuzz::empty_scratch_dir();
      const stdfs::path path = norva::cloud::cloud_auth_file();
      write_file(path, body);
      (void)norva::cloud::load_cloud_credentials();
      (void)norva::cloud::CloudAccount::load();
      NORVA_FUZZ_CHECK(read_file(path) == body, "the stored record was rewritten by its reader");

      const auto before = nlohmann::json::parse(body, nullptr, false);
      if (before.is_discarded() || !before.is_object()) break;
      norva::cloud::CloudCredentials stored{"device-1", "token-1", "user-1", "+8613800000000", "", "active", true,
                                            false};
      try {
        norva::cloud::store_cloud_credentials(stored);
      } catch (const norva::Error&) {
        NORVA_FUZZ_CHECK(read_file(path) == body, "a failed store changed the file");
        break;
      }
      NORVA_FUZZ_CHECK(norva::cloud::load_cloud_credentials() == stored);
      const auto after = nlohmann::json::parse(read_file(path), nullptr, false);
      NORVA_FUZZ_CHECK(after.is_object());
      for (const auto& [key, value] : before.items()) {
        if (key == "norva_pro" || key == "norva_cloud") continue;
        NORVA_FUZZ_CHECK(after.contains(key) && after.at(key) == value, key);
      }
      break;
    }
  }
  return 0;
}
