#include "cdp/page_navigation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "cdp/page_session.h"
#include "util/error.h"
#include "util/sync.h"
#include "util/text.h"
#include "util/url.h"

namespace norva::cdp {

namespace {

constexpr auto kReadyPollInterval = std::chrono::milliseconds(250);
constexpr auto kAssignLocationWait = std::chrono::seconds(15);
constexpr auto kGoToTimeout = std::chrono::seconds(15);
// The least time a navigation or readiness wait is given.
constexpr auto kLeastWait = std::chrono::milliseconds(100);

void throw_if_stopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw Cancelled("page operation cancelled");
}

// What tells one document (or history entry) from the next: a new document has
// a new time origin, a same-document navigation a new history entry.
struct DocumentMark {
  std::string time_origin;
  std::string entry_id;
  friend bool operator==(const DocumentMark&, const DocumentMark&) = default;
};

DocumentMark document_mark(const PageSession& page, std::stop_token stop) {
  DocumentMark mark;
  try {
    mark.time_origin = page.evaluate_without_snapshot("String(performance.timeOrigin)", stop).dump();
  } catch (const Error&) {
  }
  try {
    const nlohmann::json history = page.send("Page.getNavigationHistory", nlohmann::json::object(), stop);
    const auto& index = history.at("currentIndex");
    mark.entry_id = history.at("entries").at(index.get<std::size_t>()).at("id").dump();
  } catch (const std::exception&) {
  }
  return mark;
}

}  // namespace

bool is_navigable_url(std::string_view url) {
  const std::optional<url::Url> parsed = url::parse(url);
  if (!parsed) return false;
  if (parsed->scheme == "http" || parsed->scheme == "https") return parsed->host.has_value();
  return parsed->scheme == "about" && parsed->path() == "blank";
}

void require_navigable_url(std::string_view url) {
  if (!is_navigable_url(url)) {
    throw Error(fmt::format("navigation to {} refused: only http, https and about:blank can be opened", url));
  }
}

bool ready_state_satisfied(std::string_view wanted, std::string_view current) {
  const std::string state = text::to_lower_ascii(wanted);
  if (state == "load" || state == "complete") return current == "complete";
  if (state == "domcontentloaded" || state == "interactive") return current == "interactive" || current == "complete";
  return false;
}

std::string format_timeout_secs(double secs) {
  if (std::isfinite(secs) && secs == std::floor(secs) && std::fabs(secs) < 1e18) {
    return fmt::format("{}", static_cast<long long>(secs));
  }
  if (!std::isfinite(secs)) return fmt::format("{}", secs);
  // Shortest form that reads back to the same value, without an exponent.
  std::string text = fmt::format("{:.17f}", secs);
  for (int precision = 1; precision <= 17; ++precision) {
    std::string candidate = fmt::format("{:.{}f}", secs, precision);
    if (std::stod(candidate) == secs) {
      text = std::move(candidate);
      break;
    }
  }
  return text;
}

std::string PageSession::current_url(const PageClient& client, std::stop_token stop) {
  const nlohmann::json history = send_via(client, "Page.getNavigationHistory", nlohmann::json::object(), stop);
  const auto index_it = history.is_object() ? history.find("currentIndex") : history.end();
  if (index_it == history.end() || !index_it->is_number() ||
      (index_it->is_number_float() &&
       (index_it->get<double>() < 0 || index_it->get<double>() != std::floor(index_it->get<double>()))) ||
      (index_it->is_number_integer() && !index_it->is_number_unsigned() && index_it->get<std::int64_t>() < 0)) {
    throw Error("Page.getNavigationHistory missing currentIndex");
  }
  const double index_value = index_it->get<double>();
  const auto entries_it = history.find("entries");
  if (entries_it == history.end() || !entries_it->is_array() ||
      index_value >= static_cast<double>(entries_it->size())) {
    throw Error("Page.getNavigationHistory missing current entry URL");
  }
  const nlohmann::json& entry = (*entries_it)[static_cast<std::size_t>(index_value)];
  const auto url_it = entry.is_object() ? entry.find("url") : entry.end();
  if (url_it == entry.end() || !url_it->is_string()) {
    throw Error("Page.getNavigationHistory missing current entry URL");
  }
  return url_it->get<std::string>();
}

PacedAction PageSession::pace_url(std::string_view url, std::stop_token stop) const {
  const std::shared_ptr<ActionPacer> pacer = connection_.action_pacer();
  if (!pacer) return {};
  return PacedAction(pacer->pace(url, std::move(stop)));
}

PacedAction PageSession::pace_current_page(std::stop_token stop) const {
  if (!connection_.action_pacer()) return {};
  const std::string url = current_url(copy_client(), stop);
  return pace_url(url, std::move(stop));
}

bool PageSession::wait_for_ready_state(std::string_view state, std::chrono::nanoseconds timeout,
                                       std::stop_token stop) const {
  const Deadline deadline = Deadline::in(std::max(timeout, std::chrono::nanoseconds(kLeastWait)))
                                .capped_by(command_deadline_cap());
  while (true) {
    throw_if_stopped(stop);
    if (deadline.expired()) return false;
    std::string current;
    try {
      const nlohmann::json value = evaluate("document.readyState", stop);
      if (value.is_string()) current = value.get<std::string>();
    } catch (const Error&) {
    }
    if (ready_state_satisfied(state, current)) return true;
    if (!sleep_for(kReadyPollInterval, stop)) throw_if_stopped(stop);
  }
}

void PageSession::navigate(std::string_view url, std::chrono::nanoseconds timeout, std::stop_token stop) const {
  require_navigable_url(url);
  PacedAction permit = pace_url(url, stop);
  debug_snapshot(stop);
  const nlohmann::json reply = send_with_timeout("Page.navigate", {{"url", std::string(url)}},
                                                 std::max(timeout, std::chrono::nanoseconds(kLeastWait)), stop);
  if (reply.is_object()) {
    const auto it = reply.find("errorText");
    if (it != reply.end() && it->is_string()) {
      throw Error(fmt::format("navigation to {} failed: {}", url, it->get<std::string>()));
    }
  }
  if (!wait_for_ready_state("domcontentloaded", timeout, stop)) {
    throw Error(fmt::format("navigation to {} did not become DOM-ready after {}s", url,
                            format_timeout_secs(std::chrono::duration<double>(timeout).count())));
  }
  permit.finish(std::move(stop));
}

void PageSession::go_to(std::string_view url, std::stop_token stop) const {
  navigate(url, kGoToTimeout, std::move(stop));
}

void PageSession::assign_location(std::string_view url, std::stop_token stop) const {
  require_navigable_url(url);
  PacedAction permit = pace_url(url, stop);
  const Deadline deadline = Deadline::in(kAssignLocationWait).capped_by(command_deadline_cap());
  // The commands that start the navigation keep to its wait too: a page
  // whose navigation hangs may leave them unanswered.
  const CommandDeadlineScope cap(deadline);
  const DocumentMark before = document_mark(*this, stop);
  try {
    const std::string literal = nlohmann::json(std::string(url)).dump();
    evaluate("window.location.assign(" + literal + "); return true;", stop);
  } catch (const Error&) {
  }
  // Readiness of the document being left would end the wait at once: first see
  // the navigation happen, then wait for the new document.
  while (!deadline.expired()) {
    throw_if_stopped(stop);
    if (!(document_mark(*this, stop) == before)) break;
    if (!sleep_for(kReadyPollInterval, stop)) throw_if_stopped(stop);
  }
  const auto left = deadline.remaining();
  if (left > Deadline::Clock::duration::zero()) wait_for_ready_state("domcontentloaded", left, stop);
  permit.finish(std::move(stop));
}

}  // namespace norva::cdp
