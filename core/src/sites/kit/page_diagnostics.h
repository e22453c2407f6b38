#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cdp/page_session.h"

// Whether a Xiaohongshu or Douyin page is blocked (a login wall, a rate
// limit, a security verification), in the one vocabulary the tool results
// use: the block fields, the page scan read from the centre of a screenshot,
// and the diagnosis the browser-script tool asks before it trusts a page.
// Which sites the diagnosis reads, and how, is theirs to say in the site
// definitions (PageDiagnosis, hosts, script label).
namespace norva::sites::kit {

// The scan reads the centred 70 percent of the viewport and keeps at most 200
// characters of text or error.
inline constexpr std::string_view kPageScanRegion = "center_70_percent";
inline constexpr unsigned kPageScanPercent = 70;
inline constexpr std::size_t kPageScanTextChars = 200;

// ---- block fields of tool results ----

// The number under `key` of an object as a double; 0 when there is none.
double json_f64(const nlohmann::json& value, std::string_view key);

// Whether the value reports a login wall anywhere: `login_required` true, or
// a `reason` or `error` of exactly "login_required", at any depth.
bool reports_login_required(const nlohmann::json& value);
inline bool reports_login_wall(const nlohmann::json& value) { return reports_login_required(value); }

// A copy of the page scan (an object with `page_ocr_region`) found in the
// value, depth first in key order; a scan with a detection wins over an
// earlier one without.
std::optional<nlohmann::json> page_ocr_text_fields(const nlohmann::json& value);

// Merges the scan into the result (the scan's keys win), keeping the result's
// former `url` as `page_url` and its former `reason` (else `error`) as
// `page_error` unless it has one. Nothing changes unless both are objects.
void page_error_fields(nlohmann::json& result, nlohmann::json scan);

// Writes the block fields of the rate-limit and security-verification markers
// the result carries (or its `page_ocr_text` shows); security wins `reason`.
void apply_block_markers(nlohmann::json& result);

// Finds a scan in `source` (the result itself or a value nested in it) and
// merges it into the result with its block fields.
void attach_xhs_page_diagnostics(nlohmann::json& result, const nlohmann::json& source);

// "300013" when the text shows that number on its own or spelt out with one
// white space between its digits, else "访问频繁" in the text without white
// space; nothing otherwise.
std::optional<std::string> rate_limit_marker_in(std::string_view text);
inline std::optional<std::string> find_rate_limit_marker(std::string_view text) {
  return rate_limit_marker_in(text);
}
// "Security Verification" or "image captcha" when the lower-cased text
// without white space holds "securityverification" or
// "pleaseselectthetwoimages"; nothing otherwise.
std::optional<std::string> security_marker_in(std::string_view text);
inline std::optional<std::string> find_security_verification_marker(std::string_view text) {
  return security_marker_in(text);
}

// ---- the page scan ----

// Recognises the text of the centred `percent` of an encoded image. The
// on-device OCR engine by default; tests install a double. Blocking.
using PageTextRecognizer = std::function<std::string(std::string_view image, unsigned percent)>;
// An empty function restores the OCR engine.
void set_page_text_recognizer(PageTextRecognizer recognizer);

// Adds what the page shows now to a tool's result: leaves a login result
// alone, reuses a scan already inside the result, else reads the centre of
// a viewport screenshot and records the scan, then writes the block fields.
// Never fails: screenshot and recognition failures become `page_ocr_error`.
// The recognition runs on the media blocking pool; `stop` ends the wait.
void detect_xhs_block(const cdp::PageSession& page, nlohmann::json& result, std::stop_token stop);

// ---- the diagnosis of the browser-script tool ----

// Why the site's page can't be trusted now, or nothing: for a site read by
// its login state ("xhs") the login state, the page scan and the page's block
// probe; for one read by its page state ("dy") the page's address, its page
// state and the block probe; "unsupported_override_site" for any other site.
// Only reads the page; never fails.
std::optional<std::string> diagnose_site_page(const std::string& site,
                                              const std::shared_ptr<cdp::PageSession>& page,
                                              std::stop_token stop);

}  // namespace norva::sites::kit
