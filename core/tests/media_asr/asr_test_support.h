#pragma once

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "media/asr/model_files.h"
#include "testing/fake_asr_hub.h"
#include "util/crypto.h"

namespace norva::media::asr::test {

// A model plan of four small files served by a fake hub, under the real file
// names, so tests run the real installer on bytes they can corrupt.
struct SmallModel {
  AsrModelPlan plan;
  std::array<std::string, 4> bodies;
};

inline SmallModel small_model(const testing::FakeAsrHub& hub, const std::string& prefix = "/m/") {
  SmallModel model;
  model.plan.dir_name = kLocalAsrModelDirName;
  const std::array<std::size_t, 4> sizes{40000, 70001, 3000, 5000};
  std::uint64_t base = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    std::string body;
    for (std::size_t n = 0; body.size() < sizes[i]; ++n) body += std::to_string(i * 7919 + n) + ",";
    body.resize(sizes[i]);
    auto& file = model.plan.files[i];
    file.name = builtin_asr_model_plan().files[i].name;
    file.url = hub.url(prefix + file.name);
    file.size = body.size();
    file.sha256 = crypto::sha256_hex(body);
    file.progress_base = base;
    base += file.size;
    model.bodies[i] = std::move(body);
  }
  return model;
}

inline void serve_model(testing::FakeAsrHub& hub, const SmallModel& model, const std::string& prefix = "/m/") {
  for (std::size_t i = 0; i < 4; ++i) hub.put(prefix + model.plan.files[i].name, {model.bodies[i]});
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline void write_model(const std::filesystem::path& dir, const SmallModel& model) {
  for (std::size_t i = 0; i < 4; ++i) write_bytes(dir / model.plan.files[i].name, model.bodies[i]);
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace norva::media::asr::test
