#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "util/fmt_extern.h"

namespace norva::log {

// Sets up the process's logging once: records go to standard error, at the
// level named by NORVA_LOG ("trace", "debug", "info", "warn", "error", "off";
// default "info"). Safe to call more than once.
void init();

// The logger of one module, named after it ("norva_core::cdp::lifecycle").
// Records carry their named fields as key=value:
//   logger("norva_core::cdp::lifecycle")->info("connected endpoint={} pages={}", url, n);
std::shared_ptr<spdlog::logger> logger(const std::string& target);

}  // namespace norva::log
