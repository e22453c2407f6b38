#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

#include "media/image/image_ocr.h"
#include "media/image/image_vision.h"
#include "media/processor/media_processor.h"
#include "media/video/downloads.h"

// The image seams over the media processor of one tool call, and the two
// small download tasks of the image batches.
namespace norva::media::image {

// The processor's OCR switch; samples go to its stage timings.
OcrMedia ocr_media(const MediaProcessor& processor);

// The processor's vision switch and agent provider; samples go to its stage
// timings.
VisionMedia vision_media(const MediaProcessor& processor);

// One image download with the whole milliseconds it took.
struct TimedImageDownload {
  ImageDownload download;
  std::uint64_t elapsed_ms = 0;
};
TimedImageDownload timed_image_download(const std::string& url, const std::string& referer,
                                        const MediaProcessor& processor, std::stop_token stop);

// A card's cover: its position and the bytes (empty when the download failed;
// the reason is not kept).
struct CoverDownload {
  std::size_t position = 0;
  std::string bytes;
};
CoverDownload cover_download_task(const std::string& url, const std::string& referer, const MediaProcessor& processor,
                                  std::size_t position, std::stop_token stop);

}  // namespace norva::media::image
