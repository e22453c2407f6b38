#include "testing/fake_lark_cli.h"

#include <fstream>
#include <sstream>

namespace norva::testing {

std::filesystem::path fake_lark_cli_dir() { return std::filesystem::path(NORVA_FAKE_LARK_CLI).parent_path(); }

FakeLarkCliHome::FakeLarkCliHome(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
}

namespace {

void write_atomically(const std::filesystem::path& path, const std::string& text) {
  const auto temp = path.string() + ".part";
  std::ofstream(temp) << text;
  std::filesystem::rename(temp, path);
}

}  // namespace

void FakeLarkCliHome::write_store(const nlohmann::json& store) const {
  write_atomically(dir_ / "store.json", store.dump(2));
}

nlohmann::json FakeLarkCliHome::store() const {
  std::ifstream in(dir_ / "store.json");
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

void FakeLarkCliHome::write_script(const nlohmann::json& rules) const {
  write_atomically(dir_ / "script.json", rules.dump(2));
}

std::vector<nlohmann::json> FakeLarkCliHome::log() const {
  std::vector<nlohmann::json> entries;
  std::ifstream in(dir_ / "log.jsonl");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
  }
  return entries;
}

std::vector<std::vector<std::string>> FakeLarkCliHome::runs() const {
  std::vector<std::vector<std::string>> out;
  for (const auto& entry : log()) out.push_back(entry["argv"].get<std::vector<std::string>>());
  return out;
}

void FakeLarkCliHome::answer_login(const std::string& profile, bool approve) const {
  write_atomically(dir_ / ("login-" + profile), approve ? "approve\n" : "deny\n");
}

}  // namespace norva::testing
