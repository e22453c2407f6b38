// A stand-in for the norva-asr recognition program: serves the same line
// protocol ("--serve --model-dir DIR") with answers scripted per request.
//
// FAKE_NORVA_ASR_SCRIPT names a JSON file holding an array (a missing file
// scripts nothing); entry n scripts
// request n (from 0). Keys of an entry, all optional:
//   "delay_ms"    wait this long before answering
//   "log"         a line written to standard output before the answer
//   "exit"        true: exit right after reading the request
//   "raw"         written verbatim instead of an answer (no line feed added)
//   "id_offset"   added to the request's id in the answer
//   "ok", "transcript", "error"   the answer's fields (default: ok with
//                                 "transcript of <path>")
// FAKE_NORVA_ASR_LOG names a file that gets one line per start
// ("start <pid> <model dir>") and per request (the request line).
// FAKE_NORVA_ASR_SAVE_DIR names a folder that gets, per request n, a copy of
// the requested file as <n>.audio and its permission bits (octal) as <n>.mode.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

void log_line(const std::string& text) {
  if (const char* path = std::getenv("FAKE_NORVA_ASR_LOG"); path != nullptr) {
    std::ofstream(path, std::ios::app) << text << "\n";
  }
}

void save_request_file(std::size_t n, const std::string& path) {
  const char* dir = std::getenv("FAKE_NORVA_ASR_SAVE_DIR");
  if (dir == nullptr) return;
  const std::string stem = std::string(dir) + "/" + std::to_string(n);
  std::ifstream in(path, std::ios::binary);
  std::ofstream(stem + ".audio", std::ios::binary) << in.rdbuf();
  struct stat info {};
  const unsigned mode = ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
  char text[8];
  std::snprintf(text, sizeof text, "%o", mode);
  std::ofstream(stem + ".mode") << text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "--serve" || std::string(argv[2]) != "--model-dir") {
    std::cerr << "usage: fake_norva_asr --serve --model-dir DIR\n";
    return 2;
  }
  log_line("start " + std::to_string(::getpid()) + " " + argv[3]);
  nlohmann::json script = nlohmann::json::array();
  if (const char* path = std::getenv("FAKE_NORVA_ASR_SCRIPT"); path != nullptr) {
    if (std::ifstream in(path); in) script = nlohmann::json::parse(in);
  }
  std::string line;
  for (std::size_t n = 0; std::getline(std::cin, line); ++n) {
    log_line(line);
    const auto request = nlohmann::json::parse(line);
    if (request.contains("path") && request["path"].is_string()) save_request_file(n, request["path"].get<std::string>());
    nlohmann::json step = n < script.size() ? script[n] : nlohmann::json::object();
    if (!step.is_object()) step = nlohmann::json::object();
    if (step.value("exit", false)) return 0;
    if (step.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(step["delay_ms"].get<int>()));
    if (step.contains("log")) std::cout << step["log"].get<std::string>() << "\n";
    if (step.contains("raw")) {
      std::cout << step["raw"].get<std::string>() << std::flush;
      continue;
    }
    nlohmann::json answer;
    answer["protocol"] = 1;
    answer["id"] = request["id"].get<std::int64_t>() + step.value("id_offset", 0);
    answer["ok"] = step.value("ok", true);
    if (step.contains("transcript")) {
      answer["transcript"] = step["transcript"];
    } else if (answer["ok"].get<bool>()) {
      answer["transcript"] = "transcript of " + request["path"].get<std::string>();
    }
    if (step.contains("error")) answer["error"] = step["error"];
    std::cout << answer.dump() << "\n" << std::flush;
  }
  return 0;
}
