#include "media/ocr/ocr_onnx.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <numeric>

#include <fmt/format.h>

#include "platform/process_hardening.h"
#include "util/error.h"

#ifndef NORVA_ONNXRUNTIME_LIBRARY
#define NORVA_ONNXRUNTIME_LIBRARY "libonnxruntime.so.1"
#endif

namespace norva::runtime {
namespace {

// The C API level this code speaks; the library answers with its table of
// entry points for that level (or nothing when it is older).
constexpr std::uint32_t kApiLevel = 24;

// Values of the runtime's enumerations that are passed.
constexpr int kLoggingLevelWarning = 2;
constexpr int kExecutionModeSequential = 0;
constexpr int kTensorElementFloat = 1;
constexpr int kArenaAllocator = 1;
constexpr int kMemTypeDefault = 0;

using Status = void*;  // null on success
using GenericFn = void (*)();

// The API table is an array of function pointers whose positions are fixed by
// the runtime's ABI; each entry below names the position and the signature.
template <std::size_t Index, typename Fn>
struct Slot {
  static Fn get(const OnnxRuntime::Api* api) {
    auto table = reinterpret_cast<const GenericFn*>(api);
    return reinterpret_cast<Fn>(table[Index]);
  }
};

using GetErrorMessage = Slot<2, const char* (*)(const void* status)>;
using CreateEnv = Slot<3, Status (*)(int level, const char* log_id, void** env)>;
using DisableTelemetryEvents = Slot<6, Status (*)(const void* env)>;
using CreateSession = Slot<7, Status (*)(const void* env, const char* path, const void* options, void** session)>;
using Run = Slot<9, Status (*)(void* session, const void* run_options, const char* const* input_names,
                               const void* const* inputs, std::size_t input_count,
                               const char* const* output_names, std::size_t output_count, void** outputs)>;
using CreateSessionOptions = Slot<10, Status (*)(void** options)>;
using SetSessionExecutionMode = Slot<13, Status (*)(void* options, int mode)>;
using DisableMemPattern = Slot<17, Status (*)(void* options)>;
using SetIntraOpNumThreads = Slot<24, Status (*)(void* options, int threads)>;
using SetInterOpNumThreads = Slot<25, Status (*)(void* options, int threads)>;
using SessionGetInputName = Slot<36, Status (*)(const void* session, std::size_t index, void* allocator, char** name)>;
using SessionGetOutputName = Slot<37, Status (*)(const void* session, std::size_t index, void* allocator, char** name)>;
using CreateTensorWithDataAsOrtValue =
    Slot<49, Status (*)(const void* memory_info, void* data, std::size_t data_bytes, const std::int64_t* shape,
                        std::size_t shape_length, int element_type, void** value)>;
using GetTensorMutableData = Slot<51, Status (*)(void* value, void** data)>;
using GetDimensionsCount = Slot<61, Status (*)(const void* info, std::size_t* count)>;
using GetDimensions = Slot<62, Status (*)(const void* info, std::int64_t* dims, std::size_t count)>;
using GetTensorTypeAndShape = Slot<65, Status (*)(const void* value, void** info)>;
using CreateCpuMemoryInfo = Slot<69, Status (*)(int allocator_type, int mem_type, void** info)>;
using AllocatorFree = Slot<76, Status (*)(void* allocator, void* pointer)>;
using GetAllocatorWithDefaultOptions = Slot<78, Status (*)(void** allocator)>;
using ReleaseEnv = Slot<92, void (*)(void*)>;
using ReleaseStatus = Slot<93, void (*)(void*)>;
using ReleaseMemoryInfo = Slot<94, void (*)(void*)>;
using ReleaseSession = Slot<95, void (*)(void*)>;
using ReleaseValue = Slot<96, void (*)(void*)>;
using ReleaseTensorTypeAndShapeInfo = Slot<99, void (*)(void*)>;
using ReleaseSessionOptions = Slot<100, void (*)(void*)>;

// The runtime's entry point: its API base, two function pointers.
struct ApiBase {
  const OnnxRuntime::Api* (*get_api)(std::uint32_t level);
  const char* (*version)();
};

// Releases a runtime object through its release entry when it goes out of scope.
template <typename Release>
struct Owned {
  const OnnxRuntime::Api* api;
  void* object = nullptr;
  ~Owned() {
    if (object != nullptr) Release::get(api)(object);
  }
};

}  // namespace

// Opaque: only ever reached through the slots above.
struct OnnxRuntime::Api {};

OnnxRuntimeSearch default_onnxruntime_search() {
  OnnxRuntimeSearch search;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) search.executable = self;
#ifdef NORVA_ONNXRUNTIME_LIBRARY
  search.development.emplace_back(NORVA_ONNXRUNTIME_LIBRARY);
#endif
  return search;
}

std::optional<std::filesystem::path> find_onnxruntime_library(const OnnxRuntimeSearch& search) {
  std::vector<std::filesystem::path> candidates;
  if (search.executable && search.executable->has_parent_path()) {
    candidates.push_back(search.executable->parent_path() / kOnnxRuntimeLibraryName);
  }
  candidates.insert(candidates.end(), search.development.begin(), search.development.end());
  for (const auto& candidate : candidates) {
    struct stat st {};
    if (!candidate.empty() && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> OnnxRuntime::default_library_path() {
  const auto found = find_onnxruntime_library(default_onnxruntime_search());
  if (!found) return std::nullopt;
  return found->string();
}

void OnnxRuntime::check(void* status, const char* what) const {
  if (status == nullptr) return;
  std::string message = GetErrorMessage::get(api_)(status);
  ReleaseStatus::get(api_)(status);
  throw Error(message).add_context(what);
}

std::shared_ptr<OnnxRuntime> OnnxRuntime::load(const std::string& library_path) {
  // The programs set this at start already; a program that did not (a test)
  // still loads the runtime with its telemetry client off.
  platform::disable_runtime_telemetry();
  void* library = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    throw Error(reason != nullptr ? reason : "unknown error")
        .add_context(fmt::format("load ONNX Runtime library {}", library_path));
  }
  void* entry = dlsym(library, "OrtGetApiBase");
  if (entry == nullptr) {
    dlclose(library);
    throw Error(fmt::format("{} has no OrtGetApiBase", library_path)).add_context("load ONNX Runtime library");
  }
  const ApiBase* (*get_api_base)() = nullptr;
  std::memcpy(&get_api_base, &entry, sizeof entry);
  const ApiBase* base = get_api_base();
  const Api* api = base != nullptr ? base->get_api(kApiLevel) : nullptr;
  if (api == nullptr) {
    std::string version = base != nullptr && base->version != nullptr ? base->version() : "unknown";
    dlclose(library);
    throw Error(fmt::format("ONNX Runtime {} does not provide C API level {}", version, kApiLevel));
  }
  // The library stays loaded for the life of the process: sessions and
  // thread-local state inside it may outlive this object.
  std::shared_ptr<OnnxRuntime> runtime(new OnnxRuntime());
  runtime->library_ = library;
  runtime->api_ = api;
  runtime->version_text_ = base->version;
  runtime->check(CreateEnv::get(api)(kLoggingLevelWarning, "norva-ocr", &runtime->env_), "create ONNX Runtime environment");
  // The runtime's own switch as well, on the environment every session uses;
  // in 1.30 it alone stops neither the collector lookups nor the device
  // store, which only the variable above prevents.
  runtime->check(DisableTelemetryEvents::get(api)(runtime->env_), "turn off ONNX Runtime telemetry");
  runtime->check(CreateCpuMemoryInfo::get(api)(kArenaAllocator, kMemTypeDefault, &runtime->cpu_memory_),
                 "create CPU memory info");
  return runtime;
}

OnnxRuntime::~OnnxRuntime() {
  if (cpu_memory_ != nullptr) ReleaseMemoryInfo::get(api_)(cpu_memory_);
  if (env_ != nullptr) ReleaseEnv::get(api_)(env_);
}

std::string OnnxRuntime::version() const { return version_text_ != nullptr ? version_text_() : ""; }

std::unique_ptr<OnnxSession> OnnxRuntime::open(const std::string& model_path) {
  Owned<ReleaseSessionOptions> options{api_};
  check(CreateSessionOptions::get(api_)(&options.object), "create session options");
  check(SetIntraOpNumThreads::get(api_)(options.object, 1), "set intra-op threads");
  check(SetInterOpNumThreads::get(api_)(options.object, 1), "set inter-op threads");
  check(SetSessionExecutionMode::get(api_)(options.object, kExecutionModeSequential), "set execution mode");
  check(DisableMemPattern::get(api_)(options.object), "disable memory pattern");
  void* session = nullptr;
  check(CreateSession::get(api_)(env_, model_path.c_str(), options.object, &session),
        fmt::format("load model {}", model_path).c_str());
  std::unique_ptr<OnnxSession> result(new OnnxSession(shared_from_this(), session, model_path));

  void* allocator = nullptr;
  check(GetAllocatorWithDefaultOptions::get(api_)(&allocator), "get default allocator");
  auto take_name = [&](auto slot, const char* what) {
    char* name = nullptr;
    check(slot(session, 0, allocator, &name), what);
    std::string text = name;
    AllocatorFree::get(api_)(allocator, name);
    return text;
  };
  result->input_name_ = take_name(SessionGetInputName::get(api_), "read model input name");
  result->output_name_ = take_name(SessionGetOutputName::get(api_), "read model output name");
  return result;
}

OnnxSession::OnnxSession(std::shared_ptr<OnnxRuntime> runtime, void* session, std::string model_path)
    : runtime_(std::move(runtime)), session_(session), model_path_(std::move(model_path)) {}

namespace {
std::mutex g_input_observer_mutex;
std::shared_ptr<const ocr_detail::ModelInputObserver> g_input_observer;  // guarded by g_input_observer_mutex

std::shared_ptr<const ocr_detail::ModelInputObserver> input_observer() {
  std::lock_guard hold(g_input_observer_mutex);
  return g_input_observer;
}
}  // namespace

void ocr_detail::observe_model_inputs(ModelInputObserver observer) {
  std::lock_guard hold(g_input_observer_mutex);
  g_input_observer = observer ? std::make_shared<const ModelInputObserver>(std::move(observer)) : nullptr;
}

OnnxSession::~OnnxSession() {
  if (session_ != nullptr) ReleaseSession::get(runtime_->api_)(session_);
}

FloatTensor OnnxSession::run(FloatTensor input) const {
  if (auto observer = input_observer()) (*observer)(model_path_, input);
  const OnnxRuntime::Api* api = runtime_->api_;
  Owned<ReleaseValue> in{api};
  runtime_->check(CreateTensorWithDataAsOrtValue::get(api)(runtime_->cpu_memory_, input.values.data(),
                                                           input.values.size() * sizeof(float), input.shape.data(),
                                                           input.shape.size(), kTensorElementFloat, &in.object),
                  "create input tensor");
  const char* input_names[] = {input_name_.c_str()};
  const char* output_names[] = {output_name_.c_str()};
  const void* inputs[] = {in.object};
  Owned<ReleaseValue> out{api};
  runtime_->check(Run::get(api)(session_, nullptr, input_names, inputs, 1, output_names, 1, &out.object), "run model");

  Owned<ReleaseTensorTypeAndShapeInfo> info{api};
  runtime_->check(GetTensorTypeAndShape::get(api)(out.object, &info.object), "read output shape");
  std::size_t rank = 0;
  runtime_->check(GetDimensionsCount::get(api)(info.object, &rank), "read output rank");
  FloatTensor result;
  result.shape.resize(rank);
  runtime_->check(GetDimensions::get(api)(info.object, result.shape.data(), rank), "read output dimensions");
  std::size_t count = 1;
  for (std::int64_t dim : result.shape) {
    if (dim < 0) throw Error("model output has an unknown dimension");
    count *= static_cast<std::size_t>(dim);
  }
  void* data = nullptr;
  runtime_->check(GetTensorMutableData::get(api)(out.object, &data), "read output data");
  const auto* values = static_cast<const float*>(data);
  result.values.assign(values, values + count);
  return result;
}

}  // namespace norva::runtime
