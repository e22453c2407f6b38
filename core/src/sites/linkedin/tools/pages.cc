#include <fmt/format.h>

#include "sites/kit/page_reply.h"
#include "sites/linkedin/tools/common.h"
#include "sites/linkedin/tools/linkedin_tools.h"
#include "util/error.h"
#include "util/unicode.h"
#include "util/url.h"

namespace norva::sites::linkedin {

namespace {

using nlohmann::json;

// "experience" (also for "work" and when absent) or "education".
std::string history_section(const json& input) {
  const std::optional<std::string> given = kit::optional_text(input, "section");
  if (!given) return "experience";
  const std::string section = lower_ascii(unicode::trim_white_space(*given));
  if (section == "experience" || section == "work") return "experience";
  if (section == "education") return "education";
  throw Error(fmt::format("unsupported LinkedIn history section: {}", section));
}

json profile_body(const std::shared_ptr<cdp::PageSession>& page, const json& input,
                  const agent::ToolContext& context) {
  const std::string profile = agent::missing_required_argument(input, "profile");
  std::string address;
  if (auto parsed = parse_linkedin_url(profile)) {
    address = std::move(*parsed);
  } else {
    address = linkedin_route(fmt::format("/in/{}/", validate_linkedin_id(profile)));
  }
  return read_linkedin_page(*page, address, "profileDetail", linkedin_wait_seconds(input), context.stop_token());
}

json history_body(const std::shared_ptr<cdp::PageSession>& page, const json& input,
                  const agent::ToolContext& context) {
  const std::string profile = agent::missing_required_argument(input, "profile");
  const std::string section = history_section(input);
  std::string address;
  if (auto parsed = parse_linkedin_url(profile)) {
    if (parsed->find("/details/") != std::string::npos) {
      address = std::move(*parsed);
    } else {
      // The segment after the first "in", exactly as written in the URL.
      const auto url = url::parse(*parsed);
      std::string id;
      if (url) {
        const auto& segments = url->path_segments;
        for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
          if (segments[i] == "in") {
            id = segments[i + 1];
            break;
          }
        }
      }
      if (id.empty()) throw Error("LinkedIn history URL must include /in/<id>");
      address = linkedin_route(fmt::format("/in/{}/details/{}/", id, section));
    }
  } else {
    address = linkedin_route(fmt::format("/in/{}/details/{}/", validate_linkedin_id(profile), section));
  }
  return read_linkedin_page(*page, address, "profileHistory", linkedin_wait_seconds(input), context.stop_token());
}

json company_body(const std::shared_ptr<cdp::PageSession>& page, const json& input,
                  const agent::ToolContext& context) {
  const std::string company = agent::missing_required_argument(input, "company");
  const std::string address = linkedin_company_url(company, false);
  return read_linkedin_page(*page, address, "companyDetail", linkedin_wait_seconds(input), context.stop_token());
}

}  // namespace

std::shared_ptr<agent::AgentTool> new_linkedin_profile_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<LinkedInTool>(
      std::move(page), "profile", "Read a LinkedIn profile landing page by id or URL.",
      object_schema({{"profile", {{"type", "string"}}}, {"wait_seconds", wait_seconds_schema()}},
                    json::array({"profile"})),
      profile_body);
}

std::shared_ptr<agent::AgentTool> new_linkedin_history_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<LinkedInTool>(
      std::move(page), "history",
      "Read complete visible work or education entries from a LinkedIn profile details route.",
      object_schema({{"profile", {{"type", "string"}}},
                     {"section", {{"type", "string"}}},
                     {"wait_seconds", wait_seconds_schema()}},
                    json::array({"profile"})),
      history_body);
}

std::shared_ptr<agent::AgentTool> new_linkedin_company_tool(std::shared_ptr<cdp::PageSession> page) {
  return std::make_shared<LinkedInTool>(
      std::move(page), "company", "Read a LinkedIn company or showcase landing page by id or URL.",
      object_schema({{"company", {{"type", "string"}}}, {"wait_seconds", wait_seconds_schema()}},
                    json::array({"company"})),
      company_body);
}

}  // namespace norva::sites::linkedin
