// Page-script replies that name a control without its position, from a
// local package standing in for the built-in one: each step treats the
// control as not found and clicks nothing, rather than the page's corner.
#include <functional>
#include <string>

#include "../sites_xhs/xhs_page_fixture.h"
#include "sites/xhs/page/filters.h"
#include "sites/xhs/page/note.h"
#include "sites/xhs/page/search.h"
#include "util/stop.h"

namespace norva::sites::xhs {
namespace {

using nlohmann::json;

class XhsUnplacedControlTest : public XhsPageTest {
 protected:
  void SetUp() override {
    XhsPageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    install_recognizer("");
    xhs_timing().filter_open_pause = std::chrono::milliseconds(50);
    install_local_package("xhs-unplaced", "xhs");
  }
};

TEST_F(XhsUnplacedControlTest, AReplyWithoutAPositionIsNotFoundAndNothingIsClicked) {
  const struct {
    const char* step;
    std::function<json(const XhsPageContext&)> run;
    json expected;  // members the result must hold
  } cases[] = {
      {"card", [](const XhsPageContext& c) { return click_xhs_card(c, std::string("n1"), std::nullopt, 0.5, kNoStop); },
       {{"ok", false}, {"strategy", "card_lookup_failed"}, {"error", "card_not_found"}}},
      {"filter trigger", [](const XhsPageContext& c) { return open_xhs_filter_panel(c, 0.2, kNoStop); },
       {{"ok", false}, {"error", "filter_trigger_not_found"}}},
      // The panel's collapse control has no position either: the pointer
      // moves away instead.
      {"filter option and panel close",
       [](const XhsPageContext& c) {
         c.page->evaluate("document.body.dataset.panel = 'open'", kNoStop);
         return apply_xhs_search_filters(c, {{"sort", "最新"}}, 0.2, kNoStop);
       },
       {{"ok", false}, {"error", "filter_option_not_found"}, {"group", "sort"}, {"label", "最新"}}},
      {"search box", [](const XhsPageContext& c) { return submit_xhs_search(c, "咖啡", 0.2, kNoStop); },
       {{"ok", false}, {"strategy", "set_search_input_failed"}}},
      {"note close button", [](const XhsPageContext& c) { return close_xhs_note(c, 0.2, kNoStop); },
       {{"ok", false}, {"strategy", "close_failed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    open_fixture("explore_signed_in.html");
    page_->evaluate(
        "window.presses = []; addEventListener('mousedown', (e) => presses.push([e.clientX, e.clientY]), true)", kNoStop);
    const json result = c.run(context_);
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(result.value(key, json()), value) << key;
    EXPECT_EQ(page_->evaluate("presses", kNoStop), json::array()) << result.dump(1);
  }
}

}  // namespace
}  // namespace norva::sites::xhs
