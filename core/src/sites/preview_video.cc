#include "sites/preview_video.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "agent/tools/notes_registry.h"
#include "util/error.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/stop.h"
#include "util/work_threads.h"

namespace norva::sites {
namespace {

namespace stdfs = std::filesystem;

auto archive_log() { return log::logger("norva_core::sites::post_archive"); }

// One permit, handed to waiters in the order they asked for it. A waiter
// that stops leaves the queue without taking its turn.
class FifoPermitGate {
 public:
  DownloadPermit acquire(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    queue_.push_back(ticket);
    const bool turn = cv_.wait(lock, stop, [&] { return !held_ && queue_.front() == ticket; });
    if (!turn) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
      lock.unlock();
      cv_.notify_all();  // the next in line may be free to go now
      return {PermitStatus::Stopped, nullptr};
    }
    queue_.pop_front();
    held_ = true;
    return {PermitStatus::Taken, std::shared_ptr<void>(nullptr, [this](void*) { release(); })};
  }

 private:
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool held_ = false;                // guarded by mutex_
  std::deque<std::uint64_t> queue_;  // guarded by mutex_
  std::uint64_t next_ticket_ = 0;    // guarded by mutex_
};

FifoPermitGate& builtin_gate() {
  static auto* gate = new FifoPermitGate();  // lives as long as the process: holds may outlive statics
  return *gate;
}

std::mutex& source_mutex() {
  static std::mutex mutex;
  return mutex;
}

DownloadPermitSource& installed_source() {
  static DownloadPermitSource source;  // guarded by source_mutex()
  return source;
}

bool job_stale(const PreviewVideoJob& job) { return agent::background_work_stale(job.generation, job.run_dir); }

void remove_quietly(const stdfs::path& path) {
  std::error_code ignored;
  stdfs::remove(path, ignored);
}

// Gives the claimed key back however the job ends.
struct ClaimedKeyRelease {
  explicit ClaimedKeyRelease(std::string claimed) : key(std::move(claimed)) {}
  std::string key;
  ClaimedKeyRelease(const ClaimedKeyRelease&) = delete;
  ClaimedKeyRelease& operator=(const ClaimedKeyRelease&) = delete;
  ~ClaimedKeyRelease() {
    if (!key.empty()) agent::release_claimed_job_key(key);
  }
};

MediaFetchOutcome fetch_video(const PreviewVideoJob& job, const std::string& url, const stdfs::path& partial,
                              std::stop_token stop) {
  try {
    return {job.page->fetch_resource(url, partial, job.allowed_host_suffixes, kPreviewVideoByteLimit, stop), {}};
  } catch (const std::exception& e) {
    return {std::nullopt, e.what()};
  }
}

// The saved file passes only as an MP4 whose rename into place succeeded.
bool keep_downloaded_video(const cdp::ResourceFetchResult& fetched, const stdfs::path& partial,
                           const stdfs::path& final_path) {
  if (!is_video_content_type(fetched.content_type) || !is_mp4_file(partial)) return false;
  try {
    fs::rename_file(partial, final_path);  // beneath the guarded run folder
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

DownloadPermit take_download_permit(std::stop_token stop) {
  DownloadPermitSource source;
  {
    std::lock_guard lock(source_mutex());
    source = installed_source();
  }
  return source ? source(std::move(stop)) : builtin_gate().acquire(std::move(stop));
}

void set_download_permit_source(DownloadPermitSource source) {
  std::lock_guard lock(source_mutex());
  installed_source() = std::move(source);
}

bool wait_background_cancelled(std::uint64_t generation, std::string_view run_key, std::stop_token stop) {
  auto& registry = agent::NotesRegistry::instance();
  // Reading the published generation first means that a change made after
  // the test below is published later and wakes the wait.
  std::optional<std::uint64_t> seen = registry.wait_generation_change(
      std::numeric_limits<std::uint64_t>::max(), Deadline::never(), stop);
  while (seen) {
    if (agent::background_work_stale(generation, run_key)) return true;
    seen = registry.wait_generation_change(*seen, Deadline::never(), stop);
  }
  return false;
}

std::optional<MediaBackgroundRaceOutcome> poll_media_background_race(RaceBranch<DownloadPermit>& permit,
                                                                     RaceBranch<BackgroundStale>& stale) {
  return poll_race(permit, stale);
}

std::optional<MediaFetchRaceOutcome> poll_media_fetch_race(RaceBranch<MediaFetchOutcome>& fetch,
                                                           RaceBranch<BackgroundStale>& stale) {
  return poll_race(fetch, stale);
}

void clear_preview_video_marks(const agent::ToolContext& context, const std::string& note_id,
                               const std::vector<VideoSource>& videos) {
  bool found = false;
  for (const VideoSource& video : videos) {
    found = context.update_archived_video(note_id, {video.index, std::nullopt, std::nullopt, std::nullopt}) || found;
  }
  if (found) agent::send_notes_updated({context.run_dir().string(), note_id});
}

void download_preview_videos(PreviewVideoJob job, std::stop_token stop) {
  const ClaimedKeyRelease release{job.claimed_key};
  const auto stale_branch = [&job](std::stop_token stop) {
    wait_background_cancelled(job.generation, job.run_dir, std::move(stop));
    return BackgroundStale{};
  };

  DownloadPermit permit;
  {
    Race<DownloadPermit, BackgroundStale> race([](std::stop_token stop) { return take_download_permit(stop); },
                                               stale_branch);
    MediaBackgroundRaceOutcome outcome = race.run(poll_media_background_race, stop);
    if (std::holds_alternative<BackgroundStale>(outcome)) {
      clear_preview_video_marks(job.context, job.note_id, job.videos);
      return;
    }
    permit = std::move(std::get<DownloadPermit>(outcome));
  }
  if (permit.status != PermitStatus::Taken) {
    // Stopped or refused: the job ends without an outcome, so its videos must
    // not stay "loading".
    clear_preview_video_marks(job.context, job.note_id, job.videos);
    return;
  }

  const stdfs::path run_dir(job.run_dir);
  for (const VideoSource& video : job.videos) {
    if (job_stale(job)) {
      clear_preview_video_marks(job.context, job.note_id, job.videos);
      return;
    }
    const std::string relative = preview_video_path(job.note_id, video.index);
    const stdfs::path final_path = run_dir / relative;
    stdfs::path partial = final_path;
    partial.replace_extension(".mp4.part");
    try {
      fs::create_folders(final_path.parent_path());  // beneath the run's folder, no link followed
    } catch (const stdfs::filesystem_error&) {
      // Shows as a failed download.
    }

    MediaFetchRaceOutcome outcome;
    bool cancelled = false;
    {
      Race<MediaFetchOutcome, BackgroundStale> race(
          [&](std::stop_token stop) { return fetch_video(job, video.url, partial, std::move(stop)); }, stale_branch);
      outcome = race.run(poll_media_fetch_race, stop);
      if (std::holds_alternative<BackgroundStale>(outcome)) {
        // Ends the stream in the page too, so the losing fetch returns soon.
        // No stop: the clean-up must run whatever stopped the job.
        job.page->cancel_resource_fetches(kNoStop);
        cancelled = true;
      }
    }  // the fetch has ended here, so nothing writes the partial file any more
    if (cancelled || job_stale(job)) {
      if (!cancelled) job.page->cancel_resource_fetches(kNoStop);  // no stop: a clean-up, as above
      remove_quietly(partial);
      clear_preview_video_marks(job.context, job.note_id, job.videos);
      return;
    }

    const MediaFetchOutcome& fetched = std::get<MediaFetchOutcome>(outcome);
    bool saved = false;
    if (!fetched.result) {
      remove_quietly(partial);
      archive_log()->warn("background preview video download failed note_id={} error={}", job.note_id,
                          fetched.error);
    } else {
      saved = keep_downloaded_video(*fetched.result, partial, final_path);
      if (!saved) remove_quietly(partial);
    }
    const agent::ArchivedVideoUpdate update =
        saved ? agent::ArchivedVideoUpdate{video.index, std::nullopt, std::nullopt, relative}
              : agent::ArchivedVideoUpdate{video.index, "failed", "video download failed", std::nullopt};
    if (job.context.update_archived_video(job.note_id, update)) {
      agent::send_notes_updated({job.run_dir, job.note_id});
    }
  }
}

void spawn_preview_video_job(PreviewVideoJob job) { spawn_preview_video_job(std::move(job), background_work_threads()); }

void spawn_preview_video_job(PreviewVideoJob job, WorkThreads& owner) {
  auto shared = std::make_shared<PreviewVideoJob>(std::move(job));
  const auto not_started = [&shared](std::string_view why) {
    archive_log()->warn("could not start a background preview video job note_id={} error={}", shared->note_id,
                        why);
    clear_preview_video_marks(shared->context, shared->note_id, shared->videos);
    if (!shared->claimed_key.empty()) agent::release_claimed_job_key(shared->claimed_key);
  };
  try {
    const bool started = owner.start([shared](std::stop_token stop) {
      try {
        download_preview_videos(*shared, std::move(stop));
      } catch (const std::exception& e) {
        // Ended without an outcome: the videos must not stay "loading".
        archive_log()->warn("background preview video job ended early note_id={} error={}", shared->note_id,
                            e.what());
        clear_preview_video_marks(shared->context, shared->note_id, shared->videos);
      } catch (const Cancelled&) {
        // Stopped (the application shuts down): nor do they then.
        clear_preview_video_marks(shared->context, shared->note_id, shared->videos);
      }
    });
    if (!started) not_started("shutting down");
  } catch (const std::system_error& e) {
    not_started(e.what());
  }
}

}  // namespace norva::sites
