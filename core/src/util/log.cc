#include "util/log.h"

#include <cstdlib>
#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace norva::log {
namespace {

std::once_flag g_init;
std::mutex g_registry_mutex;  // spdlog refuses a second logger of one name

spdlog::level::level_enum level_from_env() {
  const char* value = std::getenv("NORVA_LOG");
  if (value == nullptr || *value == '\0') return spdlog::level::info;
  return spdlog::level::from_str(value);
}

}  // namespace

void init() {
  std::call_once(g_init, [] {
    spdlog::set_level(level_from_env());
    spdlog::set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ %n: %v");
  });
}

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  init();
  std::lock_guard lock(g_registry_mutex);
  if (auto existing = spdlog::get(target)) return existing;
  auto created = spdlog::stderr_color_mt(target);
  created->set_level(spdlog::get_level());
  return created;
}

}  // namespace norva::log
