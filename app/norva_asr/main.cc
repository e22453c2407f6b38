// norva-asr: the on-device speech recognition program the application starts
// once and keeps (see media/asr/worker.h for the other side).
//
//   norva-asr --serve --model-dir DIR
//     One JSON request per line on standard input, one answer per line on
//     standard output, until standard input ends.
//   norva-asr --segments --model-dir DIR [--max-seconds N] FILE
//     Prints the speech segments the voice activity model finds in FILE.
//
// Exit codes: 0 done, 1 failure, 2 bad command line, 3 the speech runtime
// beside the program is not the version it was built for.

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "audio_decoder.h"
#include "request.h"
#include "sherpa_onnx_abi.h"
#include "speech_engine.h"
#include "platform/process_hardening.h"
#include "util/error.h"
#include "util/json.h"

namespace norva::asr_program {
namespace {

constexpr std::string_view kRuntimeVersion = "1.13.4";

// The protocol's own copy of standard output. File descriptor 1 itself is
// pointed at standard error, so nothing a library prints can ever land
// between two answers.
int protocol_out = -1;

void claim_standard_output() {
  protocol_out = ::dup(STDOUT_FILENO);
  if (protocol_out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("norva-asr: cannot set up standard output");
    std::_Exit(1);
  }
}

// Writes one whole line and returns only when it is written.
bool write_line(std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(protocol_out, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

int usage(const std::string& problem) {
  std::cerr << "norva-asr: " << problem << "\n"
            << "usage: norva-asr --serve --model-dir DIR\n"
            << "       norva-asr --segments --model-dir DIR [--max-seconds N] FILE\n";
  return 2;
}

int serve(const std::filesystem::path& model_dir) {
  SpeechEngine engine(model_dir);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    if (!write_line(answer_request(line, [&](const Request& request) {
          return engine.transcribe(request.path, request.max_seconds);
        }))) {
      return 1;  // the application is gone
    }
  }
  return 0;
}

int print_segments(const std::filesystem::path& model_dir, const std::string& file, std::uint64_t max_seconds) {
  try {
    VoiceDetector detector(ModelFiles::in(model_dir).vad);
    const SegmentReport report = find_speech_segments(detector, file, max_seconds);
    json::OrderedJson segments = json::OrderedJson::array();
    for (const auto& segment : report.segments) {
      json::OrderedJson item;
      item["start_sample"] = segment.start;
      item["samples"] = segment.samples.size();
      item["start"] = static_cast<double>(segment.start) / kSampleRate;
      item["duration"] = static_cast<double>(segment.samples.size()) / kSampleRate;
      segments.push_back(std::move(item));
    }
    json::OrderedJson out;
    out["sample_rate"] = kSampleRate;
    out["samples"] = report.decoded_samples;
    out["segments"] = std::move(segments);
    return write_line(json::dump_lossy(out)) ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "norva-asr: " << e.what() << "\n";
    return 1;
  }
}

int run(const std::vector<std::string_view>& args) {
  enum class Mode { kNone, kServe, kSegments } mode = Mode::kNone;
  std::optional<std::string> model_dir;
  std::optional<std::uint64_t> max_seconds;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto arg = args[i];
    const auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (arg == "--serve") {
      mode = Mode::kServe;
    } else if (arg == "--segments") {
      mode = Mode::kSegments;
    } else if (arg == "--model-dir") {
      const auto dir = value();
      if (!dir) return usage("--model-dir needs a folder");
      model_dir = std::string(*dir);
    } else if (arg == "--max-seconds") {
      const auto text = value();
      std::uint64_t seconds = 0;
      if (!text || std::from_chars(text->data(), text->data() + text->size(), seconds).ptr != text->data() + text->size() ||
          text->empty()) {
        return usage("--max-seconds needs a whole number");
      }
      max_seconds = seconds;
    } else if (arg.starts_with("--")) {
      return usage("unknown option " + std::string(arg));
    } else {
      files.emplace_back(arg);
    }
  }
  if (!model_dir) return usage("--model-dir is required");
  switch (mode) {
    case Mode::kServe:
      if (!files.empty() || max_seconds) return usage("--serve takes no file");
      return serve(*model_dir);
    case Mode::kSegments:
      if (files.size() != 1) return usage("--segments takes one file");
      return print_segments(*model_dir, files.front(), max_seconds.value_or(UINT64_MAX));
    case Mode::kNone:
      break;
  }
  return usage("give --serve or --segments");
}

}  // namespace
}  // namespace norva::asr_program

int main(int argc, char** argv) {
  using namespace norva::asr_program;
  // norva starts this program with the variable set already; run by hand it
  // still creates the speech runtime's environment with telemetry off.
  norva::platform::disable_runtime_telemetry();
  claim_standard_output();
  av_log_set_level(AV_LOG_ERROR);
  const char* version = SherpaOnnxGetVersionStr();
  if (version == nullptr || std::string_view(version) != kRuntimeVersion) {
    std::cerr << "norva-asr: the speech runtime beside this program is version " << (version ? version : "(unknown)")
              << ", but it was built for " << kRuntimeVersion << "\n";
    return 3;
  }
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const int code = run(args);
  std::fflush(nullptr);
  // The speech runtime's threads and global state are not torn down: ending
  // here is what the application's kill would do anyway.
  std::_Exit(code);
}
