#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "cdp/page_session.h"
#include "sites/web/public_url.h"

namespace norva::sites::web {

// Why the tab's main frame did not get, or no longer shows, a page.
struct DocumentRefusal {
  std::string url;
  std::string reason;
};

// Keeps the run's tab on the public web between and during the web tools'
// calls. A URL check before a navigation is not enough: redirects, links,
// forms, history and page scripts move the tab too, pages load images, media
// and scripts' requests, and the browser resolves names on its own. So, on a
// protocol session of its own on the tab:
// - every request of the tab (documents of the main frame and sub-frames and
//   every subresource) is paused before it leaves and let go only when the
//   public URL policy accepts its URL; a refused one fails in the browser and
//   never reaches its server;
// - the address the browser connected to for each main document is judged
//   like a resolved one; a private or local one sends the tab to about:blank
//   at once. A connection to another port than the URL's went through the
//   browser's proxy and is not judged: the proxy resolved the name, and the
//   request was judged by it before it left.
// What still leaves once: a request to a name the policy resolves publicly
// and only the browser privately, before its document's address is judged;
// WebSocket handshakes, which the protocol does not pause.
// Refusals of the main frame are kept until the tools report them.
//
// Watching starts with the first web tool call and lasts as long as the
// guard (the run's tool list); the guard follows the page to a new tab after
// a recovery.
class DocumentGuard {
 public:
  explicit DocumentGuard(WebPolicy policy);
  ~DocumentGuard();
  DocumentGuard(const DocumentGuard&) = delete;
  DocumentGuard& operator=(const DocumentGuard&) = delete;

  // Makes sure the page's current tab is watched. Throws the protocol's error
  // when the watch can't be set up: the tools then refuse to work on the tab.
  void watch(const cdp::PageSession& page, std::stop_token stop);

  // The first main-frame refusal not yet reported, once.
  std::optional<DocumentRefusal> take_refusal();

  const WebPolicy& policy() const { return policy_; }

  struct Shared;

 private:
  void detach();

  WebPolicy policy_;
  std::mutex mutex_;
  std::shared_ptr<Shared> shared_;  // guarded by mutex_; the watched tab
};

}  // namespace norva::sites::web
