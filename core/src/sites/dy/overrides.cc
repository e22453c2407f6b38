#include "sites/dy/overrides.h"

#include <string>

#include <fmt/format.h>

#include "sites/browser_script/override_contracts.h"
#include "sites/dy/page/douyin_page.h"
#include "util/error.h"

namespace norva::sites::dy {
namespace {

using namespace browser_script;

void check_dy_search(const nlohmann::json& input, const nlohmann::json& result, bool activation) {
  check_input_echo(input, result, "query");
  const nlohmann::json& cards = require_array(result, "cards");
  require_non_empty_at_activation(cards, "cards", activation);
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const std::string path = fmt::format("cards[{}]", i);
    if (!cards[i].is_object()) throw Error(path + " must be an object");
    require_string_field(cards[i], "video_id", path);
    require_any_string(cards[i], {"url", "link"}, path);
    require_any_string(cards[i], {"title", "author"}, path);
  }
}

}  // namespace

browser_script::SiteOverrides douyin_site_overrides() {
  SiteOverrides overrides;
  overrides.page_domain = "douyin.com";
  overrides.contract_sentence =
      "Persistent search results must explicitly return ok:true, preserve query, and return non-empty, usable "
      "video cards before activation.";
  overrides.contracts.emplace("search", OverrideContract{1, 1, check_dy_search, nullptr});
  return overrides;
}

void bind_douyin_overrides() { browser_script::bind_site_overrides(kDouyinSiteId, douyin_site_overrides()); }

}  // namespace norva::sites::dy
