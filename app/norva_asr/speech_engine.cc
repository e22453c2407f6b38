#include "speech_engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "audio_decoder.h"
#include "sherpa_onnx_abi.h"
#include "util/error.h"

namespace norva::asr_program {
namespace {

constexpr const char* kNoSpeech = "no speech detected in the audio";
// Whisper reads at most 30 s at once; longer speech is split before that.
constexpr float kMaxSegmentSeconds = 20.0f;
// The detector's own buffer; segments are taken out as soon as they close.
constexpr float kDetectorBufferSeconds = 60.0f;
// Audio goes to the library in chunks that fit its 32-bit counts.
constexpr std::size_t kFeedChunk = 16000;

// Calls into the speech runtime. Its C functions can let a C++ exception
// through (ONNX Runtime refusing a model, a corrupt file); it becomes an
// Error with the runtime's own text, so one bad request never ends serving.
template <typename Call>
auto guarded(Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  } catch (...) {
    throw Error("the speech runtime failed with an unknown exception");
  }
}

void require_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw Error("local Whisper small model file is missing: " + path.string());
  }
}

int32_t runtime_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int32_t>(std::clamp(cores, 1u, 4u));
}

// The library's configuration structures are zero-initialised, as it
// expects: every field we leave alone keeps the library's default.
template <typename Config>
Config zeroed() {
  static_assert(std::is_trivial_v<Config>);
  Config config;
  std::memset(&config, 0, sizeof config);
  return config;
}

std::string trim(std::string_view text) {
  const auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

ModelFiles ModelFiles::in(const std::filesystem::path& dir) {
  return {dir / "small-encoder.int8.onnx", dir / "small-decoder.int8.onnx", dir / "small-tokens.txt",
          dir / "silero_vad.onnx"};
}

std::size_t max_samples_for(std::uint64_t max_seconds) {
  constexpr auto limit = std::numeric_limits<std::size_t>::max() / kSampleRate;
  return max_seconds >= limit ? std::numeric_limits<std::size_t>::max()
                              : static_cast<std::size_t>(max_seconds) * kSampleRate;
}

VoiceDetector::VoiceDetector(const std::filesystem::path& model) {
  require_file(model);
  const std::string model_text = model.string();
  auto config = zeroed<SherpaOnnxVadModelConfig>();
  config.silero_vad.model = model_text.c_str();
  config.silero_vad.threshold = 0.5f;
  // Pauses between words stay inside one segment; a sentence break ends it.
  config.silero_vad.min_silence_duration = 0.5f;
  config.silero_vad.min_speech_duration = 0.25f;
  config.silero_vad.window_size = 512;
  config.silero_vad.max_speech_duration = kMaxSegmentSeconds;
  config.sample_rate = kSampleRate;
  config.num_threads = 1;
  config.provider = "cpu";
  detector_ = guarded([&] { return SherpaOnnxCreateVoiceActivityDetector(&config, kDetectorBufferSeconds); });
  if (detector_ == nullptr) {
    throw Error("the speech runtime could not load the voice activity model " + model_text);
  }
}

VoiceDetector::~VoiceDetector() {
  if (detector_ != nullptr) SherpaOnnxDestroyVoiceActivityDetector(detector_);
}

void VoiceDetector::reset() {
  guarded([&] { SherpaOnnxVoiceActivityDetectorReset(detector_); });
}

void VoiceDetector::accept(const float* samples, std::size_t count, const SegmentSink& sink) {
  while (count > 0) {
    const std::size_t chunk = std::min(count, kFeedChunk);
    guarded([&] { SherpaOnnxVoiceActivityDetectorAcceptWaveform(detector_, samples, static_cast<int32_t>(chunk)); });
    drain(sink);
    samples += chunk;
    count -= chunk;
  }
}

void VoiceDetector::finish(const SegmentSink& sink) {
  guarded([&] { SherpaOnnxVoiceActivityDetectorFlush(detector_); });
  drain(sink);
}

void VoiceDetector::drain(const SegmentSink& sink) {
  while (guarded([&] { return SherpaOnnxVoiceActivityDetectorEmpty(detector_); }) == 0) {
    const SherpaOnnxSpeechSegment* front = guarded([&] { return SherpaOnnxVoiceActivityDetectorFront(detector_); });
    SpeechSegment segment;
    if (front != nullptr) {
      segment.start = static_cast<std::size_t>(std::max<int32_t>(front->start, 0));
      if (front->samples != nullptr && front->n > 0) segment.samples.assign(front->samples, front->samples + front->n);
      SherpaOnnxDestroySpeechSegment(front);
    }
    guarded([&] { SherpaOnnxVoiceActivityDetectorPop(detector_); });
    if (!segment.samples.empty()) sink(std::move(segment));
  }
}

WhisperRecognizer::WhisperRecognizer(const ModelFiles& files) {
  require_file(files.encoder);
  require_file(files.decoder);
  require_file(files.tokens);
  const std::string encoder = files.encoder.string();
  const std::string decoder = files.decoder.string();
  const std::string tokens = files.tokens.string();
  auto config = zeroed<SherpaOnnxOfflineRecognizerConfig>();
  config.feat_config.sample_rate = kSampleRate;
  config.feat_config.feature_dim = 80;
  config.model_config.whisper.encoder = encoder.c_str();
  config.model_config.whisper.decoder = decoder.c_str();
  config.model_config.whisper.language = "";  // detected per segment
  config.model_config.whisper.task = "transcribe";
  config.model_config.whisper.tail_paddings = -1;  // the library's default
  config.model_config.tokens = tokens.c_str();
  config.model_config.num_threads = runtime_threads();
  config.model_config.provider = "cpu";
  config.decoding_method = "greedy_search";
  recognizer_ = guarded([&] { return SherpaOnnxCreateOfflineRecognizer(&config); });
  if (recognizer_ == nullptr) {
    throw Error("the speech runtime could not load the Whisper model from " + files.encoder.parent_path().string());
  }
}

WhisperRecognizer::~WhisperRecognizer() {
  if (recognizer_ != nullptr) SherpaOnnxDestroyOfflineRecognizer(recognizer_);
}

std::string WhisperRecognizer::recognize(const std::vector<float>& samples) {
  const SherpaOnnxOfflineStream* stream = guarded([&] { return SherpaOnnxCreateOfflineStream(recognizer_); });
  if (stream == nullptr) throw Error("the speech runtime could not create a recognition stream");
  struct StreamCloser {
    const SherpaOnnxOfflineStream* stream;
    ~StreamCloser() { SherpaOnnxDestroyOfflineStream(stream); }
  } closer{stream};
  guarded([&] {
    SherpaOnnxAcceptWaveformOffline(stream, kSampleRate, samples.data(), static_cast<int32_t>(samples.size()));
    SherpaOnnxDecodeOfflineStream(recognizer_, stream);
  });
  const SherpaOnnxOfflineRecognizerResult* result = guarded([&] { return SherpaOnnxGetOfflineStreamResult(stream); });
  if (result == nullptr) throw Error("the speech runtime returned no recognition result");
  std::string text = result->text != nullptr ? trim(result->text) : std::string();
  SherpaOnnxDestroyOfflineRecognizerResult(result);
  return text;
}

SegmentReport find_speech_segments(VoiceDetector& detector, const std::string& path, std::uint64_t max_seconds) {
  SegmentReport report;
  const auto keep = [&](SpeechSegment segment) { report.segments.push_back(std::move(segment)); };
  detector.reset();
  report.decoded_samples = decode_audio(path, max_samples_for(max_seconds),
                                        [&](const float* samples, std::size_t count) {
                                          detector.accept(samples, count, keep);
                                        });
  detector.finish(keep);
  return report;
}

SpeechEngine::~SpeechEngine() = default;

void SpeechEngine::load() {
  const auto files = ModelFiles::in(model_dir_);
  if (!detector_) detector_ = std::make_unique<VoiceDetector>(files.vad);
  if (!whisper_) whisper_ = std::make_unique<WhisperRecognizer>(files);
}

std::string SpeechEngine::transcribe(const std::string& path, std::uint64_t max_seconds) {
  load();
  std::string transcript;
  const auto recognize = [&](SpeechSegment segment) {
    std::string text = whisper_->recognize(segment.samples);
    if (text.empty()) return;
    if (!transcript.empty()) transcript += ' ';
    transcript += text;
  };
  detector_->reset();
  decode_audio(path, max_samples_for(max_seconds),
               [&](const float* samples, std::size_t count) { detector_->accept(samples, count, recognize); });
  detector_->finish(recognize);
  if (transcript.empty()) throw Error(kNoSpeech);
  return transcript;
}

}  // namespace norva::asr_program
