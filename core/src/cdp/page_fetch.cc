#include "cdp/page_fetch.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "cdp/page_scripts.h"
#include "cdp/page_session.h"
#include "cdp/request_rules.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/json_member.h"
#include "util/log.h"
#include "util/stop.h"
#include "util/text.h"
#include "util/unicode.h"
#include "util/descriptor.h"
#include "util/url.h"

namespace norva::cdp {

namespace {

constexpr auto kFetchScriptDeadline = std::chrono::seconds(120);
constexpr auto kFetchCancelDeadline = std::chrono::seconds(5);
constexpr std::uint64_t kChunkBudget = 1048576;
constexpr std::string_view kRedirectOffList = "redirect target is outside the allowed HTTPS host set";


bool json_true(const nlohmann::json& object, std::string_view key) {
  const auto it = object.is_object() ? object.find(key) : object.end();
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> json_string(const nlohmann::json& object, std::string_view key) {
  const auto it = object.is_object() ? object.find(key) : object.end();
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Error too_large(std::uint64_t byte_limit) {
  return Error(fmt::format("browser resource exceeds the {} byte limit", byte_limit));
}

// Forgets the call's stream in the page however the fetch ends. Uses its own
// stop token: an abandoned fetch must still release the page's reader.
class StreamCancel {
 public:
  StreamCancel(const PageSession& page, std::string key_json) : page_(page), key_json_(std::move(key_json)) {}
  StreamCancel(const StreamCancel&) = delete;
  StreamCancel& operator=(const StreamCancel&) = delete;
  ~StreamCancel() {
    try {
      // A page too slow to answer in time says nothing about the browser.
      page_.evaluate_with_timeout(scripts::fetch_cancel_one(key_json_), kFetchCancelDeadline, {},
                                  MissedDeadline::kFailOnly);
    } catch (const std::exception&) {
      // Best effort; the page's own expiry timer ends a stream left behind.
    }
  }

 private:
  const PageSession& page_;
  std::string key_json_;
};

// The body is written under a temporary name next to the destination and
// renamed over it only when complete, so the destination never holds a partial
// download.
class PartialFile {
 public:
  explicit PartialFile(const std::filesystem::path& destination)
      : destination_(destination),
        temporary_(destination.parent_path() /
                   (destination.filename().string() + ".part-" + crypto::hex_encode(crypto::random_bytes(6)))) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    fd_.reset();
    if (committed_) return;
    std::error_code ec;
    std::filesystem::remove(temporary_, ec);
  }

  void open() {
    try {
      fd_.reset(create_resource_file(temporary_));
    } catch (Error& e) {
      // Name the file the caller asked for, not our temporary one.
      throw Error(e.root_cause()).add_context(
          fmt::format("failed to create browser resource file {}", destination_.string()));
    }
  }
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = fd_.valid() ? ::write(fd_.get(), bytes.data(), bytes.size()) : -1;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Error(fmt::format("failed to write browser resource file {}", destination_.string()));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void commit() {
    if (!fd_.valid() || fd_.close_checked() != 0) {
      throw Error(fmt::format("failed to write browser resource file {}", destination_.string()));
    }
    try {
      fs::rename_file(temporary_, destination_);  // beneath a guarded run folder, nothing followed
    } catch (const Error& e) {
      throw Error(e.root_cause()).add_context(fmt::format("failed to write browser resource file {}", destination_.string()));
    }
    committed_ = true;
  }

 private:
  std::filesystem::path destination_;
  std::filesystem::path temporary_;
  fs::UniqueFd fd_;
  bool committed_ = false;
};

const std::shared_ptr<spdlog::logger>& fetch_log() {
  static const auto logger = log::logger("norva_core::cdp::fetch");
  return logger;
}

std::string normalised_href(std::string_view url) {
  const std::optional<url::Url> parsed = url::parse(url);
  return parsed ? parsed->href() : std::string(url);
}

// The page's fetch follows redirects by itself, and by the time the page script
// sees where it ended, every hop has been sent with the page's cookies. So while a
// resource fetch is starting, the tab's fetch requests are paused in the browser
// and each hop of ours is let go only when its host is on the allow-list.
//
// One process-wide table, keyed by protocol session id, read by the event handler
// on the transport's I/O thread.
struct GuardedFetch {
  std::string first_href;
  std::vector<std::string> allowed_host_suffixes;
  bool claimed = false;               // the first request was seen
  std::set<std::string> request_ids;  // the hops of this fetch so far
  bool blocked = false;               // a hop was stopped
};

}  // namespace

struct RequestRule::State {
  Allow allow;
  bool children = false;
  nlohmann::json patterns;
  std::optional<std::string> first_refused;  // guarded by the guards' mutex
  std::set<std::string> sessions;            // the tab's and its children's; guarded likewise
};

namespace {

struct FetchGuards {
  std::mutex mutex;
  std::map<std::string, std::list<std::shared_ptr<GuardedFetch>>> by_session;  // guarded by mutex
  std::map<std::string, std::shared_ptr<RequestRule::State>> rules;             // guarded by mutex
};

FetchGuards& fetch_guards() {
  static FetchGuards guards;
  return guards;
}

// Where a paused response redirects to, or nothing when it is no redirect.
// A target the browser would refuse by itself (plain http from an https page,
// a data: or other non-web address) comes back too: it never reaches the
// request stage, and the page would see only a generic network error.
std::optional<std::string> redirect_target(const nlohmann::json& params, const std::string& url) {
  const auto status = params.find("responseStatusCode");
  if (status == params.end() || !status->is_number_integer()) return std::nullopt;
  const int code = status->get<int>();
  if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) return std::nullopt;
  const auto headers = params.find("responseHeaders");
  if (headers == params.end() || !headers->is_array()) return std::nullopt;
  for (const auto& header : *headers) {
    if (text::to_lower_ascii(norva::json::text(header, "name")) != "location") continue;
    const std::string location = norva::json::text(header, "value");
    const std::optional<url::Url> base = url::parse(url);
    const std::optional<url::Url> target = url::parse(location, base ? &*base : nullptr);
    return target ? target->href() : location;
  }
  return std::nullopt;
}

// A hop of a guarded resource fetch answered: a redirect off the allow-list is
// stopped here, before the browser follows it or refuses it on its own.
void on_response_paused(const IncomingMessage& event, RawCdpClient::DetachedSender& sender,
                        const std::string& request_id, const std::string& url) {
  const nlohmann::json& params = *event.params;
  bool allow = true;
  std::string target;
  if (const auto redirect = redirect_target(params, url)) {
    target = *redirect;
    FetchGuards& guards = fetch_guards();
    std::lock_guard lock(guards.mutex);
    const auto session = guards.by_session.find(*event.session_id);
    if (session != guards.by_session.end()) {
      for (const auto& fetch : session->second) {
        if (!fetch->request_ids.contains(request_id)) continue;
        allow = url_in_allowed_hosts(target, fetch->allowed_host_suffixes);
        if (!allow) fetch->blocked = true;
        break;
      }
    }
  }
  if (allow) {
    sender.send_detached("Fetch.continueRequest", {{"requestId", request_id}}, event.session_id);
  } else {
    fetch_log()->warn("stopped a resource fetch redirect off the allow-list url={}", target);
    sender.send_detached("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "BlockedByClient"}},
                         event.session_id);
  }
}

// On the transport's I/O thread: decides one paused request and answers at once.
void on_request_paused(const IncomingMessage& event, RawCdpClient::DetachedSender& sender) {
  if (!event.session_id || !event.params) return;
  const nlohmann::json& params = *event.params;
  const std::string request_id = norva::json::text(params, "requestId");
  if (request_id.empty()) return;
  const std::string url = params.contains("request") ? norva::json::text(params.at("request"), "url") : std::string();
  if (params.contains("responseStatusCode") || params.contains("responseErrorReason")) {
    on_response_paused(event, sender, request_id, url);
    return;
  }
  const std::string redirected_from = norva::json::text(params, "redirectedRequestId");
  std::shared_ptr<RequestRule::State> rule;
  {
    FetchGuards& guards = fetch_guards();
    std::lock_guard lock(guards.mutex);
    const auto found = guards.rules.find(*event.session_id);
    if (found != guards.rules.end()) rule = found->second;
  }
  if (rule && !rule->allow(url)) {
    {
      std::lock_guard lock(fetch_guards().mutex);
      if (!rule->first_refused) rule->first_refused = url;
    }
    fetch_log()->warn("stopped a request off the tab's allow-list url={}", url);
    sender.send_detached("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "BlockedByClient"}},
                         event.session_id);
    return;
  }
  bool allow = true;
  {
    FetchGuards& guards = fetch_guards();
    std::lock_guard lock(guards.mutex);
    const auto session = guards.by_session.find(*event.session_id);
    if (session != guards.by_session.end()) {
      for (const auto& fetch : session->second) {
        if (!redirected_from.empty()) {
          if (!fetch->request_ids.contains(redirected_from)) continue;
          allow = url_in_allowed_hosts(url, fetch->allowed_host_suffixes);
          if (allow) {
            fetch->request_ids.insert(request_id);
          } else {
            fetch->blocked = true;
          }
          break;
        }
        if (!fetch->claimed && normalised_href(url) == fetch->first_href) {
          fetch->claimed = true;
          fetch->request_ids.insert(request_id);
          break;
        }
      }
    }
  }
  if (allow) {
    sender.send_detached("Fetch.continueRequest", {{"requestId", request_id}}, event.session_id);
  } else {
    fetch_log()->warn("stopped a resource fetch redirect off the allow-list url={}", url);
    sender.send_detached("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "BlockedByClient"}},
                         event.session_id);
  }
}

// A worker or frame of a tab under a rule started: the same rule holds there
// before it runs.
void on_target_attached(const IncomingMessage& event, RawCdpClient::DetachedSender& sender) {
  if (!event.session_id || !event.params) return;
  const std::string child = norva::json::text(*event.params, "sessionId");
  if (child.empty()) return;
  std::shared_ptr<RequestRule::State> rule;
  {
    FetchGuards& guards = fetch_guards();
    std::lock_guard lock(guards.mutex);
    const auto found = guards.rules.find(*event.session_id);
    if (found == guards.rules.end() || !found->second->children) return;
    rule = found->second;
    guards.rules[child] = rule;
    rule->sessions.insert(child);
  }
  // Commands of one session run in order: interception is on before the
  // target is let go.
  sender.send_detached("Fetch.enable", {{"patterns", rule->patterns}}, child);
  sender.send_detached("Target.setAutoAttach",
                       {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, child);
  sender.send_detached("Runtime.runIfWaitingForDebugger", nlohmann::json::object(), child);
}

void on_target_detached(const IncomingMessage& event, RawCdpClient::DetachedSender&) {
  if (!event.params) return;
  const std::string child = norva::json::text(*event.params, "sessionId");
  FetchGuards& guards = fetch_guards();
  std::lock_guard lock(guards.mutex);
  const auto found = guards.rules.find(child);
  if (found == guards.rules.end()) return;
  found->second->sessions.erase(child);
  guards.rules.erase(found);
}

// Pauses the tab's fetch requests for as long as it lives (from before the fetch
// starts until its response has arrived).
class RedirectGuard {
 public:
  RedirectGuard(PageClient handle, std::string_view url, const std::vector<std::string>& allowed_host_suffixes,
                std::stop_token stop)
      : handle_(std::move(handle)), fetch_(std::make_shared<GuardedFetch>()) {
    if (!handle_.session_id) return;
    fetch_->first_href = normalised_href(url);
    fetch_->allowed_host_suffixes = allowed_host_suffixes;
    handle_.client.set_event_handler("Fetch.requestPaused", on_request_paused);
    bool first = false;
    {
      FetchGuards& guards = fetch_guards();
      std::lock_guard lock(guards.mutex);
      auto& list = guards.by_session[*handle_.session_id];
      first = list.empty();
      list.push_back(fetch_);
    }
    registered_ = true;
    if (!first) return;
    try {
      // Only the page's fetch-type requests are paused; its loads go on
      // untouched. Each hop pauses twice: before it is sent, and when its
      // answer (a redirect's target) is known.
      PageSession::send_via(
          handle_, "Fetch.enable",
          {{"patterns",
            nlohmann::json::array(
                {{{"urlPattern", "*"}, {"resourceType", "Fetch"}, {"requestStage", "Request"}},
                 {{"urlPattern", "*"}, {"resourceType", "Fetch"}, {"requestStage", "Response"}}})}},
          std::move(stop));
    } catch (...) {
      release();
      throw;
    }
  }
  RedirectGuard(const RedirectGuard&) = delete;
  RedirectGuard& operator=(const RedirectGuard&) = delete;
  ~RedirectGuard() { release(); }

  // Stops pausing the tab's requests (when no other fetch of the tab still needs it).
  void release() {
    if (!registered_) return;
    registered_ = false;
    bool last = false;
    {
      FetchGuards& guards = fetch_guards();
      std::lock_guard lock(guards.mutex);
      const auto session = guards.by_session.find(*handle_.session_id);
      if (session != guards.by_session.end()) {
        session->second.remove(fetch_);
        if (session->second.empty()) {
          guards.by_session.erase(session);
          last = true;
        }
      }
    }
    if (!last) return;
    try {
      // No stop: the clean-up runs when the fetch ends, stopped or not, within its deadline.
      handle_.client.call_with_timeout("Fetch.disable", nlohmann::json::object(), handle_.session_id,
                                       std::chrono::duration_cast<std::chrono::milliseconds>(kFetchCancelDeadline),
                                       kNoStop);
    } catch (const std::exception& e) {
      fetch_log()->debug("Fetch.disable failed error={}", e.what());
    }
  }

  bool blocked() const {
    std::lock_guard lock(fetch_guards().mutex);
    return fetch_->blocked;
  }

 private:
  PageClient handle_;
  std::shared_ptr<GuardedFetch> fetch_;
  bool registered_ = false;
};

}  // namespace

RequestRule::RequestRule(const PageClient& tab, std::vector<std::string> resource_types, Allow allow,
                         ChildTargets children, std::stop_token stop)
    : tab_(tab), state_(std::make_shared<State>()) {
  if (!tab_.session_id) throw Error("a request rule needs the tab's protocol session");
  state_->allow = std::move(allow);
  state_->children = children == ChildTargets::Yes;
  state_->patterns = nlohmann::json::array();
  if (resource_types.empty()) {
    state_->patterns.push_back({{"urlPattern", "*"}, {"requestStage", "Request"}});
  }
  for (const std::string& type : resource_types) {
    state_->patterns.push_back({{"urlPattern", "*"}, {"resourceType", type}, {"requestStage", "Request"}});
  }
  tab_.client.set_event_handler("Fetch.requestPaused", on_request_paused);
  if (state_->children) {
    tab_.client.set_event_handler("Target.attachedToTarget", on_target_attached);
    tab_.client.set_event_handler("Target.detachedFromTarget", on_target_detached);
  }
  {
    FetchGuards& guards = fetch_guards();
    std::lock_guard lock(guards.mutex);
    guards.rules[*tab_.session_id] = state_;
    state_->sessions.insert(*tab_.session_id);
  }
  try {
    PageSession::send_via(tab_, "Fetch.enable", {{"patterns", state_->patterns}}, stop);
    if (state_->children) {
      PageSession::send_via(tab_, "Target.setAutoAttach",
                            {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, stop);
    }
  } catch (...) {
    release();
    throw;
  }
}

RequestRule::~RequestRule() { release(); }

void RequestRule::release() {
  if (!state_) return;
  {
    FetchGuards& guards = fetch_guards();
    std::lock_guard lock(guards.mutex);
    for (const std::string& session : state_->sessions) {
      const auto found = guards.rules.find(session);
      if (found != guards.rules.end() && found->second == state_) guards.rules.erase(found);
    }
    state_->sessions.clear();
  }
  state_.reset();
  try {
    tab_.client.call_with_timeout("Fetch.disable", nlohmann::json::object(), tab_.session_id,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(kFetchCancelDeadline), {},
                                  MissedDeadline::kFailOnly);
  } catch (const std::exception& e) {
    fetch_log()->debug("Fetch.disable failed error={}", e.what());
  }
}

std::optional<std::string> RequestRule::first_refused() const {
  std::lock_guard lock(fetch_guards().mutex);
  return state_ ? state_->first_refused : std::nullopt;
}

bool url_in_allowed_hosts(std::string_view url, const std::vector<std::string>& allowed_host_suffixes) {
  const std::optional<url::Url> parsed = url::parse(url);
  if (!parsed || parsed->scheme != "https" || !parsed->username.empty() || !parsed->password.empty() ||
      parsed->port.has_value() || !parsed->host || parsed->host->empty()) {
    return false;
  }
  const std::string host = text::to_lower_ascii(*parsed->host);
  for (const std::string& raw : allowed_host_suffixes) {
    std::string_view suffix = unicode::trim_white_space(raw);
    while (!suffix.empty() && suffix.front() == '.') suffix.remove_prefix(1);
    const std::string wanted = text::to_lower_ascii(suffix);
    if (wanted.empty()) continue;
    if (host == wanted) return true;
    if (host.size() > wanted.size() && host.ends_with(wanted) && host[host.size() - wanted.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool url_has_byte_range_query(std::string_view url) {
  const std::optional<url::Url> parsed = url::parse(unicode::trim_white_space(url));
  if (!parsed || !parsed->query) return false;
  std::string_view query = *parsed->query;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::string key = text::to_lower_ascii(url::form_decode(pair.substr(0, pair.find('='))));
    if (key == "bytestart" || key == "byteend") return true;
  }
  return false;
}

int create_resource_file(const std::filesystem::path& path) {
  // Beneath a run's folder a link planted at the name or a folder of it is
  // replaced or refused, never followed.
  try {
    return fs::create_file_for_writing(path);
  } catch (Error& e) {
    e.add_context(fmt::format("failed to create browser resource file {}", path.string()));
    throw;
  }
}

ResourceFetchResult PageSession::fetch_resource(std::string_view url, const std::filesystem::path& destination,
                                                const std::vector<std::string>& allowed_host_suffixes,
                                                std::uint64_t byte_limit, std::stop_token stop) const {
  if (byte_limit == 0) throw Error("browser resource byte limit must be greater than zero");
  if (allowed_host_suffixes.empty() || !url_in_allowed_hosts(url, allowed_host_suffixes)) {
    throw Error("browser resource URL is outside the allowed HTTPS host set");
  }
  const std::string url_json = nlohmann::json(std::string(url)).dump();
  const std::string suffixes_json = nlohmann::json(allowed_host_suffixes).dump();
  const std::string key_json = nlohmann::json(crypto::uuid_v4()).dump();

  StreamCancel cancel_stream(*this, key_json);
  nlohmann::json start;
  {
    RedirectGuard guard(copy_client(), url, allowed_host_suffixes, stop);
    try {
      start = evaluate_with_timeout(scripts::fetch_start(key_json, suffixes_json, url_json, byte_limit),
                                    kFetchScriptDeadline, stop);
    } catch (const Error&) {
      if (guard.blocked()) throw Error("browser resource fetch failed: " + std::string(kRedirectOffList));
      throw;
    }
    if (guard.blocked()) throw Error("browser resource fetch failed: " + std::string(kRedirectOffList));
  }

  std::int64_t status = 0;
  if (const auto it = start.is_object() ? start.find("status") : start.end();
      it != start.end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= 999) {
    status = it->get<std::int64_t>();
  }
  if (status != 200 && status != 206) throw Error(fmt::format("browser resource fetch returned HTTP {}", status));
  if (json_true(start, "too_large")) throw too_large(byte_limit);
  if (const auto error = json_string(start, "error")) throw Error("browser resource fetch failed: " + *error);
  const std::string content_type = json_string(start, "content_type").value_or("");
  std::string final_url = json_string(start, "final_url").value_or("");
  if (final_url.empty()) final_url = std::string(url);
  if (!url_in_allowed_hosts(final_url, allowed_host_suffixes)) {
    throw Error("browser resource redirect left the allowed HTTPS host set");
  }

  PartialFile file(destination);
  file.open();
  std::uint64_t received = 0;
  const std::string chunk_script = scripts::fetch_chunk(key_json, kChunkBudget, byte_limit);
  while (true) {
    const nlohmann::json chunk = evaluate_with_timeout(chunk_script, kFetchScriptDeadline, stop);
    if (json_true(chunk, "too_large")) throw too_large(byte_limit);
    if (!json_true(chunk, "ok")) {
      throw Error("browser resource fetch failed: " +
                  json_string(chunk, "error").value_or("browser resource stream failed"));
    }
    const std::optional<std::string> body = json_string(chunk, "body");
    if (!body) throw Error("browser resource fetch omitted response bytes");
    std::string bytes;
    try {
      bytes = crypto::base64_decode(*body);
    } catch (Error& e) {
      e.add_context("failed to decode browser resource bytes");
      throw;
    }
    const std::uint64_t total = bytes.size() > std::numeric_limits<std::uint64_t>::max() - received
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : received + bytes.size();
    if (total > byte_limit) throw too_large(byte_limit);
    file.write(bytes);
    received = total;
    if (json_true(chunk, "done")) break;
  }
  if (received == 0) throw Error("browser resource fetch returned an empty body");
  file.commit();
  return ResourceFetchResult{content_type, final_url};
}

void PageSession::cancel_resource_fetches(std::stop_token stop) const {
  try {
    evaluate_with_timeout(scripts::fetch_cancel_all(), kFetchCancelDeadline, std::move(stop),
                          MissedDeadline::kFailOnly);
  } catch (const std::exception&) {
    // Nothing to report: streams left behind end with their expiry timers.
  } catch (const Cancelled&) {
    // A clean-up: stopped, the streams end with their timers just the same.
  }
}

}  // namespace norva::cdp
