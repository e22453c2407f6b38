// A stand-in libsherpa-onnx-c-api.so of another version: it exports every
// function norva-asr links, but only the version is ever asked for, since the
// program must refuse a runtime it was not built for before calling anything
// else.

#include <cstdlib>

#include "sherpa_onnx_abi.h"

namespace {
[[noreturn]] void not_expected() { std::abort(); }
}  // namespace

extern "C" {
const char* SherpaOnnxGetVersionStr() { return "0.0.0-test"; }

const SherpaOnnxVoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(const SherpaOnnxVadModelConfig*, float) {
  not_expected();
}
void SherpaOnnxDestroyVoiceActivityDetector(const SherpaOnnxVoiceActivityDetector*) { not_expected(); }
void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const SherpaOnnxVoiceActivityDetector*, const float*, int32_t) {
  not_expected();
}
int32_t SherpaOnnxVoiceActivityDetectorEmpty(const SherpaOnnxVoiceActivityDetector*) { not_expected(); }
const SherpaOnnxSpeechSegment* SherpaOnnxVoiceActivityDetectorFront(const SherpaOnnxVoiceActivityDetector*) {
  not_expected();
}
void SherpaOnnxVoiceActivityDetectorPop(const SherpaOnnxVoiceActivityDetector*) { not_expected(); }
void SherpaOnnxDestroySpeechSegment(const SherpaOnnxSpeechSegment*) { not_expected(); }
void SherpaOnnxVoiceActivityDetectorReset(const SherpaOnnxVoiceActivityDetector*) { not_expected(); }
void SherpaOnnxVoiceActivityDetectorFlush(const SherpaOnnxVoiceActivityDetector*) { not_expected(); }

const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const SherpaOnnxOfflineRecognizerConfig*) {
  not_expected();
}
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer*) { not_expected(); }
const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(const SherpaOnnxOfflineRecognizer*) { not_expected(); }
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream*) { not_expected(); }
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream*, int32_t, const float*, int32_t) {
  not_expected();
}
void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer*, const SherpaOnnxOfflineStream*) {
  not_expected();
}
const SherpaOnnxOfflineRecognizerResult* SherpaOnnxGetOfflineStreamResult(const SherpaOnnxOfflineStream*) {
  not_expected();
}
void SherpaOnnxDestroyOfflineRecognizerResult(const SherpaOnnxOfflineRecognizerResult*) { not_expected(); }
}
