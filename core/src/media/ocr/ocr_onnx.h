#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norva::runtime {

// A dense float tensor: its dimensions and its values in row-major order.
struct FloatTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

class OnnxSession;

// The OCR engine's ONNX Runtime (1.30) under its own soname. The speech
// program's runtime beside it is "libonnxruntime.so" (1.27, the one its
// sherpa-onnx build needs): two libraries, each loaded by its own name.
inline constexpr const char* kOnnxRuntimeLibraryName = "libonnxruntime.so.1";

// Where ONNX Runtime is looked for, in order: beside the running program (an
// installed or moved copy carries it there, as norva-asr finds its runtime;
// the build copies it beside the programs it builds), then the copy of the
// build tree the program came from (a development build run from elsewhere).
struct OnnxRuntimeSearch {
  std::optional<std::filesystem::path> executable;
  std::vector<std::filesystem::path> development;
};

// This process: /proc/self/exe and the build's own copy.
OnnxRuntimeSearch default_onnxruntime_search();

// The first candidate that is an existing regular file, or nothing.
std::optional<std::filesystem::path> find_onnxruntime_library(const OnnxRuntimeSearch& search);

// ONNX Runtime, loaded from its shared library at run time and reached through
// the versioned table of its C API. Only the few entries the OCR models need
// are used. One instance holds the library, its environment and a CPU memory
// description; sessions keep it alive.
class OnnxRuntime : public std::enable_shared_from_this<OnnxRuntime> {
 public:
  // The library found by default_onnxruntime_search(), or nothing when ONNX
  // Runtime is not installed where this program looks for it.
  static std::optional<std::string> default_library_path();

  // Loads the library and creates the environment. Throws Error naming the
  // library or the API call that failed.
  static std::shared_ptr<OnnxRuntime> load(const std::string& library_path);
  ~OnnxRuntime();
  OnnxRuntime(const OnnxRuntime&) = delete;
  OnnxRuntime& operator=(const OnnxRuntime&) = delete;

  // The runtime's own version text, e.g. "1.27.0".
  std::string version() const;

  // Opens a model file in a session that runs on the calling thread only:
  // one intra-op and one inter-op thread, sequential execution, memory
  // pattern optimisation off, the default CPU provider. Throws Error.
  std::unique_ptr<OnnxSession> open(const std::string& model_path);

  struct Api;

 private:
  OnnxRuntime() = default;
  friend class OnnxSession;
  void check(void* status, const char* what) const;

  void* library_ = nullptr;
  const Api* api_ = nullptr;
  const char* (*version_text_)() = nullptr;
  void* env_ = nullptr;
  void* cpu_memory_ = nullptr;
};

// One loaded model with one float input and one float output.
class OnnxSession {
 public:
  ~OnnxSession();
  OnnxSession(const OnnxSession&) = delete;
  OnnxSession& operator=(const OnnxSession&) = delete;

  // Runs the model on `input` (its first input) and returns its first output.
  // Throws Error with the runtime's message.
  FloatTensor run(FloatTensor input) const;

 private:
  friend class OnnxRuntime;
  OnnxSession(std::shared_ptr<OnnxRuntime> runtime, void* session, std::string model_path);

  std::shared_ptr<OnnxRuntime> runtime_;
  void* session_ = nullptr;
  std::string model_path_;
  std::string input_name_;
  std::string output_name_;
};

namespace ocr_detail {
// Sees every model input just before it runs, with the model's file. The OCR
// benchmark records the inputs to time the bare models under another runtime
// build; an empty observer stops it. Process-wide.
using ModelInputObserver = std::function<void(const std::string& model_path, const FloatTensor& input)>;
void observe_model_inputs(ModelInputObserver observer);
}  // namespace ocr_detail

}  // namespace norva::runtime
