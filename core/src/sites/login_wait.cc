#include "sites/login_wait.h"

#include <cstdlib>
#include <string_view>

#include "util/text.h"
#include "util/unicode.h"

namespace norva::sites {

bool remote_login_interactive() {
  const char* raw = std::getenv("NORVA_REMOTE_LOGIN_MODE");
  if (!raw || !unicode::is_valid_utf8(raw)) return false;
  return text::equals_ignore_case(unicode::trim_white_space(raw), "interactive");
}

ChangeStatus login_wait_tick(ChangeReceiver& channel, Deadline deadline, std::stop_token stop) {
  return channel.changed(deadline, std::move(stop));
}

}  // namespace norva::sites
