#include "sites/xhs/publish/field_fill.h"

#include "sites/xhs/xhs.h"
#include "util/error.h"
#include "util/sync.h"

namespace norva::sites::xhs::publish {

void xhs_fill_editable(const cdp::PageSession& page, std::string_view selector, std::string_view text,
                       std::stop_token stop) {
  page.focus_editable(selector, stop);
  page.insert_text(text, stop);
  if (!sleep_for(xhs_timing().field_fill_pause, stop)) throw Cancelled("cancelled: fill " + std::string(selector));
}

}  // namespace norva::sites::xhs::publish
