#include "audio_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "util/error.h"

namespace norva::asr_program {
namespace {

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The containers speech may come in. Demuxers that open further inputs (HLS
// and DASH playlists, concat lists, image sequences) are not among them.
constexpr const char* kAllowedFormats =
    "wav,w64,mp3,aac,flac,ogg,aiff,caf,amr,asf,avi,flv,mpegts,mpeg,matroska,webm,mov,mp4,m4a,3gp,3g2,mj2";

// Beyond any real recording: a header that declares more makes the demuxer
// and the resampler size their buffers by it (a WAV header claiming about
// 2 GHz took gigabytes before the first sample), so such a stream is refused
// before anything is sized by it.
constexpr int kMaxSampleRate = 768000;
constexpr int kMaxChannels = 64;

bool plausible_audio(const AVCodecParameters& parameters) {
  return parameters.sample_rate >= 0 && parameters.sample_rate <= kMaxSampleRate &&
         parameters.ch_layout.nb_channels >= 0 && parameters.ch_layout.nb_channels <= kMaxChannels;
}

// Every input but the file itself is refused, whatever a demuxer asks for.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

struct FormatCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct InputCloser {
  void operator()(AVIOContext* io) const { avio_closep(&io); }
};
struct CodecFreer {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ResamplerFreer {
  void operator()(SwrContext* context) const { swr_free(&context); }
};

class Decoder {
 public:
  Decoder(const std::string& path, std::size_t max_samples, const SampleSink& sink)
      : path_(path), max_samples_(max_samples), sink_(sink) {}

  std::size_t run() {
    open();
    std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
    if (!packet) fail("out of memory");
    while (!full()) {
      const int read = av_read_frame(format_.get(), packet.get());
      if (read == AVERROR_EOF) break;
      if (read < 0) fail(av_error_text(read));
      if (packet->stream_index == stream_index_) {
        const int sent = avcodec_send_packet(codec_.get(), packet.get());
        av_packet_unref(packet.get());
        // A damaged packet is skipped, as players do; the rest still decodes.
        if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) fail(av_error_text(sent));
        receive_frames();
      } else {
        av_packet_unref(packet.get());
      }
    }
    if (!full()) {
      avcodec_send_packet(codec_.get(), nullptr);
      receive_frames();
    }
    if (!full()) convert(nullptr, 0);  // what the resampler still holds
    return delivered_;
  }

 private:
  [[noreturn]] void fail(const std::string& reason) const {
    throw Error(reason).add_context("cannot decode audio of " + path_);
  }

  bool full() const { return delivered_ >= max_samples_; }

  void open() {
    // The file itself is opened here, through the file protocol only; the
    // "file:" prefix keeps a colon in the path from naming a protocol.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVIOContext* raw_input = nullptr;
    const int input_opened = avio_open2(&raw_input, ("file:" + path_).c_str(), AVIO_FLAG_READ, nullptr, &options);
    av_dict_free(&options);
    if (input_opened < 0) fail(av_error_text(input_opened));
    input_.reset(raw_input);

    // The demuxer reads that stream and nothing else: a playlist or list of
    // files saved under a media name must not make it open other files.
    AVFormatContext* raw_format = avformat_alloc_context();
    if (raw_format == nullptr) fail("out of memory");
    raw_format->pb = input_.get();
    raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw_format->io_open = refuse_nested_open;
    raw_format->protocol_whitelist = av_strdup("none");
    raw_format->format_whitelist = av_strdup(kAllowedFormats);
    if (raw_format->protocol_whitelist == nullptr || raw_format->format_whitelist == nullptr) {
      avformat_free_context(raw_format);
      fail("out of memory");
    }
    // The name only helps probing; it is never opened.
    const int opened = avformat_open_input(&raw_format, path_.c_str(), nullptr, nullptr);
    if (opened < 0) fail(av_error_text(opened));  // the context was freed by the failed open
    format_.reset(raw_format);
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      const AVCodecParameters& parameters = *format_->streams[i]->codecpar;
      if (parameters.codec_type == AVMEDIA_TYPE_AUDIO && !plausible_audio(parameters)) {
        fail("the audio stream declares an implausible sample rate or channel count");
      }
    }
    if (const int found = avformat_find_stream_info(format_.get(), nullptr); found < 0) fail(av_error_text(found));

    const AVCodec* decoder = nullptr;
    stream_index_ = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream_index_ < 0 || decoder == nullptr) fail("the file has no audio stream");
    codec_.reset(avcodec_alloc_context3(decoder));
    if (!codec_) fail("out of memory");
    if (const int copied = avcodec_parameters_to_context(codec_.get(), format_->streams[stream_index_]->codecpar);
        copied < 0) {
      fail(av_error_text(copied));
    }
    if (!plausible_audio(*format_->streams[stream_index_]->codecpar)) {
      fail("the audio stream declares an implausible sample rate or channel count");
    }
    if (const int opened_codec = avcodec_open2(codec_.get(), decoder, nullptr); opened_codec < 0) {
      fail(av_error_text(opened_codec));
    }

    AVChannelLayout in_layout{};
    if (codec_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || codec_->ch_layout.nb_channels == 0) {
      av_channel_layout_default(&in_layout, std::max(1, codec_->ch_layout.nb_channels));
    } else if (av_channel_layout_copy(&in_layout, &codec_->ch_layout) < 0) {
      fail("out of memory");
    }
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw_resampler = nullptr;
    const int configured = swr_alloc_set_opts2(&raw_resampler, &mono, AV_SAMPLE_FMT_FLT, kSampleRate, &in_layout,
                                               codec_->sample_fmt, codec_->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    resampler_.reset(raw_resampler);
    if (configured < 0) fail(av_error_text(configured));
    if (const int initialised = swr_init(resampler_.get()); initialised < 0) fail(av_error_text(initialised));
    frame_.reset(av_frame_alloc());
    if (!frame_) fail("out of memory");
  }

  void receive_frames() {
    while (!full()) {
      const int received = avcodec_receive_frame(codec_.get(), frame_.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
      if (received < 0) fail(av_error_text(received));
      convert(const_cast<const std::uint8_t**>(frame_->extended_data), frame_->nb_samples);
      av_frame_unref(frame_.get());
    }
  }

  // Resamples one frame (or, with no input, drains the resampler) and passes
  // the result on, cut at the sample limit.
  void convert(const std::uint8_t** input, int input_samples) {
    const int capacity = swr_get_out_samples(resampler_.get(), input_samples);
    if (capacity < 0) fail(av_error_text(capacity));
    if (capacity == 0) return;
    buffer_.resize(static_cast<std::size_t>(capacity));
    auto* output = reinterpret_cast<std::uint8_t*>(buffer_.data());
    const int produced = swr_convert(resampler_.get(), &output, capacity, input, input_samples);
    if (produced < 0) fail(av_error_text(produced));
    const std::size_t take = std::min(static_cast<std::size_t>(produced), max_samples_ - delivered_);
    if (take > 0) sink_(buffer_.data(), take);
    delivered_ += take;
  }

  std::string path_;
  std::size_t max_samples_;
  const SampleSink& sink_;
  std::unique_ptr<AVIOContext, InputCloser> input_;  // outlives the demuxer reading it
  std::unique_ptr<AVFormatContext, FormatCloser> format_;
  std::unique_ptr<AVCodecContext, CodecFreer> codec_;
  std::unique_ptr<SwrContext, ResamplerFreer> resampler_;
  std::unique_ptr<AVFrame, FrameFreer> frame_;
  std::vector<float> buffer_;
  int stream_index_ = -1;
  std::size_t delivered_ = 0;
};

}  // namespace

std::size_t decode_audio(const std::string& path, std::size_t max_samples, const SampleSink& sink) {
  return Decoder(path, max_samples, sink).run();
}

}  // namespace norva::asr_program
