#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "page_browser_fixture.h"
#include "util/fs.h"
#include "util/stop.h"

namespace norva::cdp {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

using PageSessionBrowserTest = PageBrowserTest;

// ---- core and evaluation ----

TEST_F(PageSessionBrowserTest, EvaluationReturnsValuesOfEveryKindAndExceptionTexts) {
  const struct {
    const char* script;
    json expected;
  } kValues[] = {
      {"1 + 2", 3},
      {"  return 'body'  ", "body"},
      {"undefined", nullptr},
      {"null", nullptr},
      {"NaN", "NaN"},
      {"-0", "-0"},
      {"10n ** 20n", "100000000000000000000n"},
      {"({a: [1, true, 'x'], b: {c: null}})", {{"a", {1, true, "x"}}, {"b", {{"c", nullptr}}}}},
      {"(async () => { await new Promise((r) => setTimeout(r, 10)); return 'later'; })()", "later"},
      {"function f() { return 1; } f()", nullptr},
      {"", nullptr},
  };
  for (const auto& c : kValues) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(page_->evaluate(c.script, kNoStop), c.expected);
  }

  EXPECT_THAT([&] { page_->evaluate("throw new Error('boom')", kNoStop); },
              ThrowsMessage<Error>(StartsWith("javascript exception: Error: boom")));
  EXPECT_THAT([&] { page_->evaluate("throw 'plain'", kNoStop); }, ThrowsMessage<Error>(StrEq("javascript exception: plain")));
  EXPECT_THAT([&] { page_->evaluate("(function(){})(); return 1", kNoStop); },
              ThrowsMessage<Error>(StartsWith("javascript exception: SyntaxError")));
}

TEST_F(PageSessionBrowserTest, IsolatedWorldSeesTheDocumentButNotPageGlobals) {
  page_->navigate(page_url("blank.html"), std::chrono::seconds(15), kNoStop);
  page_->evaluate("window.pageSecret = 42", kNoStop);
  const PageClient handle = page_->client(kNoStop);
  const std::int64_t world = PageSession::create_isolated_world(handle, kNoStop);
  EXPECT_EQ(PageSession::runtime_evaluate(handle.client, handle.session_id, "typeof window.pageSecret", world,
                                          std::chrono::seconds(10), kNoStop),
            "undefined");
  EXPECT_EQ(PageSession::runtime_evaluate(handle.client, handle.session_id, "document.getElementById('text').textContent",
                                          world, std::chrono::seconds(10), kNoStop),
            "hello");
  EXPECT_EQ(page_->evaluate("window.pageSecret", kNoStop), 42);
}

TEST_F(PageSessionBrowserTest, ConcurrentEvaluationsOnOneSessionOverlap) {
  // The first script finishes only when the second has run: were evaluations
  // serialised, it would wait out its deadline.
  auto first = std::async(std::launch::async, [&] {
    return page_->evaluate_with_timeout(
        "window.__firstStarted = true; new Promise((resolve) => { const t = setInterval(() => "
        "{ if (window.__secondRan) { clearInterval(t); resolve('first'); } }, 10); })",
        std::chrono::seconds(20), kNoStop);
  });
  ASSERT_TRUE(wait_for_page(*page_, "window.__firstStarted === true"));
  EXPECT_EQ(page_->evaluate("window.__secondRan = true; 'second'", kNoStop), "second");
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(first.get(), "first");
}

TEST_F(PageSessionBrowserTest, SlowServerFailsOnlyItsOwnNavigation) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server_.route("GET", "/slow", [released](const httplib::Request&, httplib::Response& response) {
    released.wait_for(std::chrono::seconds(6));  // the headers come late
    response.set_content("<title>slow</title>", "text/html");
  });
  const auto sibling = open_tab();
  EXPECT_THAT([&] { page_->navigate(server_.url("/slow"), std::chrono::seconds(2), kNoStop); },
              ThrowsMessage<Error>(StrEq("CDP command timed out: Page.navigate")));
  EXPECT_FALSE(page_->is_disconnected());
  EXPECT_FALSE(sibling->is_disconnected());
  EXPECT_EQ(sibling->evaluate("6 * 7", kNoStop), 42);
  // The stalled load was stopped; the tab itself is usable again.
  page_->navigate(page_url("blank.html"), std::chrono::seconds(15), kNoStop);
  EXPECT_EQ(page_->evaluate("document.title", kNoStop), "blank fixture");
  release.set_value();
}

TEST_F(PageSessionBrowserTest, JavaScriptDialogsAreAnsweredAndThePageStaysUsable) {
  page_->navigate(page_url("blank.html"), std::chrono::seconds(15), kNoStop);
  const auto deadline = std::chrono::seconds(20);
  EXPECT_EQ(page_->evaluate_with_timeout("alert('hello'); 'after alert'", deadline, kNoStop), "after alert");
  EXPECT_EQ(page_->evaluate_with_timeout("confirm('sure?')", deadline, kNoStop), false);
  EXPECT_EQ(page_->evaluate_with_timeout("prompt('name?', 'x')", deadline, kNoStop), nullptr);
  EXPECT_EQ(page_->evaluate("document.title", kNoStop), "blank fixture");
  EXPECT_FALSE(page_->is_disconnected());
}

TEST_F(PageSessionBrowserTest, RebindRepointsTheSessionAndForgetsTheOldTab) {
  page_->navigate(page_url("tall.html"), std::chrono::seconds(15), kNoStop);
  const std::string old_id = page_->target_id();
  auto other = open_tab();
  const std::string new_id = other->target_id();
  other->navigate(page_url("blank.html"), std::chrono::seconds(15), kNoStop);
  const PageClient before = page_->client(kNoStop);

  page_->rebind(std::move(other));
  EXPECT_EQ(page_->target_id(), new_id);
  EXPECT_EQ(page_->evaluate("document.title", kNoStop), "blank fixture");
  EXPECT_FALSE(connection_.find_page(old_id).has_value());
  EXPECT_THAT(open_target_ids(), ::testing::Contains(old_id));
  // A handle taken before keeps addressing the old tab.
  EXPECT_EQ(PageSession::current_url(before, kNoStop), page_url("tall.html"));
}

TEST_F(PageSessionBrowserTest, CloseAndDroppingABackgroundTab) {
  auto kept = open_tab();
  kept->navigate(page_url("blank.html"), std::chrono::seconds(15), kNoStop);
  const std::string kept_id = kept->target_id();
  const PageClient handle = kept->client(kNoStop);
  kept.reset();
  // A session that is not a background one leaves its tab open, and a handle
  // taken from it still works after the session is gone.
  EXPECT_EQ(PageSession::current_url(handle, kNoStop), page_url("blank.html"));
  EXPECT_THAT(open_target_ids(), ::testing::Contains(kept_id));

  auto background = open_tab(BackgroundTab::Yes);
  const std::string background_id = background->target_id();
  background.reset();
  EXPECT_TRUE(eventually([&] {
    const auto ids = open_target_ids();
    return std::find(ids.begin(), ids.end(), background_id) == ids.end() &&
           !connection_.find_page(background_id).has_value();
  }));

  const std::string closed_id = page_->target_id();
  page_->close(kNoStop);
  EXPECT_FALSE(connection_.find_page(closed_id).has_value());
  EXPECT_TRUE(eventually([&] {
    const auto ids = open_target_ids();
    return std::find(ids.begin(), ids.end(), closed_id) == ids.end();
  }));
}

// ---- navigation and page information ----

TEST_F(PageSessionBrowserTest, NavigationFailuresCarryTheirMessages) {
  page_->navigate(page_url("tall.html"), std::chrono::seconds(15), kNoStop);
  const json info = page_->page_info(kNoStop);
  EXPECT_EQ(info.at("url"), page_url("tall.html"));
  EXPECT_EQ(info.at("title"), "tall fixture");
  EXPECT_EQ(info.at("readyState"), "complete");
  EXPECT_EQ(info.at("pw"), 1000);
  EXPECT_EQ(info.at("ph"), 3000);
  for (const char* key : {"w", "h", "sx", "sy"}) EXPECT_TRUE(info.at(key).is_number()) << key;
  EXPECT_EQ(info.size(), 9u);
  EXPECT_EQ(PageSession::current_url(page_->client(kNoStop), kNoStop), page_url("tall.html"));

  const std::string refused = "http://127.0.0.1:1/";
  EXPECT_THAT([&] { page_->navigate(refused, std::chrono::seconds(15), kNoStop); },
              ThrowsMessage<Error>(StrEq("navigation to " + refused + " failed: net::ERR_UNSAFE_PORT")));

  // A document whose body never finishes stays "loading".
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server_.route("GET", "/stalled", [released](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/html", [released](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        const std::string head = "<html><body>" + std::string(4096, ' ');
        sink.write(head.data(), head.size());
        return true;
      }
      released.wait_for(std::chrono::seconds(20));
      sink.done();
      return true;
    });
  });
  const std::string stalled = server_.url("/stalled");
  // Generous enough that Page.navigate itself answers in time on a loaded machine.
  EXPECT_THAT([&] { page_->navigate(stalled, std::chrono::seconds(3), kNoStop); },
              ThrowsMessage<Error>(StrEq("navigation to " + stalled + " did not become DOM-ready after 3s")));
  release.set_value();

  for (const char* url : {"file:///etc/passwd", "chrome://version", "javascript:alert(1)", "data:text/html,x"}) {
    EXPECT_THAT([&] { page_->navigate(url, std::chrono::seconds(5), kNoStop); }, ThrowsMessage<Error>(HasSubstr("refused"))) << url;
    EXPECT_THAT([&] { page_->assign_location(url, kNoStop); }, ThrowsMessage<Error>(HasSubstr("refused"))) << url;
  }
}

TEST_F(PageSessionBrowserTest, AssignLocationWaitsForTheNewDocument) {
  page_->navigate(page_url("blank.html"), std::chrono::seconds(15), kNoStop);
  // The next page answers late, so the document being left is still there, and
  // complete, when the readiness wait begins.
  server_.route("GET", "/late", [](const httplib::Request&, httplib::Response& response) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    response.set_content("<html><head><title>late</title></head><body>late</body></html>", "text/html");
  });
  page_->assign_location(server_.url("/late"), kNoStop);
  EXPECT_EQ(page_->evaluate("document.title", kNoStop), "late");
}

// ---- paced actions ----

TEST_F(PageSessionBrowserTest, PacedActionsAreSpacedAndAFailedOneStillDelaysTheNext) {
  page_->navigate(page_url("blank.html"), std::chrono::seconds(15), kNoStop);
  set_speed("normal");
  const std::string mark = "window.__hits = (window.__hits || []).concat(Date.now());";
  // Three sub-actions: the first never waits, the other two wait at least 1 s each.
  EXPECT_EQ(page_->run_paced_action(
                "(async () => { const t = [];"
                " for (let i = 0; i < 3; i++) await norvaAction(() => t.push(Date.now()));"
                " window.__subs = t; return t.length; })()", kNoStop),
            3);
  EXPECT_THAT([&] { page_->run_paced_action(mark + " if (window.__hits) throw new Error('nope'); return 1;", kNoStop); },
              ThrowsMessage<Error>(StartsWith("javascript exception: Error: nope")));
  EXPECT_EQ(page_->run_paced_action(mark + " return 'ok';", kNoStop), "ok");

  const json subs = page_->evaluate("window.__subs", kNoStop);
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_GE(subs[1].get<double>() - subs[0].get<double>(), 1000);
  EXPECT_GE(subs[2].get<double>() - subs[1].get<double>(), 1000);
  const json hits = page_->evaluate("window.__hits", kNoStop);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_GE(hits[1].get<double>() - hits[0].get<double>(), 1000);
  EXPECT_EQ(page_->evaluate("Object.keys(globalThis).filter((k) => k.startsWith('__norvaAction_')).length", kNoStop), 0);
}

TEST_F(PageSessionBrowserTest, AbandonedActionMakesTheNextNorvaActionThrow) {
  page_->navigate(page_url("blank.html"), std::chrono::seconds(15), kNoStop);
  set_speed("normal");
  std::stop_source stop;
  auto action = std::async(std::launch::async, [&] {
    return page_->run_paced_action(
        "(async () => { await norvaAction(() => { window.__first = true; });"
        " try { await norvaAction(() => { window.__second = true; }); }"
        " catch (e) { window.__caught = e.message; throw e; } })()",
        stop.get_token());
  });
  ASSERT_TRUE(wait_for_page(*page_, "window.__first === true"));
  stop.request_stop();
  ASSERT_EQ(action.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_THROW(action.get(), Cancelled);
  ASSERT_TRUE(wait_for_page(*page_, "window.__caught !== undefined"));
  EXPECT_EQ(page_->evaluate("window.__caught", kNoStop), "Browser action cancelled");
  EXPECT_EQ(page_->evaluate("window.__second === undefined", kNoStop), true);
}

// ---- mouse and element location ----

TEST_F(PageSessionBrowserTest, ClickSendsThreeTrustedEventsAtTheUnroundedPoint) {
  page_->navigate(page_url("input.html"), std::chrono::seconds(15), kNoStop);
  page_->click_at(100.5, 20.25, kNoStop);
  const json events = page_->evaluate("window.__events", kNoStop);
  std::vector<std::string> types;
  for (const auto& event : events) {
    if (event.at("type") != "mousemove") types.push_back(event.at("type"));
    EXPECT_EQ(event.at("trusted"), true) << event.dump();
  }
  EXPECT_THAT(types, ::testing::ElementsAre("pointerdown", "mousedown", "mouseup", "click"));
  EXPECT_EQ(events[0].at("type"), "mousemove");
  const json down = *std::find_if(events.begin(), events.end(), [](const json& e) { return e.at("type") == "pointerdown"; });
  EXPECT_DOUBLE_EQ(down.at("x").get<double>(), 100.5);
  EXPECT_DOUBLE_EQ(down.at("y").get<double>(), 20.25);

  page_->evaluate("window.__events = []", kNoStop);
  page_->move_mouse(50, 60, kNoStop);
  const json moved = page_->evaluate("window.__events", kNoStop);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].at("type"), "mousemove");
}

TEST_F(PageSessionBrowserTest, LocateButtonByTextAcrossNestingShadowRootsAndFrames) {
  page_->navigate(page_url("buttons.html"), std::chrono::seconds(15), kNoStop);
  ASSERT_TRUE(wait_for_page(*page_, "document.getElementById('frame').contentDocument.readyState === 'complete'"));
  auto id_of = [&](const json& report) {
    return page_->send("DOM.resolveNode", {{"backendNodeId", report.at("backend_node_id")}}, kNoStop)
        .at("object")
        .value("description", "");
  };

  const json nested = page_->locate_button_by_text("Publish", "publish", kNoStop);
  ASSERT_EQ(nested.at("ok"), true) << nested.dump();
  EXPECT_THAT(id_of(nested), HasSubstr("#nested"));
  EXPECT_EQ(nested.at("class_name"), "btn publish");
  EXPECT_EQ(nested.at("disabled"), true);
  EXPECT_EQ(nested.at("hit_owned"), true);
  EXPECT_EQ(nested.at("source"), "cdp_flattened_dom");
  const json at = page_->evaluate(
      "(() => { const r = document.getElementById('nested').getBoundingClientRect();"
      " return {x: r.left + r.width / 2, y: r.top + r.height / 2}; })()", kNoStop);
  EXPECT_NEAR(nested.at("x").get<double>(), at.at("x").get<double>(), 2);
  EXPECT_NEAR(nested.at("y").get<double>(), at.at("y").get<double>(), 2);

  // Without a class token the first matching text wins: the "publishing" button.
  EXPECT_THAT(id_of(page_->locate_button_by_text("Publish", "", kNoStop)), HasSubstr("#prefixed"));

  const json shadowed = page_->locate_button_by_text("Shadow button", "", kNoStop);
  ASSERT_EQ(shadowed.at("ok"), true) << shadowed.dump();
  EXPECT_EQ(shadowed.at("disabled"), true);
  EXPECT_EQ(page_->locate_button_by_text("Frame button", "", kNoStop).at("ok"), true);

  const json covered = page_->locate_button_by_text("Covered", "", kNoStop);
  ASSERT_EQ(covered.at("ok"), true);
  EXPECT_EQ(covered.at("hit_owned"), false);

  const json missing = json{{"ok", false}, {"reason", "exact rendered button not found"}};
  EXPECT_EQ(page_->locate_button_by_text("Too deep", "", kNoStop), missing);
  EXPECT_EQ(page_->locate_button_by_text("publish", "", kNoStop), missing);
  EXPECT_EQ(page_->locate_button_by_text("Publish ", "", kNoStop), missing);
}

// ---- keyboard and scrolling ----

TEST_F(PageSessionBrowserTest, TypingMixedTextSendsOneTrustedKeyPairPerCharacter) {
  page_->navigate(page_url("input.html"), std::chrono::seconds(15), kNoStop);
  page_->evaluate("document.getElementById('field').focus()", kNoStop);
  const std::string text = "aB\n\xE4\xB8\xAD\xF0\x9F\x98\x80";  // a, B, line feed, 中, 😀
  page_->type_text(text, kNoStop);
  // The line feed goes as the Enter key, so the field gets its line break.
  const std::string typed = "aB\n\xE4\xB8\xAD\xF0\x9F\x98\x80";
  EXPECT_EQ(page_->evaluate("document.getElementById('field').value", kNoStop), typed);
  const json keys = page_->evaluate("window.__events.filter((e) => e.type.startsWith('key'))", kNoStop);
  ASSERT_EQ(keys.size(), 10u) << keys.dump();
  const std::vector<std::string> expected = {"a", "B", "Enter", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(keys[2 * i].at("type"), "keydown");
    EXPECT_EQ(keys[2 * i + 1].at("type"), "keyup");
    EXPECT_EQ(keys[2 * i].at("key"), expected[i]);
    EXPECT_EQ(keys[2 * i].at("trusted"), true);
  }

  page_->evaluate("window.__events = []", kNoStop);
  page_->press_key("Enter", kNoStop);
  const json enter = page_->evaluate("window.__events", kNoStop);
  ASSERT_EQ(enter.size(), 2u);
  EXPECT_EQ(enter[0].at("key"), "Enter");
  EXPECT_EQ(enter[0].at("code"), "Enter");
  EXPECT_EQ(enter[0].at("trusted"), true);
  EXPECT_EQ(page_->evaluate("document.getElementById('field').value", kNoStop), typed + "\n");
}

TEST_F(PageSessionBrowserTest, ScrollByMovesTheWindowVertically) {
  page_->navigate(page_url("tall.html"), std::chrono::seconds(15), kNoStop);
  page_->scroll_by(500, kNoStop);
  EXPECT_EQ(page_->page_info(kNoStop).at("sy"), 500);
  page_->scroll_by(-200, kNoStop);
  EXPECT_EQ(page_->page_info(kNoStop).at("sy"), 300);
  EXPECT_EQ(page_->page_info(kNoStop).at("sx"), 0);
}

// ---- screenshots ----

std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  auto be32 = [&](std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 3]));
  };
  return {be32(16), be32(20)};
}

TEST_F(PageSessionBrowserTest, ScreenshotsDecodeAndFullPageCoversTheDocument) {
  page_->navigate(page_url("tall.html"), std::chrono::seconds(15), kNoStop);
  const std::string jpeg = page_->screenshot_jpeg(80, FullPage::No, kNoStop);
  ASSERT_GE(jpeg.size(), 4u);
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  const std::string full_jpeg = page_->screenshot_jpeg(80, FullPage::Yes, kNoStop);
  EXPECT_EQ(full_jpeg.substr(0, 3), "\xFF\xD8\xFF");

  const json info = page_->page_info(kNoStop);
  const std::string viewport = page_->screenshot_png(FullPage::No, kNoStop);
  ASSERT_EQ(viewport.substr(0, 8), "\x89PNG\r\n\x1A\n");
  EXPECT_EQ(png_size(viewport), std::make_pair(info.at("w").get<std::uint32_t>(), info.at("h").get<std::uint32_t>()));
  const std::string full = page_->screenshot_png(FullPage::Yes, kNoStop);
  EXPECT_EQ(png_size(full), std::make_pair(info.at("pw").get<std::uint32_t>(), info.at("ph").get<std::uint32_t>()));

  testing::TempDir dir;
  const auto path = dir.path() / "evidence" / "deep" / "shot.png";
  page_->save_screenshot_png(path, FullPage::No, kNoStop);
  EXPECT_EQ(fs::read_file(path).substr(0, 8), "\x89PNG\r\n\x1A\n");
}

}  // namespace
}  // namespace norva::cdp

namespace norva::cdp {
namespace {

TEST_F(PageSessionBrowserTest, TypedLineBreaksReachATextarea) {
  page_->navigate(page_url("blank.html"), std::chrono::seconds(15), kNoStop);
  page_->evaluate("const t = document.createElement('textarea'); t.id = 'notes'; document.body.appendChild(t); t.focus()", kNoStop);
  page_->type_text("line one\nline two\r\nthree", kNoStop);
  EXPECT_EQ(page_->evaluate("document.getElementById('notes').value", kNoStop), "line one\nline two\nthree");
}

// Editors that send on Enter (a chat box, a comment field) take a typed line
// break as a new line; only a pressed Enter sends.
TEST_F(PageSessionBrowserTest, TypedLineBreaksNeverSubmitAnEditorThatSendsOnEnter) {
  page_->navigate(page_url("blank.html"), std::chrono::seconds(15), kNoStop);
  page_->evaluate(R"(window.__submits = 0;
    for (const tag of ['textarea', 'div']) {
      const editor = document.createElement(tag);
      editor.id = tag;
      if (tag === 'div') editor.contentEditable = 'true';
      editor.addEventListener('keydown', (event) => {
        if (event.key === 'Enter' && !event.shiftKey) { event.preventDefault(); window.__submits += 1; }
      });
      document.body.appendChild(editor);
    }
    return true;)", kNoStop);
  for (const std::string id : {"textarea", "div"}) {
    SCOPED_TRACE(id);
    page_->evaluate("document.getElementById('" + id + "').focus()", kNoStop);
    page_->type_text("a\nb", kNoStop);
    EXPECT_EQ(page_->evaluate("window.__submits", kNoStop), 0);
    const std::string read = id == "textarea" ? "value" : "innerText";
    EXPECT_EQ(page_->evaluate("document.getElementById('" + id + "')." + read, kNoStop), "a\nb");
    page_->press_key("Enter", kNoStop);
    EXPECT_EQ(page_->evaluate("window.__submits", kNoStop), 1);
    page_->evaluate("window.__submits = 0", kNoStop);
  }
}

// 5,000 nested boxes in a background tab, as a run's tab is: the layout that
// focusing needs takes the browser far longer than anyone waits. The focus
// gives up within its own budget, saying why, and the tab goes on to the
// next page.
TEST_F(PageSessionBrowserTest, APageTooDeepToLayOutIsRefusedAndTheTabMovesOn) {
  const auto tab = open_tab(BackgroundTab::Yes);
  tab->navigate(page_url("blank.html"), std::chrono::seconds(15), kNoStop);
  tab->evaluate(R"(let parent = document.body;
    for (let i = 0; i < 5000; i++) { const box = document.createElement('div'); parent.appendChild(box); parent = box; }
    const field = document.createElement('textarea'); field.id = 'deep'; parent.appendChild(field); return true;)", kNoStop);
  EXPECT_THAT([&] { tab->focus_editable("#deep", kNoStop); },
              ThrowsMessage<Error>(StrEq("page is too complex to focus #deep: the browser did not finish within 20 s")));
  tab->navigate(page_url("blank.html"), std::chrono::seconds(15), kNoStop);
  EXPECT_EQ(tab->evaluate("document.getElementById('text').textContent", kNoStop), "hello");
}

TEST_F(PageSessionBrowserTest, DeeplyNestedDocumentStillFocusesItsField) {
  page_->navigate(page_url("blank.html"), std::chrono::seconds(15), kNoStop);
  // 1,000 levels: asking for the whole tree fails above a few hundred (300
  // already). The levels make no boxes (display: contents), so the page's own
  // layout stays cheap and only the protocol's view of the tree is deep. Each
  // level is a node the browser sends on the way to the field, so a deeper
  // page mostly measures how fast a busy machine carries them: 5,000 levels
  // took 4 s on two idle cores and over the 20 s budget on two loaded ones.
  page_->evaluate(R"(let parent = document.body;
    for (let i = 0; i < 1000; i++) {
      const d = document.createElement('div'); d.style.display = 'contents'; parent.appendChild(d); parent = d;
    }
    const field = document.createElement('textarea'); field.id = 'deep'; parent.appendChild(field); return true;)", kNoStop);
  page_->focus_editable("#deep", kNoStop);
  page_->insert_text("found", kNoStop);
  EXPECT_EQ(page_->evaluate("document.getElementById('deep').value", kNoStop), "found");
  // The tab still answers at once afterwards.
  EXPECT_EQ(page_->evaluate("1 + 1", kNoStop), 2);
}

TEST_F(PageSessionBrowserTest, FillsEditableFieldsAndFileInputs) {
  page_->navigate(page_url("fields.html"), std::chrono::seconds(15), kNoStop);
  page_->focus_editable("#title", kNoStop);
  page_->insert_text("new title", kNoStop);
  EXPECT_EQ(page_->evaluate("document.getElementById('title').value", kNoStop), "new title");
  page_->focus_editable("#body", kNoStop);
  page_->insert_text("new body", kNoStop);
  EXPECT_EQ(page_->evaluate("document.getElementById('body').innerText.trim()", kNoStop), "new body");
  EXPECT_THAT([&] { page_->focus_editable("#missing", kNoStop); },
              ::testing::ThrowsMessage<Error>(::testing::StrEq("editable field not found for selector: #missing")));

  testing::TempDir dir;
  fs::write_file_atomic(dir.path() / "photo.jpg", "jpeg bytes");
  page_->set_file_input_files("#upload", {dir.path() / "photo.jpg"}, kNoStop);
  EXPECT_EQ(page_->evaluate("Array.from(document.getElementById('upload').files).map((f) => f.name + ':' + f.size)", kNoStop),
            nlohmann::json::array({"photo.jpg:10"}));
  EXPECT_THAT([&] { page_->set_file_input_files("#upload", {}, kNoStop); },
              ::testing::ThrowsMessage<Error>(::testing::StrEq("at least one upload file is required")));
  EXPECT_THAT([&] { page_->set_file_input_files("#upload", {dir.path() / "gone.jpg"}, kNoStop); },
              ::testing::ThrowsMessage<Error>(::testing::StartsWith("upload file does not exist: ")));
  EXPECT_THAT([&] { page_->set_file_input_files("#upload", {dir.path()}, kNoStop); },
              ::testing::ThrowsMessage<Error>(::testing::StartsWith("upload path is not a file: ")));
}

}  // namespace
}  // namespace norva::cdp

