#include "cloud/asr.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/client.h"
#include "cloud/store.h"
#include "cloud/wire.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/sync.h"
#include "util/text.h"
#include "util/unicode.h"

namespace norva::cloud {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kWaitingPhase = "waiting for transcription";

// A request's own time-out: what is left, never zero (libcurl reads zero as
// "no limit").
std::chrono::milliseconds request_timeout(std::chrono::nanoseconds left) {
  return std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(left));
}

// The URL without its query and fragment (a signed storage address carries
// its signature there).
std::string url_for_message(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

// A 4xx or 5xx reply is an error of its own, whatever the body says.
void fail_on_error_status(const http::Response& response, std::string_view url) {
  if (response.status < 400 || response.status > 599) return;
  throw Error(fmt::format("HTTP status {} error ({} {}) for url ({})", response.status < 500 ? "client" : "server",
                          response.status, http_reason_phrase(response.status), url_for_message(url)));
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

UploadUrlResponse UploadUrlResponse::parse(std::string_view body) {
  const wire::Record record(body, "UploadUrlResponse", {"task_id", "upload_url", "headers"});
  UploadUrlResponse out;
  out.task_id = record.string_field("task_id");
  out.upload_url = record.string_field("upload_url");
  const Json& headers = record.value_field("headers");
  if (!headers.is_object()) throw Error("invalid type for `headers`, expected a map").add_context("error decoding response body");
  for (const auto& [name, value] : headers.items()) {
    if (!value.is_string()) {
      throw Error("invalid type in `headers`, expected a string").add_context("error decoding response body");
    }
    out.headers[name] = value.get<std::string>();
  }
  return out;
}

TaskResponse TaskResponse::parse(std::string_view body) {
  const wire::Record record(body, "TaskResponse", {"status", "transcript", "error", "provider_latency_ms"});
  TaskResponse out;
  out.status = record.string_field("status");
  out.transcript = record.optional_string_field("transcript");
  out.error = record.optional_string_field("error");
  out.provider_latency_ms = record.i64_field("provider_latency_ms");
  return out;
}

std::chrono::nanoseconds cloud_asr_time_left(Clock::time_point deadline, std::string_view phase) {
  const auto now = Clock::now();
  if (now >= deadline) throw Error(fmt::format("cloud ASR timed out while {}", phase));
  return deadline - now;
}

std::string_view audio_content_type(const stdfs::path& audio) {
  const std::string extension = audio.extension().string();
  if (extension.empty() || !unicode::is_valid_utf8(extension)) return "audio/aac";
  const std::string lower = text::to_lower_ascii(std::string_view(extension).substr(1));
  if (lower == "flac") return "audio/flac";
  if (lower == "opus" || lower == "ogg") return "audio/ogg";
  if (lower == "wav") return "audio/wav";
  if (lower == "mp3") return "audio/mpeg";
  if (lower == "m4a") return "audio/mp4";
  return "audio/aac";
}

std::string upload_file_name(const stdfs::path& audio) {
  const std::string name = audio.filename().string();
  if (name.empty() || !unicode::is_valid_utf8(name)) return "audio.aac";
  return name;
}

std::string truncate_text_300(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (unicode::char_count(trimmed) <= 300) return std::string(trimmed);
  return std::string(unicode::truncate_chars(trimmed, 300)) + "\u2026 (truncated)";
}

stdfs::path extracted_audio_path(const stdfs::path& media_dir, const stdfs::path& source) {
  // Whole components compared: /media/a does not contain /media/ab.
  const bool inside = media_dir.empty() || fs::lies_within(source, media_dir);
  stdfs::path target;
  if (inside) {
    target = source.has_parent_path() ? source.parent_path() : media_dir;
  } else {
    target = media_dir / "audio";
  }
  stdfs::create_directories(target);
  return target / "audio.aac";
}

CloudTranscript cloud_asr_transcribe(std::chrono::nanoseconds time_limit, const stdfs::path& audio,
                                     std::int64_t duration_s, const std::optional<std::string>& client_task_id,
                                     std::stop_token stop, CloudAsrTiming timing) {
  const auto start = Clock::now();
  if (time_limit.count() < 0 || time_limit > Clock::time_point::max() - start) {
    throw Error("cloud ASR timeout is too large");
  }
  const auto deadline = start + time_limit;

  const std::string base = require_cloud_base_url();
  const auto credentials = load_cloud_credentials();
  if (!credentials || unicode::trim_white_space(credentials->user_id).empty() ||
      unicode::trim_white_space(credentials->device_token).empty()) {
    throw Error("sign in before requesting cloud transcription");
  }
  const std::string filename = upload_file_name(audio);
  const std::string content_type(audio_content_type(audio));

  std::error_code ec;
  const auto size = stdfs::file_size(audio, ec);
  if (ec) throw Error(ec.message()).add_context(fmt::format("failed to read metadata for {}", audio.string()));
  if (size > kMaxCloudAsrUploadBytes) {
    throw Error(fmt::format("audio upload is too large: {} bytes exceeds the 128 MiB limit", size));
  }
  const CloudHttpClient client = cloud_http_client();

  // Upload authorisation.
  auto left = cloud_asr_time_left(deadline, "requesting an upload URL");
  CloudRequest authorise = client.request("POST", base + "/v1/asr/upload-url");
  with_bearer_token(authorise, credentials->device_token);
  authorise.json_body(Json{{"client_task_id", client_task_id.value_or("")},
                           {"content_type", content_type},
                           {"duration_s", std::max<std::int64_t>(duration_s, 0)},
                           {"filename", filename},
                           {"size_bytes", static_cast<std::uint64_t>(size)}}
                          .dump());
  authorise.request.timeout = request_timeout(left);
  const http::Response authorised = client.send(authorise, stop);
  cloud_asr_time_left(deadline, "reading the upload authorization");
  fail_on_error_status(authorised, authorise.request.url);
  const UploadUrlResponse upload = UploadUrlResponse::parse(authorised.body);

  // Upload, streamed from the file.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(audio.c_str(), "rb"));
  if (!file) {
    throw Error(std::strerror(errno)).add_context(fmt::format("failed to open {} for upload", audio.string()));
  }
  left = cloud_asr_time_left(deadline, "uploading audio");
  CloudRequest put = client.request("PUT", upload.upload_url);
  for (const auto& [name, value] : upload.headers) put.header(name, value);
  put.request.timeout = request_timeout(std::min<std::chrono::nanoseconds>(left, kCloudAsrMaxUploadTime));
  put.request.upload_size = size;
  put.request.upload_source = [&file, path = audio](char* buffer, std::size_t capacity) -> std::size_t {
    const std::size_t n = std::fread(buffer, 1, std::min(capacity, kCloudAsrUploadChunkBytes), file.get());
    if (n == 0 && std::ferror(file.get()) != 0) {
      throw Error(std::strerror(errno)).add_context(fmt::format("failed to read {}", path.string()));
    }
    return n;
  };
  fail_on_error_status(client.send(put, stop), upload.upload_url);
  file.reset();

  // Submission.
  left = cloud_asr_time_left(deadline, "submitting the transcription task");
  const std::string task_path = base + "/v1/asr/tasks/" + upload.task_id;
  CloudRequest submit = client.request("POST", task_path + "/submit");
  with_bearer_token(submit, credentials->device_token);
  submit.request.timeout = request_timeout(left);
  fail_on_error_status(client.send(submit, stop), submit.request.url);

  // Polling: three failures in a row end it.
  int failures = 0;
  while (true) {
    left = cloud_asr_time_left(deadline, kWaitingPhase);
    std::optional<TaskResponse> task;
    try {
      CloudRequest poll = client.request("GET", task_path);
      with_bearer_token(poll, credentials->device_token);
      poll.request.timeout = request_timeout(left);
      const http::Response reply = client.send(poll, stop);
      fail_on_error_status(reply, poll.request.url);
      task = TaskResponse::parse(reply.body);
    } catch (const Error& e) {
      if (++failures >= 3) {
        Error last = e;
        throw last.add_context("video transcription status polling failed");
      }
    }
    if (task) {
      failures = 0;
      if (task->status == "succeeded") {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        return {static_cast<std::uint64_t>(elapsed.count()), task->transcript.value_or(""),
                task->provider_latency_ms};
      }
      if (task->status == "failed") {
        const std::string message = task->error.value_or("unknown error");
        if (message.find("ASR_RESPONSE_HAVE_NO_WORDS") != std::string::npos) {
          throw Error(
              "no speech detected in the video's audio track (it likely contains only music or sound effects), so "
              "there is no spoken content to transcribe");
        }
        throw Error("video transcription failed: " + truncate_text_300(message));
      }
    }
    left = cloud_asr_time_left(deadline, kWaitingPhase);
    const auto pause = std::min<std::chrono::nanoseconds>(left, timing.poll_interval);
    if (!sleep_for(pause, stop)) throw Cancelled("cloud ASR cancelled");
  }
}

}  // namespace norva::cloud
