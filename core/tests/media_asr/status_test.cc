#include "media/asr/status.h"

#include <gtest/gtest.h>

#include "core/tests/media_asr/asr_test_support.h"
#include "media/asr/worker.h"
#include "testing/test_env.h"

namespace norva::media::asr {
namespace {

using ::norva::testing::ScopedEnv;
using ::norva::testing::TempDir;

TEST(AsrStatusTest, ReportsTheFiveStatesInPriorityOrder) {
  testing::FakeAsrHub hub;
  const auto model = test::small_model(hub);
  const TempDir tmp;
  const auto dir = tmp.path() / "whisper";
  const ScopedEnv env("NORVA_ASR_MODEL_DIR", dir.string());
  detail::set_asr_helper_search_for_testing(AsrHelperSearch{});
  const std::string total = std::to_string(model.plan.total_bytes());
  const auto expect = [&](bool intact, bool helper, LocalAsrProgress progress, const std::string& json) {
    std::filesystem::remove_all(dir);
    if (intact) test::write_model(dir, model);
    const auto helper_env = helper ? std::make_unique<ScopedEnv>("NORVA_ASR_HELPER", testing::fake_norva_asr_path())
                                   : std::make_unique<ScopedEnv>("NORVA_ASR_HELPER");
    set_local_asr_progress(progress.downloading, progress.downloaded_bytes, progress.last_error);
    EXPECT_EQ(local_asr_status(model.plan).to_json().dump(), json);
  };
  const std::string head = R"({"ready":false,"state":")";
  const std::string names = R"(","model_name":"Whisper small","model_dir":")" + dir.string() + R"(","downloaded_bytes":)";
  expect(true, false, {false, 0, std::nullopt},
         head + "helper_missing" + names + total + R"(,"total_bytes":)" + total +
             R"(,"error":"the bundled local ASR helper is unavailable"})");
  expect(true, true, {true, 7, "old failure"},
         R"({"ready":true,"state":"ready)" + names + total + R"(,"total_bytes":)" + total + R"(,"error":null})");
  expect(false, true, {true, 1000, std::nullopt},
         head + "downloading" + names + "1000" + R"(,"total_bytes":)" + total + R"(,"error":null})");
  expect(false, true, {false, 0, std::nullopt},
         head + "model_missing" + names + "0" + R"(,"total_bytes":)" + total + R"(,"error":null})");
  expect(false, true, {false, 300, "it broke"},
         head + "error" + names + "300" + R"(,"total_bytes":)" + total + R"(,"error":"it broke"})");
}

}  // namespace
}  // namespace norva::media::asr
