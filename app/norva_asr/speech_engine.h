#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct SherpaOnnxVoiceActivityDetector;
struct SherpaOnnxOfflineRecognizer;

namespace norva::asr_program {

// The four files of the model folder, under their fixed names.
struct ModelFiles {
  std::filesystem::path encoder;
  std::filesystem::path decoder;
  std::filesystem::path tokens;
  std::filesystem::path vad;
  static ModelFiles in(const std::filesystem::path& dir);
};

struct SpeechSegment {
  std::size_t start = 0;  // first sample, counted from the start of the audio
  std::vector<float> samples;
};

// Silero voice-activity detection over 16 kHz mono audio.
class VoiceDetector {
 public:
  // Throws Error when the model can't be loaded.
  explicit VoiceDetector(const std::filesystem::path& model);
  ~VoiceDetector();
  VoiceDetector(const VoiceDetector&) = delete;
  VoiceDetector& operator=(const VoiceDetector&) = delete;

  using SegmentSink = std::function<void(SpeechSegment)>;
  // Forgets everything heard so far: each file starts from silence.
  void reset();
  // Feeds audio; every segment that is complete is handed to `sink`.
  void accept(const float* samples, std::size_t count, const SegmentSink& sink);
  // Ends the audio: the speech still open becomes a last segment.
  void finish(const SegmentSink& sink);

 private:
  void drain(const SegmentSink& sink);
  const SherpaOnnxVoiceActivityDetector* detector_ = nullptr;
};

// Whisper small, greedy decoding of one speech segment at a time.
class WhisperRecognizer {
 public:
  // Throws Error when the model can't be loaded.
  explicit WhisperRecognizer(const ModelFiles& files);
  ~WhisperRecognizer();
  WhisperRecognizer(const WhisperRecognizer&) = delete;
  WhisperRecognizer& operator=(const WhisperRecognizer&) = delete;

  // The segment's text with surrounding white space removed.
  std::string recognize(const std::vector<float>& samples);

 private:
  const SherpaOnnxOfflineRecognizer* recognizer_ = nullptr;
};

// What `norva-asr --segments` reports.
struct SegmentReport {
  std::size_t decoded_samples = 0;
  std::vector<SpeechSegment> segments;
};

// Decodes `path` (its first `max_seconds`) and lists its speech segments.
SegmentReport find_speech_segments(VoiceDetector& detector, const std::string& path, std::uint64_t max_seconds);

// The recognition of one serving program: the models load on the first
// request; a request whose models failed to load tries again on the next.
class SpeechEngine {
 public:
  explicit SpeechEngine(std::filesystem::path model_dir) : model_dir_(std::move(model_dir)) {}
  ~SpeechEngine();

  // The transcript of the first `max_seconds` of `path`: the texts of its
  // speech segments joined by a blank. Throws Error ("no speech detected in
  // the audio" when there is none).
  std::string transcribe(const std::string& path, std::uint64_t max_seconds);

 private:
  void load();
  std::filesystem::path model_dir_;
  std::unique_ptr<VoiceDetector> detector_;
  std::unique_ptr<WhisperRecognizer> whisper_;
};

// The sample count of `max_seconds` at 16 kHz, saturating.
std::size_t max_samples_for(std::uint64_t max_seconds);

}  // namespace norva::asr_program
