// hover: read a person's hover card from the current timeline with a pointer
// rest on their name, then move the pointer away so the card closes. Nothing
// is clicked and the page is not left.
#include <string>

#include "agent/tools/tool_result.h"
#include "sites/kit/page_reply.h"
#include "sites/result_helpers.h"
#include "sites/site_browser_tool.h"
#include "sites/x/tools/x_address.h"
#include "sites/x/tools/x_results.h"
#include "sites/x/tools/x_targets.h"
#include "sites/x/tools/x_tools.h"
#include "util/error.h"

namespace norva::sites::x {
namespace {

using Json = nlohmann::json;

class HoverTool : public agent::AgentTool {
 public:
  explicit HoverTool(std::shared_ptr<cdp::PageSession> page) : page_(std::move(page)) {}
  std::string name() const override { return "hover"; }
  std::string description() const override {
    return "Hover a person's name in the current X home, search, or profile timeline, read the card, then move the "
           "pointer away so the card closes. This tool does not follow or open the profile.";
  }
  Json input_schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"profile", {{"type", "string"}}},
              {"wait_seconds", {{"type", "number"}, {"default", 30}, {"minimum", 1}, {"maximum", 330}}}}},
            {"required", {"profile"}}};
  }
  bool works_without_browser() const override { return false; }

  agent::ToolResult call(Json input, const agent::ToolContext& context) override {
    const std::stop_token stop = context.stop_token();
    const std::string profile = agent::missing_required_argument(input, "profile");
    const std::string username = parse_x_profile(profile).username;
    const double wait = x_wait_seconds(input);

    Json card = hover_x_stream_name(*page_, username, wait, stop);
    if (!kit::flag(card, "ok")) {
      if (kit::flag(card, "moved")) {
        try {
          dismiss_x_hover_card(*page_, stop);
        } catch (const Error&) {
          // The read already failed; its reason is what the caller needs.
        }
      }
      const std::string reason = kit::status_or(card, "hover_card_not_found");
      return agent::tool_result_json(set_result_reason({{"username", username}, {"card", std::move(card)}}, reason));
    }

    Json dismiss = dismiss_x_hover_card(*page_, stop);
    if (!kit::flag(dismiss, "ok")) {
      return agent::tool_result_json(set_result_reason(
          {{"username", username}, {"card", std::move(card)}, {"dismiss", std::move(dismiss)}},
          "hover_card_still_open"));
    }
    std::string url;
    try {
      url = site_page_url(*page_, stop);
    } catch (const Error&) {
      url.clear();
    }
    return agent::tool_result_json({{"ok", true},
                                    {"username", username},
                                    {"display_name", x_member_or(card, "display_name", nullptr)},
                                    {"bio", x_member_or(card, "bio", "")},
                                    {"following_count", x_member_or(card, "following_count", nullptr)},
                                    {"followers_count", x_member_or(card, "followers_count", nullptr)},
                                    {"following", x_member_or(card, "following", false)},
                                    {"url", url},
                                    {"dismissed", true}});
  }

 private:
  std::shared_ptr<cdp::PageSession> page_;
};

}  // namespace

std::shared_ptr<agent::AgentTool> new_x_hover_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<HoverTool>(std::move(page));
}

}  // namespace norva::sites::x
