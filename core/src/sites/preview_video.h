#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/tools/tool_context.h"
#include "cdp/page_session.h"
#include "sites/archive_media.h"
#include "sites/race.h"
#include "util/work_threads.h"

// Background downloads of the videos of archived posts. The tool call that
// archived the posts only schedules them; each job then waits for the one
// background download permit of the process, fetches its videos one by one
// through the site's tab into "site_media/" of the run directory, and writes
// each outcome into the archived note. A job gives up as soon as its run no
// longer wants it: a task started or continued after the run got its
// generation, or the run cancelled or deleted.
namespace norva::sites {

inline constexpr std::uint64_t kPreviewVideoByteLimit = 536870912;  // 512 MiB

// ---- the process-wide download permit ----

enum class PermitStatus { Taken, Refused, Stopped };

struct DownloadPermit {
  PermitStatus status = PermitStatus::Stopped;
  // Gives the permit back when its last copy goes away.
  std::shared_ptr<void> hold;
};

// Where permits come from: waits for the permit unless `stop` is requested
// first (Stopped); Refused when the permit source was closed.
using DownloadPermitSource = std::function<DownloadPermit(std::stop_token)>;

// Takes the permit from the installed source, or from the built-in one: one
// permit for the whole process, waiters served in arrival order.
DownloadPermit take_download_permit(std::stop_token stop);
// Installs the source that every background video download of the process
// shares; an empty source restores the built-in one.
void set_download_permit_source(DownloadPermitSource source);

// ---- staleness ----

// The outcome of the branch that watches for a job becoming stale.
struct BackgroundStale {};

// Returns true once `agent::background_work_stale` holds for the generation
// and run key, testing at once and after every change of the notes
// generation; false when `stop` was requested first.
bool wait_background_cancelled(std::uint64_t generation, std::string_view run_key, std::stop_token stop);

// ---- the races of a job ----

// A fetch's outcome: the result, or the error text with its causes.
struct MediaFetchOutcome {
  std::optional<cdp::ResourceFetchResult> result;
  std::string error;
};

using MediaBackgroundRaceOutcome = std::variant<DownloadPermit, BackgroundStale>;
using MediaFetchRaceOutcome = std::variant<MediaFetchOutcome, BackgroundStale>;

// One poll of the race between taking the permit and the job turning stale.
std::optional<MediaBackgroundRaceOutcome> poll_media_background_race(RaceBranch<DownloadPermit>& permit,
                                                                     RaceBranch<BackgroundStale>& stale);
// One poll of the race between a fetch and the job turning stale.
std::optional<MediaFetchRaceOutcome> poll_media_fetch_race(RaceBranch<MediaFetchOutcome>& fetch,
                                                           RaceBranch<BackgroundStale>& stale);

// ---- the job ----

struct PreviewVideoJob {
  agent::ToolContext context;  // owner of the run's note archive
  std::string run_dir;         // base of the files, run key, and `run_dir` of notes-updated
  std::uint64_t generation = 0;
  std::shared_ptr<cdp::PageSession> page;
  std::string note_id;
  std::vector<VideoSource> videos;
  std::vector<std::string> allowed_host_suffixes;
  std::string claimed_key;  // given back when the job ends, however it ends
};

// "site_media/<note id with every character but ASCII letters, digits, "-"
// and "_" as "_">/video.mp4" for index 0, ".../video-<index>.mp4" otherwise.
inline std::string preview_video_path(std::string_view note_id, std::uint64_t index) {
  return site_media_video_path(note_id, index);
}

// Removes `status` and `error` from each listed video of the note (a saved
// `src` stays) and announces the note when it is archived.
void clear_preview_video_marks(const agent::ToolContext& context, const std::string& note_id,
                               const std::vector<VideoSource>& videos);
inline void reset_archived_video_status(const agent::ToolContext& context, const std::string& note_id,
                                        const std::vector<VideoSource>& videos) {
  clear_preview_video_marks(context, note_id, videos);
}

// Runs the job to its end on the calling thread; a stop ends it as a stale
// job ends.
void download_preview_videos(PreviewVideoJob job, std::stop_token stop);
// Runs the job on a thread of background_work_threads(), which stops and
// joins it at shutdown. When no thread can be started (or the owner was
// stopped) the job ends at once: its key is given back and its marks are
// cleared.
void spawn_preview_video_job(PreviewVideoJob job);
// The same on a thread of `owner` (a test's own, which it may stop without
// stopping the process's).
void spawn_preview_video_job(PreviewVideoJob job, WorkThreads& owner);

}  // namespace norva::sites
