#include "testing/xhs_login_flip.h"

#include <filesystem>
#include <string>

#include <httplib.h>

#include "util/fs.h"

namespace norva::testing {

void XhsLoginFlip::install(FixtureServer& server) const {
  const std::string page =
      fs::read_file(std::filesystem::path(NORVA_FIXTURES_DIR) / "sites" / "xhs" / "explore_login_flip.html");
  server.route("GET", "/explore", [page, state = state_](const httplib::Request&, httplib::Response& response) {
    std::string html = page;
    const std::string placeholder = "{{LOGIN}}";
    if (const auto at = html.find(placeholder); at != std::string::npos) {
      html.replace(at, placeholder.size(), state->load() ? "in" : "out");
    }
    response.set_content(html, "text/html; charset=utf-8");
  });
  server.route("GET", "/api/fixture/xhs-login", [state = state_](const httplib::Request&, httplib::Response& response) {
    response.set_content(state->load() ? R"({"login":"in"})" : R"({"login":"out"})", "application/json");
  });
}

}  // namespace norva::testing
