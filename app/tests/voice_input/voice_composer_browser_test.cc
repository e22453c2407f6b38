// The composer's voice button in headless Chromium against `norva --no-window`:
// the microphone is Chromium's fake capture device playing a spoken sentence,
// and the signed-in route sends the recording to the fake cloud service.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cdp/raw_cdp_client.h"
#include "platform/process.h"
#include "testing/chromium.h"
#include "testing/fake_cloud_server.h"
#include "testing/norva_app.h"
#include "testing/test_env.h"
#include "util/stop.h"
#include "voice_input/recorded_wav.h"

namespace norva::voice_input {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A spoken sentence as a WAV file, for Chromium's fake capture device.
std::filesystem::path spoken_sentence(const std::filesystem::path& dir) {
  const auto path = dir / "sentence.wav";
  platform::ProcessOptions options;
  options.argv = {"espeak-ng", "-w", path.string(), "find three quiet cafes near the river for a rainy afternoon"};
  platform::ChildProcess espeak(options);
  const auto status = espeak.wait(30s);
  if (!status || !std::filesystem::exists(path) || std::filesystem::file_size(path) < 1000) {
    throw std::runtime_error("espeak-ng could not write the test sentence: " + espeak.stderr_text());
  }
  return path;
}

// An opaque page (the new tab before the launch lands) has no session
// storage and throws.
constexpr const char* kSessionKeyStored =
    "(() => { try { return location.pathname === '/' && !!sessionStorage.getItem('norva-session-key'); }"
    " catch { return false; } })()";

// One Chromium tab on the app's own page, driven through DevTools.
class VoiceComposerPage {
 public:
  VoiceComposerPage(const norva::testing::ChromiumBrowser& browser, const std::string& launch_url) {
    client_ = cdp::RawCdpClient::connect(browser.ws_url(), Deadline::in(cdp::kDefaultConnectDeadline), kNoStop);
    // Opened by the browser itself, as the shell opens its window: the launch
    // address admits only such top-level navigations.
    const auto created = client_.call("Target.createTarget", {{"url", launch_url}}, kNoStop);
    const auto attached = client_.call("Target.attachToTarget", {{"targetId", created.at("targetId")}, {"flatten", true}}, kNoStop);
    session_ = attached.at("sessionId").get<std::string>();
    // The launch sets the session cookie and redirects to the page with the
    // key in the fragment. The page's script takes the key out of the address
    // as soon as it runs and keeps it in the tab's session storage, so a look
    // that comes late (a loaded machine) never sees the fragment: wait for
    // the stored key instead. The page then opens itself again as a
    // same-origin navigation, reading the key back as after a reload.
    if (!wait_for(kSessionKeyStored)) throw std::runtime_error("the launch address did not reach the page");
    eval("location.assign('/?voice')");
  }

  json session_call(std::string_view method, json params) {
    return client_.call_with_timeout(method, std::move(params), session_, 20s, kNoStop);
  }

  json eval(const std::string& expression, std::chrono::milliseconds timeout = 20s) {
    const auto reply = client_.call_with_timeout(
        "Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, session_,
        timeout, kNoStop);
    if (reply.contains("exceptionDetails")) throw std::runtime_error("page script failed: " + reply.dump());
    return reply.at("result").value("value", json());
  }

  // Evaluates `expression` until it is true. An evaluation sent while the
  // page navigates can go unanswered, so each one gets a short time of its
  // own rather than the whole wait.
  bool wait_for(const std::string& expression, std::chrono::milliseconds timeout = 30s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      try {
        if (eval(expression, 3s) == true) return true;
      } catch (const std::exception&) {
        // the page may be navigating
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string text(const std::string& expression) {
    const json value = eval(expression);
    return value.is_string() ? value.get<std::string>() : value.dump();
  }

  void click_voice() { eval("document.getElementById('composer-voice').click()"); }

 private:
  cdp::RawCdpClient client_;
  std::string session_;
};

constexpr const char* kVoiceReady =
    "(() => { const b = document.getElementById('composer-voice'); return !!b && !b.disabled; })()";
constexpr const char* kVoiceRecording =
    "document.getElementById('composer-voice')?.classList.contains('is-recording') === true";
constexpr const char* kComposerText = "document.getElementById('composer-input').value";

struct SignedInApp {
  norva::testing::FakeCloudServer cloud;
  norva::testing::TempDir home;
  norva::testing::TempDir tmp;
  std::unique_ptr<norva::testing::NorvaApp> app;

  SignedInApp() {
    std::filesystem::create_directories(home.path() / ".norva");
    std::ofstream(home.path() / ".norva" / "auth.json")
        << json{{"norva_pro",
                 {{"device_id", "device-1"}, {"device_token", "tok-1"}, {"user_id", "user-1"}, {"status", "active"}}}}
               .dump();
    app = std::make_unique<norva::testing::NorvaApp>(norva::testing::NorvaApp::Options{
        .env = {{"NORVA_CLOUD_BASE_URL", cloud.base_url()}, {"TMPDIR", tmp.path().string()}},
        .home = home.path(),
        .launch = false});
  }
};

TEST(VoiceComposerBrowserTest, DictationJoinsTheComposerTextAndTheTimeLimitDelivers) {
  NORVA_REQUIRE_CHROMIUM();
  norva::testing::TempDir fixtures;
  const auto sentence = spoken_sentence(fixtures.path());
  norva::testing::ChromiumBrowser browser(norva::testing::ChromiumOptions{
      .extra_args = {"--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
                     "--use-file-for-fake-audio-capture=" + sentence.string()}});
  SignedInApp signed_in;
  VoiceComposerPage page(browser, signed_in.app->launch_url());
  ASSERT_TRUE(page.wait_for(kVoiceReady)) << page.text("document.getElementById('composer-voice')?.outerHTML") << signed_in.app->stderr_text();

  page.eval(
      "(() => { const t = document.getElementById('composer-input'); t.value = '  draft text  \\n';"
      " t.dispatchEvent(new Event('input', { bubbles: true })); })()");
  page.click_voice();
  ASSERT_TRUE(page.wait_for(kVoiceRecording));
  std::this_thread::sleep_for(1500ms);
  page.click_voice();
  ASSERT_TRUE(page.wait_for(std::string(kComposerText) + " === '  draft text\\nhello world'"))
      << page.text(kComposerText);
  EXPECT_EQ(page.text("document.activeElement && document.activeElement.id"), "composer-input");
  EXPECT_EQ(page.eval("document.getElementById('composer-input').selectionStart"),
            page.eval("document.getElementById('composer-input').value.length"));

  // What reached the service is a recording the back end's own check accepts,
  // and it holds sound, not silence.
  const std::string wav = signed_in.cloud.last_upload();
  const RecordedWavCheck check = check_recorded_wav(wav);
  EXPECT_TRUE(check.ok()) << check.error;
  EXPECT_GE(check.duration_s, 1u);
  bool sound = false;
  for (std::size_t at = 44; at + 1 < wav.size() && !sound; at += 2) {
    const auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(wav[at]) |
                                                  static_cast<unsigned char>(wav[at + 1]) << 8);
    sound = sample > 1000 || sample < -1000;
  }
  EXPECT_TRUE(sound);

  // Left running, the recording stops at the (shortened) limit and the text
  // still lands in the composer it was started from.
  signed_in.cloud.push_reply("GET", "/v1/asr/tasks/task-1",
                             {200, R"({"status":"succeeded","transcript":" at the limit ","provider_latency_ms":1})"});
  page.eval("window.norvaVoiceRecordingLimitMs = 1200");
  page.click_voice();
  ASSERT_TRUE(page.wait_for(kVoiceRecording));
  ASSERT_TRUE(page.wait_for(std::string(kComposerText) + " === '  draft text\\nhello world\\nat the limit'"))
      << page.text(kComposerText);
  EXPECT_EQ(page.text("document.activeElement && document.activeElement.id"), "composer-input");
  EXPECT_EQ(signed_in.cloud.requests_to("/v1/asr/upload-url").size(), 2u);

  // Leaving the composer while the permission is pending: the late grant's
  // stream is stopped at once, nothing is recorded and no error is shown.
  page.eval(
      "(() => { const real = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);"
      " navigator.mediaDevices.getUserMedia = (c) => new Promise((done) => {"
      "   window.releaseVoiceGrant = () => real(c).then((s) => { window.lateVoiceStream = s; done(s); }); }); })()");
  page.click_voice();
  ASSERT_TRUE(page.wait_for("typeof window.releaseVoiceGrant === 'function'"));
  page.eval("document.getElementById('sidebar-new').click()");
  page.eval("window.releaseVoiceGrant()");
  ASSERT_TRUE(page.wait_for("!!window.lateVoiceStream"));
  EXPECT_TRUE(page.wait_for("window.lateVoiceStream.getTracks().every((t) => t.readyState === 'ended')"));
  EXPECT_EQ(page.eval("document.querySelector('.composer__error') === null"), true);
  EXPECT_TRUE(page.wait_for(kVoiceReady));
  EXPECT_EQ(page.eval(std::string(kVoiceRecording)), false);
  EXPECT_EQ(signed_in.cloud.requests_to("/v1/asr/upload-url").size(), 2u);
}

TEST(VoiceComposerBrowserTest, ARefusedMicrophoneShowsThePermissionText) {
  NORVA_REQUIRE_CHROMIUM();
  norva::testing::ChromiumBrowser browser(norva::testing::ChromiumOptions{
      .extra_args = {"--use-fake-device-for-media-stream", "--deny-permission-prompts"}});
  SignedInApp signed_in;
  VoiceComposerPage page(browser, signed_in.app->launch_url());
  ASSERT_TRUE(page.wait_for(kVoiceReady)) << page.text("document.getElementById('composer-voice')?.outerHTML") << signed_in.app->stderr_text();
  page.click_voice();
  EXPECT_TRUE(page.wait_for(
      "document.querySelector('.composer__error')?.textContent === '麦克风权限被拒绝，请在系统设置中允许后重试。'"))
      << page.text("document.body.innerText");
  EXPECT_TRUE(page.wait_for(kVoiceReady));
  EXPECT_TRUE(signed_in.cloud.requests_to("/v1/asr/").empty());
}

}  // namespace
}  // namespace norva::voice_input
