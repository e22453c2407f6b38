#include <string_view>

#include "sites/browser_script/override_store.h"

#ifndef NORVA_APP_VERSION
#error "NORVA_APP_VERSION must be defined by the build"
#endif

namespace norva::sites::browser_script {

std::string_view app_version() { return NORVA_APP_VERSION; }

}  // namespace norva::sites::browser_script
