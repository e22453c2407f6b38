#include "voice_input/voice_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "cloud/sms.h"
#include "cloud/store.h"
#include "commands/command_table.h"
#include "util/crypto.h"
#include "util/error.h"
#include "util/log.h"
#include "util/unicode.h"
#include "voice_input/recorded_wav.h"
#include "voice_input/routes.h"

namespace norva::voice_input {

namespace {

auto logger() { return log::logger("norva_app::voice_input"); }

std::string system_error_text(int code) { return std::generic_category().message(code); }

[[noreturn]] void rethrow_inspection_failure() {
  try {
    throw;
  } catch (Error& e) {
    e.add_context("failed to inspect local ASR");
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what()).add_context("failed to inspect local ASR");
  }
}

std::filesystem::path temporary_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : std::filesystem::path("/tmp");
}

// The recording on disk: created exclusively under a fresh random name with
// mode 0600 (it is the user's speech), removed when this goes out of scope.
class TemporaryRecording {
 public:
  explicit TemporaryRecording(std::string_view bytes) {
    std::string name = (temporary_dir() / "norva-voice-XXXXXX.wav").string();
    const int fd = ::mkstemps(name.data(), 4);
    if (fd < 0) throw Error("could not create temporary voice recording: " + system_error_text(errno));
    path_ = name;
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = n < 0 ? errno : EIO;
        ::close(fd);
        throw Error("could not save temporary voice recording: " + system_error_text(error));
      }
      written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw Error("could not save temporary voice recording: " + system_error_text(errno));
  }
  ~TemporaryRecording() {
    if (!path_.empty()) ::unlink(path_.c_str());  // a failed removal is not reported
  }
  TemporaryRecording(const TemporaryRecording&) = delete;
  TemporaryRecording& operator=(const TemporaryRecording&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

commands::CommandReply status_command(commands::CommandContext&) {
  return commands::CommandReply::json(voice_input_status().to_json());
}

commands::CommandReply local_status_command(commands::CommandContext&) {
  return commands::CommandReply::json(voice_input_local_status().to_json());
}

commands::CommandReply transcribe_command(commands::CommandContext& call) {
  const auto& app = call.app;
  std::string text = voice_input_transcribe(
      call.args.string("audioBase64"),
      [&app](std::string_view route) {
        try {
          app.emit(kVoiceRouteEvent, nlohmann::json(std::string(route)));
        } catch (const std::exception& e) {
          logger()->warn("voice route announcement failed error={}", e.what());
        }
      },
      call.stop);
  json::OrderedJson reply;
  reply["text"] = std::move(text);
  return commands::CommandReply::json(reply);
}

}  // namespace

json::OrderedJson VoiceInputStatus::to_json() const {
  json::OrderedJson out;
  out["ready"] = ready;
  out["route"] = route;
  out["state"] = state;
  out["local_state"] = local_state;
  out["downloaded_bytes"] = downloaded_bytes;
  out["total_bytes"] = total_bytes;
  out["error"] = error ? json::OrderedJson(*error) : json::OrderedJson(nullptr);
  return out;
}

std::string choose_voice_route() {
  try {
    // Credentials left from a cloud configuration that is gone would make
    // every dictation fail, so they count only with a service address.
    if (cloud::cloud_service_configured() && cloud::CloudAccount::load().logged_in) return "cloud";
  } catch (const std::exception& e) {
    logger()->debug("voice route falls back to local error={}", e.what());
  }
  return "local";
}

VoiceInputStatus voice_input_status() {
  if (choose_voice_route() == "cloud") return {true, "cloud", "cloud_ready", "not_checked", 0, 0, std::nullopt};
  const media::asr::LocalAsrStatus local = voice_input_local_status();
  const bool usable = local.state == "ready" || local.state == "model_missing" || local.state == "downloading" ||
                      local.state == "error";
  return {usable, "local", "login_required", local.state, local.downloaded_bytes, local.total_bytes, local.error};
}

media::asr::LocalAsrStatus voice_input_local_status() {
  try {
    return media::asr::local_asr_status();
  } catch (...) {
    rethrow_inspection_failure();
  }
}

std::string voice_input_transcribe(std::string_view audio_base64,
                                   const std::function<void(std::string_view route)>& announce,
                                   std::stop_token stop) {
  if (audio_base64.size() >= kMaxVoiceBase64Bytes) throw Error("recorded audio is too large");
  std::string bytes;
  try {
    bytes = crypto::base64_decode(audio_base64);
  } catch (const Error&) {
    throw Error("recorded audio is not valid base64");
  }
  const RecordedWavCheck check = check_recorded_wav(bytes);
  if (!check.ok()) throw Error(std::string(check.error));

  const TemporaryRecording recording(bytes);
  const std::string route = choose_voice_route();
  logger()->info("voice transcription route={} bytes={} duration_s={}", route, bytes.size(), check.duration_s);
  announce(route);
  const std::string transcript =
      route == "cloud"
          ? transcribe_voice_cloud(recording.path(), check.duration_s, "voice-" + crypto::uuid_v4(), stop)
          : transcribe_voice_local(recording.path(), stop);
  return std::string(unicode::trim_white_space(transcript));
}

void register_voice_input_commands(commands::CommandTable& table) {
  table.bind("voice_input_status", status_command);
  table.bind("voice_input_local_status", local_status_command);
  table.bind("voice_input_transcribe", transcribe_command);
}

}  // namespace norva::voice_input
