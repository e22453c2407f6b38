#include "testing/devtools_probe.h"

namespace norva::testing {

std::filesystem::path devtools_probe_binary() { return NORVA_DEVTOOLS_PROBE; }

}  // namespace norva::testing
