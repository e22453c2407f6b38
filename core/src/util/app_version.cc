#include "util/app_version.h"

#ifndef NORVA_APP_VERSION
#error "NORVA_APP_VERSION must be defined by the build"
#endif

namespace norva {

std::string_view app_version() { return NORVA_APP_VERSION; }

}  // namespace norva
