#include "media/audio/aac_track.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "util/error.h"
#include "util/fs.h"
#include "util/unicode.h"

namespace norva::media {
namespace {

constexpr const char* kAllowedFormats = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,flv,mpegts,aac";
constexpr std::uint64_t kSamplesPerFrame = 1024;

Error aac_system_error(int code) { return Error(std::error_code(code, std::generic_category()).message()); }

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

int read_input(void* opaque, std::uint8_t* buffer, int size) {
  auto* file = static_cast<std::FILE*>(opaque);
  const std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(size), file);
  if (got > 0) return static_cast<int>(got);
  return std::ferror(file) ? AVERROR(EIO) : AVERROR_EOF;
}

std::int64_t seek_input(void* opaque, std::int64_t offset, int whence) {
  auto* file = static_cast<std::FILE*>(opaque);
  if (whence & AVSEEK_SIZE) {
    const off_t here = ::ftello(file);
    if (::fseeko(file, 0, SEEK_END) != 0) return AVERROR(errno);
    const off_t size = ::ftello(file);
    ::fseeko(file, here, SEEK_SET);
    return size;
  }
  if (::fseeko(file, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE) != 0) return AVERROR(errno);
  return ::ftello(file);
}

// A crafted file must not make the demuxer open other files or the network
// (playlists, references to other files).
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// The demuxer over our own byte stream; frees what it allocated.
struct Demuxer {
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVPacket* packet = nullptr;
  ~Demuxer() {
    av_packet_free(&packet);
    avformat_close_input(&format);
    if (io != nullptr) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

}  // namespace

double probe_aac_track(const std::filesystem::path& input, const std::filesystem::path& output,
                       std::uint64_t max_seconds) {
  File in(std::fopen(input.c_str(), "rb"));
  if (!in) throw aac_system_error(errno).add_context("failed to open " + input.string());

  Demuxer demuxer;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kAacReadBufferBytes));
  if (buffer == nullptr) throw Error("out of memory");
  demuxer.io = avio_alloc_context(buffer, static_cast<int>(kAacReadBufferBytes), 0, in.get(), read_input, nullptr,
                                  seek_input);
  if (demuxer.io == nullptr) {
    av_free(buffer);
    throw Error("out of memory");
  }
  demuxer.format = avformat_alloc_context();
  if (demuxer.format == nullptr) throw Error("out of memory");
  demuxer.format->pb = demuxer.io;
  demuxer.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  demuxer.format->io_open = refuse_nested_open;
  demuxer.format->format_whitelist = av_strdup(kAllowedFormats);
  demuxer.format->protocol_whitelist = av_strdup("none");

  // The extension helps probing; the name itself is never opened.
  std::string hint = "input";
  const std::string extension = input.extension().string();
  if (!extension.empty() && unicode::is_valid_utf8(extension)) hint += extension;
  if (const int rc = avformat_open_input(&demuxer.format, hint.c_str(), nullptr, nullptr); rc < 0) {
    throw Error(av_error_text(rc)).add_context("unsupported media container in " + input.string());
  }

  const AVStream* track = nullptr;
  for (unsigned i = 0; i < demuxer.format->nb_streams; ++i) {
    const AVStream* stream = demuxer.format->streams[i];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && stream->codecpar->codec_id == AV_CODEC_ID_AAC) {
      track = stream;
      break;
    }
  }
  if (track == nullptr) throw Error("no AAC audio track in " + input.string());
  const AVCodecParameters& params = *track->codecpar;
  if (params.sample_rate <= 0) throw Error("AAC track has no sample rate");
  if (params.extradata == nullptr || params.extradata_size <= 0) throw Error("AAC track has no decoder config");
  if (params.extradata_size < 2) throw Error("AAC decoder config is too short");
  const std::uint8_t b0 = params.extradata[0];
  const std::uint8_t b1 = params.extradata[1];
  const unsigned object_type = b0 >> 3;
  const unsigned frequency_index = ((b0 & 0x07u) << 1) | (b1 >> 7);
  const unsigned channels = (b1 >> 3) & 0x0Fu;
  if (object_type == 31) throw Error("unsupported AAC object type " + std::to_string(object_type));
  if (frequency_index > 12) throw Error("AAC stream uses an explicit sample rate, unsupported in ADTS");
  if (channels == 0 || channels > 7) throw Error("unsupported AAC channel configuration " + std::to_string(channels));

  // Made so that a link planted at the name is replaced, not followed.
  const int out_fd = fs::create_file_for_writing(output);
  File out(::fdopen(out_fd, "wb"));
  if (!out) {
    const int error = errno;
    ::close(out_fd);
    throw aac_system_error(error).add_context("failed to create " + output.string());
  }
  std::setvbuf(out.get(), nullptr, _IOFBF, kAacWriteBufferBytes);

  const auto rate = static_cast<std::uint64_t>(params.sample_rate);
  const std::uint64_t budget =
      max_seconds > std::numeric_limits<std::uint64_t>::max() / rate ? std::numeric_limits<std::uint64_t>::max()
                                                                      : max_seconds * rate;
  std::uint64_t written = 0;
  demuxer.packet = av_packet_alloc();
  if (demuxer.packet == nullptr) throw Error("out of memory");
  AVPacket* packet = demuxer.packet;
  while (true) {
    const int rc = av_read_frame(demuxer.format, packet);
    if (rc == AVERROR_EOF) break;
    if (rc < 0) throw Error(av_error_text(rc));
    struct Unref {
      AVPacket* p;
      ~Unref() { av_packet_unref(p); }
    } unref{packet};
    if (packet->stream_index != track->index) continue;
    if (written + kSamplesPerFrame > budget) break;
    const auto payload = static_cast<std::size_t>(packet->size);
    const std::size_t length = payload + 7;
    if (length >= 8192) throw Error("AAC frame too large for ADTS: " + std::to_string(payload) + " bytes");
    const std::uint8_t header[7] = {
        0xFF,
        0xF1,
        static_cast<std::uint8_t>(0x40 | (frequency_index << 2) | (channels >> 2)),
        static_cast<std::uint8_t>(((channels & 3) << 6) | (length >> 11)),
        static_cast<std::uint8_t>((length >> 3) & 0xFF),
        static_cast<std::uint8_t>(((length & 7) << 5) | 0x1F),
        0xFC,
    };
    if (std::fwrite(header, 1, sizeof header, out.get()) != sizeof header ||
        (payload > 0 && std::fwrite(packet->data, 1, payload, out.get()) != payload)) {
      throw aac_system_error(errno);
    }
    written += kSamplesPerFrame;
  }
  if (std::fflush(out.get()) != 0) throw aac_system_error(errno);
  if (std::fclose(out.release()) != 0) throw aac_system_error(errno);
  if (written == 0) throw Error("AAC track in " + input.string() + " contains no audio packets");
  return static_cast<double>(written) / static_cast<double>(rate);
}

}  // namespace norva::media
