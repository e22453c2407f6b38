#include "media/image/processor_media.h"

#include <chrono>
#include <memory>
#include <utility>

#include "media/timing/stage_timings.h"

namespace norva::media::image {
namespace {

std::function<void(std::string_view, std::chrono::nanoseconds)> stage_sink(const MediaProcessor& processor) {
  std::shared_ptr<StageTimings> timings = processor.timings;
  if (!timings) return {};
  return [timings = std::move(timings)](std::string_view stage, std::chrono::nanoseconds elapsed) {
    record_stage_timing(*timings, stage, elapsed);
  };
}

}  // namespace

OcrMedia ocr_media(const MediaProcessor& processor) {
  OcrMedia media;
  media.ocr_enabled = processor.ocr;
  media.record_stage = stage_sink(processor);
  return media;
}

VisionMedia vision_media(const MediaProcessor& processor) {
  VisionMedia media;
  media.vision_enabled = processor.vision;
  media.provider = processor.provider;
  media.record_stage = stage_sink(processor);
  return media;
}

TimedImageDownload timed_image_download(const std::string& url, const std::string& referer,
                                        const MediaProcessor& processor, std::stop_token stop) {
  const auto started = std::chrono::steady_clock::now();
  TimedImageDownload outcome;
  outcome.download = download_image(processor, url, referer, std::move(stop));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  outcome.elapsed_ms = static_cast<std::uint64_t>(elapsed.count());
  return outcome;
}

CoverDownload cover_download_task(const std::string& url, const std::string& referer, const MediaProcessor& processor,
                                  std::size_t position, std::stop_token stop) {
  return {position, download_image(processor, url, referer, std::move(stop)).bytes};
}

}  // namespace norva::media::image
