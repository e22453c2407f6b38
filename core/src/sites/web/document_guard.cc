#include "sites/web/document_guard.h"

#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json_member.h"
#include "util/log.h"
#include "util/url.h"

namespace norva::sites::web {

namespace {

constexpr auto kAttachDeadline = std::chrono::seconds(30);
// Judges at once: a page of many images or requests waits on a few name
// lookups at a time, not on each in turn.
constexpr int kJudgingWorkers = 4;
constexpr std::string_view kConnectedPrivate = "the browser connected to a private or local network address";

const std::shared_ptr<spdlog::logger>& guard_log() {
  static const auto logger = log::logger("norva_core::sites::web::guard");
  return logger;
}

}  // namespace

// One paused request. A named namespace, not an anonymous one: the guard's
// shared state below holds a queue of these and has external linkage.
namespace document_guard_detail {
struct Paused {
  std::string request_id;
  std::string url;
  std::string resource_type;
  bool main_frame = false;  // the tab's own document, not a frame's or a subresource
};
}  // namespace document_guard_detail
using document_guard_detail::Paused;

// The watch of one tab: its own protocol session, the paused requests and the
// workers that judge them (name lookups block, the transport's thread must not).
struct DocumentGuard::Shared {
  WebPolicy policy;
  cdp::RawCdpClient client;
  std::string target_id;  // also the id of the tab's main frame
  std::string session_id;

  std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<Paused> queue;                // guarded by mutex
  std::optional<DocumentRefusal> refusal;  // guarded by mutex

  std::vector<std::jthread> workers;  // last: stopped and joined first

  void refuse_main_frame(std::string url, std::string reason) {
    std::lock_guard lock(mutex);
    if (!refusal) refusal = DocumentRefusal{std::move(url), std::move(reason)};
  }

  void judge(const Paused& request, std::stop_token stop) {
    std::optional<std::string> refused;
    const std::optional<url::Url> parsed = url::parse(request.url);
    // Only network requests carry a host to judge; the browser keeps other
    // schemes to themselves, and the tab check refuses them in the main frame.
    if (parsed && (parsed->scheme == "http" || parsed->scheme == "https")) {
      try {
        check_public_web_url(request.url, policy.resolver, stop);
      } catch (const Cancelled&) {
        return;  // the guard is going: detaching lets the request go on unwatched
      } catch (const Error& e) {
        refused = e.what();
      }
    }
    if (!refused) {
      client.send_detached("Fetch.continueRequest", {{"requestId", request.request_id}}, session_id);
      return;
    }
    guard_log()->warn("refused a request before it left url={} type={} main_frame={} reason={}", request.url,
                      request.resource_type, request.main_frame, *refused);
    if (request.main_frame) refuse_main_frame(request.url, *refused);
    client.send_detached("Fetch.failRequest", {{"requestId", request.request_id}, {"errorReason", "BlockedByClient"}},
                         session_id);
  }

  void run(std::stop_token stop) {
    while (true) {
      Paused next;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, stop, [&] { return !queue.empty(); });
        if (stop.stop_requested()) return;
        next = std::move(queue.front());
        queue.pop_front();
      }
      judge(next, stop);
    }
  }
};

namespace {

// On the transport's thread: queue the request for the worker.
void on_request_paused(const std::weak_ptr<DocumentGuard::Shared>& weak, const cdp::IncomingMessage& event) {
  const auto shared = weak.lock();
  if (!shared || !event.params) return;
  const nlohmann::json& params = *event.params;
  Paused paused;
  paused.request_id = norva::json::text(params, "requestId");
  if (paused.request_id.empty()) return;
  paused.url = params.contains("request") ? norva::json::text(params.at("request"), "url") : std::string();
  paused.resource_type = norva::json::text(params, "resourceType");
  paused.main_frame = paused.resource_type == "Document" && norva::json::text(params, "frameId") == shared->target_id;
  {
    std::lock_guard lock(shared->mutex);
    shared->queue.push_back(std::move(paused));
  }
  shared->changed.notify_all();
}

// The port a connection to the URL itself goes to: its own, else its
// scheme's; nothing for a URL that is not http(s).
std::optional<std::uint16_t> effective_port(const std::string& text) {
  const std::optional<url::Url> parsed = url::parse(text);
  if (!parsed) return std::nullopt;
  if (parsed->port) return *parsed->port;
  if (parsed->scheme == "http") return 80;
  if (parsed->scheme == "https") return 443;
  return std::nullopt;
}

// On the transport's thread: judge where the browser connected for a main
// document, and leave a private one at once.
void on_response_received(const std::weak_ptr<DocumentGuard::Shared>& weak, const cdp::IncomingMessage& event,
                          cdp::RawCdpClient::DetachedSender& sender) {
  const auto shared = weak.lock();
  if (!shared || !event.params) return;
  const nlohmann::json& params = *event.params;
  if (norva::json::text(params, "type") != "Document" || norva::json::text(params, "frameId") != shared->target_id) return;
  const auto response = params.find("response");
  if (response == params.end() || !response->is_object()) return;
  // Answers from the cache or a service worker name no connection.
  const std::optional<IpAddress> address = parse_connected_address(norva::json::text(*response, "remoteIPAddress"));
  if (!address) return;
  std::uint16_t port = 0;
  if (const auto it = response->find("remotePort"); it != response->end() && it->is_number_integer()) {
    port = static_cast<std::uint16_t>(it->get<std::int64_t>());
  }
  // A name lookup can change where a connection goes, never its port: one to
  // another port than the URL's went to the browser's proxy, whose address
  // says nothing about the page's. The proxy resolved the name; the request
  // was judged by it, through the policy's resolver, before it left.
  const std::optional<std::uint16_t> url_port = effective_port(norva::json::text(*response, "url"));
  if (port != 0 && url_port && *url_port != port) return;
  const IpAddress judged = shared->policy.connected ? shared->policy.connected(*address, port) : *address;
  if (!is_private_or_local_address(judged)) return;
  const std::string url = norva::json::text(*response, "url");
  guard_log()->warn("main document came from a private or local address url={} address={}", url,
                    address->to_string());
  shared->refuse_main_frame(url, std::string(kConnectedPrivate));
  sender.send_detached("Page.stopLoading", nlohmann::json::object(), shared->session_id);
  sender.send_detached("Page.navigate", {{"url", "about:blank"}}, shared->session_id);
}

}  // namespace

DocumentGuard::DocumentGuard(WebPolicy policy) : policy_(std::move(policy)) {}

DocumentGuard::~DocumentGuard() {
  std::lock_guard lock(mutex_);
  detach();
}

void DocumentGuard::detach() {
  if (!shared_) return;
  const std::shared_ptr<Shared> old = std::move(shared_);
  for (const char* method : {"Fetch.requestPaused", "Network.responseReceived"}) {
    old->client.set_session_event_handler(method, old->session_id, nullptr);
  }
  for (auto& worker : old->workers) worker.request_stop();
  // Leaving the session ends its interception; requests it still held go on.
  old->client.send_detached("Target.detachFromTarget", {{"sessionId", old->session_id}}, std::nullopt);
}

void DocumentGuard::watch(const cdp::PageSession& page, std::stop_token stop) {
  std::lock_guard lock(mutex_);
  const std::string target_id = page.target_id();
  if (shared_ && shared_->target_id == target_id && !shared_->client.is_closed()) return;
  detach();

  cdp::PageClient handle = page.client(stop);
  const nlohmann::json attached =
      handle.client.call_with_timeout("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}},
                                      std::nullopt, kAttachDeadline, stop);
  const std::string session_id = norva::json::text(attached, "sessionId");
  if (session_id.empty()) throw Error("Target.attachToTarget missing sessionId");

  auto shared = std::make_shared<Shared>();
  shared->policy = policy_;
  shared->client = handle.client;
  shared->target_id = target_id;
  shared->session_id = session_id;
  for (int i = 0; i < kJudgingWorkers; ++i) {
    shared->workers.emplace_back([raw = shared.get()](std::stop_token worker_stop) { raw->run(worker_stop); });
  }
  const std::weak_ptr<Shared> weak = shared;
  shared->client.set_session_event_handler(
      "Fetch.requestPaused", session_id,
      [weak](const cdp::IncomingMessage& event, cdp::RawCdpClient::DetachedSender&) { on_request_paused(weak, event); });
  shared->client.set_session_event_handler(
      "Network.responseReceived", session_id,
      [weak](const cdp::IncomingMessage& event, cdp::RawCdpClient::DetachedSender& sender) {
        on_response_received(weak, event, sender);
      });
  shared_ = shared;
  try {
    const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(kAttachDeadline);
    // Only the events are wanted, not bodies kept for inspection.
    shared->client.call_with_timeout("Network.enable", {{"maxTotalBufferSize", 1}, {"maxResourceBufferSize", 1}},
                                     session_id, deadline, stop);
    // Every request of the tab, not only its documents: an image, a script's
    // fetch or a video reaches its server as surely as a page does.
    shared->client.call_with_timeout(
        "Fetch.enable", {{"patterns", nlohmann::json::array({{{"urlPattern", "*"}, {"requestStage", "Request"}}})}},
        session_id, deadline, stop);
  } catch (...) {
    detach();
    throw;
  }
}

std::optional<DocumentRefusal> DocumentGuard::take_refusal() {
  std::lock_guard lock(mutex_);
  if (!shared_) return std::nullopt;
  std::lock_guard refusal_lock(shared_->mutex);
  return std::exchange(shared_->refusal, std::nullopt);
}

}  // namespace norva::sites::web
