#include "sites/kit/page_diagnostics.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "media/background/background.h"
#include "media/ocr/ocr_engine.h"
#include "sites/browser_script/page_checks.h"
#include "sites/kit/page_reply.h"
#include "sites/kit/site_page.h"
#include "sites/site_browser_tool.h"
#include "sites/site_definitions.h"
#include "util/error.h"
#include "util/unicode.h"

namespace norva::sites::kit {
namespace {

std::mutex recognizer_mutex;
PageTextRecognizer& installed_recognizer() {
  static PageTextRecognizer recognizer;  // guarded by recognizer_mutex; empty: the OCR engine
  return recognizer;
}

PageTextRecognizer current_recognizer() {
  std::lock_guard lock(recognizer_mutex);
  if (installed_recognizer()) return installed_recognizer();
  return [](std::string_view image, unsigned percent) { return runtime::ocr_center_crop(image, percent); };
}

bool has_detection(const nlohmann::json& scan) {
  return flag(scan, "rate_limit_detected") || flag(scan, "security_verification_detected");
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_one_white_space(std::string_view gap) {
  std::size_t pos = 0;
  return !gap.empty() && unicode::is_white_space(unicode::decode_next(gap, pos)) && pos == gap.size();
}

// The rate-limit code as a number of its own, or spelt out digit by digit
// with one white space between the digits ("3 0 0 0 1 3"). Counters that
// merely stand near each other ("赞 3000 评论 13") or a longer number that
// holds the six digits ("1300013") are not the code.
bool shows_rate_limit_code(std::string_view text) {
  constexpr std::string_view kCode = "300013";
  std::string spelt;  // the digits of the current chain of lone digits
  std::size_t previous_end = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (!is_ascii_digit(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && is_ascii_digit(text[end])) ++end;
    const std::string_view run = text.substr(at, end - at);
    if (run == kCode) return true;
    const bool continues = run.size() == 1 && !spelt.empty() &&
                           is_one_white_space(text.substr(previous_end, at - previous_end));
    if (!continues) {
      if (spelt == kCode) return true;
      spelt.clear();
    }
    if (run.size() == 1) spelt += run;
    previous_end = end;
    at = end;
  }
  return spelt == kCode;
}

std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = unicode::decode_next(text, pos);
    if (!unicode::is_white_space(c)) out.append(text.substr(start, pos - start));
  }
  return out;
}

// The first 200 characters of a text placed in a scan.
std::string scan_text(std::string_view text) { return std::string(unicode::truncate_chars(text, kPageScanTextChars)); }

std::string page_access_failed(std::string_view error) { return "page_access_failed: " + std::string(error); }

}  // namespace

// ---- block fields ----

double json_f64(const nlohmann::json& value, std::string_view key) { return number(value, key).value_or(0); }

bool reports_login_required(const nlohmann::json& value) {
  if (value.is_object()) {
    if (flag(value, "login_required") || text_is(value, "reason", "login_required") ||
        text_is(value, "error", "login_required")) {
      return true;
    }
    for (const auto& child : value) {
      if (reports_login_required(child)) return true;
    }
    return false;
  }
  if (value.is_array()) {
    for (const auto& child : value) {
      if (reports_login_required(child)) return true;
    }
  }
  return false;
}

std::optional<nlohmann::json> page_ocr_text_fields(const nlohmann::json& value) {
  if (value.is_object() && value.contains("page_ocr_region")) return value;
  if (!value.is_object() && !value.is_array()) return std::nullopt;
  std::optional<nlohmann::json> first;
  for (const auto& child : value) {
    auto found = page_ocr_text_fields(child);
    if (!found) continue;
    if (has_detection(*found)) return found;
    if (!first) first = std::move(found);
  }
  return first;
}

void page_error_fields(nlohmann::json& result, nlohmann::json scan) {
  if (!result.is_object() || !scan.is_object()) return;
  std::optional<nlohmann::json> url;
  std::optional<nlohmann::json> error;
  if (const auto it = result.find("url"); it != result.end()) url = *it;
  if (const auto it = result.find("reason"); it != result.end()) {
    error = *it;
  } else if (const auto it2 = result.find("error"); it2 != result.end()) {
    error = *it2;
  }
  for (auto& [key, value] : scan.items()) result[key] = std::move(value);
  if (url) result["page_url"] = std::move(*url);
  if (error && !result.contains("page_error")) result["page_error"] = std::move(*error);
}

void apply_block_markers(nlohmann::json& result) {
  if (!result.is_object()) return;
  const std::optional<std::string> page_text = optional_text(result, "page_ocr_text");

  std::optional<std::string> rate = optional_text(result, "rate_limit_marker");
  if (!rate && page_text) rate = rate_limit_marker_in(*page_text);
  if (rate) {
    result["ok"] = false;
    result["reason"] = "rate_limited";
    result["rate_limit_detected"] = true;
    result["rate_limit_marker"] = *rate;
    result["recovery_tool"] = "wait_for_rate_limit";
  }

  std::optional<std::string> security = optional_text(result, "security_verification_marker");
  if (!security && page_text) security = security_marker_in(*page_text);
  if (security) {
    result["ok"] = false;
    result["reason"] = "security_verification";
    result["security_verification_detected"] = true;
    result["security_verification_marker"] = *security;
  }
}

void attach_xhs_page_diagnostics(nlohmann::json& result, const nlohmann::json& source) {
  auto scan = page_ocr_text_fields(source);
  if (!scan) return;
  page_error_fields(result, std::move(*scan));
  apply_block_markers(result);
}

std::optional<std::string> rate_limit_marker_in(std::string_view text) {
  if (shows_rate_limit_code(text)) return "300013";
  if (without_white_space(text).find("访问频繁") != std::string::npos) return "访问频繁";
  return std::nullopt;
}

std::optional<std::string> security_marker_in(std::string_view text) {
  const std::string reduced = unicode::to_lower(without_white_space(text));
  if (reduced.find("securityverification") != std::string::npos) return "Security Verification";
  if (reduced.find("pleaseselectthetwoimages") != std::string::npos) return "image captcha";
  return std::nullopt;
}

// ---- the page scan ----

void set_page_text_recognizer(PageTextRecognizer recognizer) {
  std::lock_guard lock(recognizer_mutex);
  installed_recognizer() = std::move(recognizer);
}

void detect_xhs_block(const cdp::PageSession& page, nlohmann::json& result, std::stop_token stop) {
  // A login wall is its own answer; the page behind it is not scanned.
  if (reports_login_required(result)) return;
  // A step of the tool scanned the page already: its evidence stands.
  if (auto scan = page_ocr_text_fields(result)) {
    page_error_fields(result, std::move(*scan));
    apply_block_markers(result);
    return;
  }
  if (result.is_object() && !result.contains("url")) {
    try {
      const nlohmann::json info = page.page_info(stop);
      if (const auto url = optional_text(info, "url")) result["url"] = *url;
    } catch (const std::exception&) {
      // The scan goes on without the address.
    }
  }

  nlohmann::json scan = {{"page_ocr_region", std::string(kPageScanRegion)}};
  std::optional<std::string> png;
  try {
    png = page.capture_screenshot(
        cdp::ScreenshotOptions{"png", std::nullopt, cdp::FullPage::No, cdp::kCheckScreenshotDeadline}, stop);
  } catch (const std::exception& e) {
    scan["page_ocr_error"] = scan_text(std::string("screenshot failed: ") + e.what());
  }
  if (png) {
    std::optional<std::string> text;
    try {
      text = media::spawn_blocking_media(
          [recognizer = current_recognizer(), image = std::move(*png)] { return recognizer(image, kPageScanPercent); },
          stop);
    } catch (const media::BlockingTaskFailed& e) {
      scan["page_ocr_error"] = scan_text(std::string("OCR task failed: ") + e.what());
    } catch (const std::exception& e) {
      scan["page_ocr_error"] = scan_text(e.what());
    }
    if (text) {
      const std::string_view trimmed = unicode::trim_white_space(*text);
      // The markers are looked for in the whole text, not the kept part.
      if (auto marker = rate_limit_marker_in(trimmed)) {
        scan["rate_limit_detected"] = true;
        scan["rate_limit_marker"] = *marker;
        scan["recovery_tool"] = "wait_for_rate_limit";
      }
      if (auto marker = security_marker_in(trimmed)) {
        scan["security_verification_detected"] = true;
        scan["security_verification_marker"] = *marker;
      }
      scan["page_ocr_truncated"] = unicode::char_count(trimmed) > kPageScanTextChars;
      scan["page_ocr_text"] = scan_text(trimmed);
    }
  }
  page_error_fields(result, std::move(scan));
  apply_block_markers(result);
}

// ---- the diagnosis ----

namespace {

std::optional<std::string> diagnose_by_login_state(const SiteDefinition& site, const cdp::PageSession& page,
                                                   std::stop_token stop) {
  nlohmann::json state;
  try {
    // One read as it is: no guard, no waiting for an undecided sidebar, no
    // navigation, so the tab stays as the script left it.
    state = call_site_browser_tool(page, site.id, "loginState", std::nullopt, stop);
  } catch (const std::exception& e) {
    return page_access_failed(e.what());
  }
  if (!state.is_object()) {
    return page_access_failed(fmt::format("{} page script {} returned {}, expected object", site.script_label,
                                          "loginState", page_result_kind(state)));
  }
  if (!text_is(state, "login", "in")) return "login_state_unconfirmed";
  nlohmann::json result = {{"ok", false}};
  detect_xhs_block(page, result, stop);
  if (text_is(result, "reason", "rate_limited")) return "rate_limited";
  if (text_is(result, "reason", "security_verification")) return "security_verification";
  return browser_script::probe_page_blocks(page, stop);
}

std::optional<std::string> diagnose_by_page_state(const SiteDefinition& site, const cdp::PageSession& page,
                                                  std::stop_token stop) {
  std::string url;
  try {
    url = site_page_url(page, stop);
  } catch (const std::exception&) {
    url.clear();
  }
  if (!url_on_site_hosts(url, site.hosts)) {
    return page_access_failed(
        fmt::format("Current page is not {}: {}", site.script_label, url.empty() ? "unknown" : url));
  }
  nlohmann::json state;
  try {
    state = call_site_browser_tool(page, site.id, "pageState", std::nullopt, stop);
  } catch (const std::exception& e) {
    return page_access_failed(e.what());
  }
  if (!state.is_object()) {
    return page_access_failed(fmt::format("{} page script {} returned {}, expected object", site.script_label,
                                          "pageState", page_result_kind(state)));
  }
  if (flag(state, "login_required")) return "login_required";
  if (flag(state, "blank_or_throttled")) return "blank_or_throttled";
  return browser_script::probe_page_blocks(page, stop);
}

}  // namespace

std::optional<std::string> diagnose_site_page(const std::string& site, const std::shared_ptr<cdp::PageSession>& page,
                                              std::stop_token stop) {
  const SiteDefinition* definition = site_definition(site);
  const PageDiagnosis how = definition != nullptr ? definition->page_diagnosis : PageDiagnosis::kNone;
  if (how == PageDiagnosis::kNone) return "unsupported_override_site";
  if (!page) return page_access_failed("the tool has no page session");
  if (how == PageDiagnosis::kLoginState) return diagnose_by_login_state(*definition, *page, std::move(stop));
  return diagnose_by_page_state(*definition, *page, std::move(stop));
}

}  // namespace norva::sites::kit
