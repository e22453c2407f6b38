#pragma once

#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

// The LinkedIn login wait's timings and argument rule, apart for tests.
namespace norva::sites::linkedin {

struct LinkedInLoginWaitTiming {
  // The pause between two readings, cut short by a change of the wait's entry.
  std::chrono::milliseconds pause{2000};
  // The extra pause once the entry's channel has closed.
  std::chrono::milliseconds closed_grace{100};
};
LinkedInLoginWaitTiming& linkedin_login_wait_timing();

// `timeout_seconds`: a JSON integer within the signed 64-bit range, else 180;
// then 10..600.
std::int64_t linkedin_login_timeout_seconds(const nlohmann::json& input);

}  // namespace norva::sites::linkedin
