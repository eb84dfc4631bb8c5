#include "audio/decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "audio/ffmpeg_api.h"
#include "base/log.h"

namespace brindlemark {

namespace {

const std::string kUnsupportedType =
    "this file type isn't supported. Use " + std::string(decode::RECORDING_FORMATS) + ".";
constexpr const char* kEmpty = "the file is empty (0 bytes), so there is nothing to transcribe.";
constexpr const char* kText =
    "the file holds text, not sound: it may be a document given a recording's name. Choose the recording itself.";
constexpr const char* kNoIndex =
    "the recording is cut off: it ends before the index that says where its sound lies, as when a recording stops "
    "before the file is finished. Brindlemark can't find its sound without it.";
constexpr const char* kCantRead =
    "the sound in this file is in a format Brindlemark can't read (Opus, for example). Convert it to MP3, M4A or WAV "
    "first.";
constexpr int kReadBuffer = 64 * 1024;
// How far the probe may read for a container it is sure of. The library's
// own limit (1 MiB) ends inside a large tag before the first frame (an MP3
// with its cover art in an ID3 tag), where only the name is left to go by.
constexpr unsigned kProbeLimit = 32u << 20;
// Time stamps this close to the sound given so far are on time (16 kHz
// samples: 50 ms, more than any codec's frame jitter, less than a frame
// of FLAC lost).
constexpr double kGapTolerance = 800;
// Past the length a file states, a jump longer than this is a new clock,
// not lost sound (30 minutes).
constexpr double kLongestGap = 30.0 * 60 * kPipelineRate;

// Set once the libraries are loaded, before any decoder exists.
const FfmpegApi* ff = nullptr;

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  ff->av_strerror(err, buf, sizeof buf);
  return buf;
}

// The extension as written in the name: the text after the last '.', when
// that '.' is not the name's first character.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

bool allowed_codec(AVCodecID id) {
  if (id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT) return true;  // the PCM family
  switch (id) {
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_VORBIS:
      return true;
    default:
      return false;
  }
}

// Set on the reader's state by read_cb's owner; see AudioFileDecoder::State.
bool wait_for_more(AudioFileDecoder::State& s);
int file_descriptor(const AudioFileDecoder::State& s);
void hide_placeholder(const AudioFileDecoder::State& s, off_t at, uint8_t* buf, ssize_t n);

int read_cb(void* opaque, uint8_t* buf, int size) {
  auto& s = *static_cast<AudioFileDecoder::State*>(opaque);
  for (;;) {
    const off_t at = ::lseek(file_descriptor(s), 0, SEEK_CUR);
    ssize_t n = ::read(file_descriptor(s), buf, static_cast<size_t>(size));
    if (n > 0) {
      hide_placeholder(s, at, buf, n);
      return static_cast<int>(n);
    }
    if (n == 0) {
      if (wait_for_more(s)) continue;
      return AVERROR_EOF;
    }
    if (errno != EINTR) return AVERROR(errno);
  }
}

int64_t seek_cb(void* opaque, int64_t offset, int whence) {
  const int fd = file_descriptor(*static_cast<AudioFileDecoder::State*>(opaque));
  if (whence & AVSEEK_SIZE) {
    struct stat st;
    if (::fstat(fd, &st) < 0) return AVERROR(errno);
    return st.st_size;
  }
  off_t r = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return r < 0 ? AVERROR(errno) : r;
}

// The probe found no container in the file's first bytes.
std::string not_a_recording(int fd, const std::filesystem::path& path) {
  char head[512];
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n > 0) {
    std::string_view text(head, static_cast<size_t>(n));
    // A cut may split the last character.
    for (size_t drop = 0; drop < 4 && !text.empty() && !valid_utf8(text); ++drop) text.remove_suffix(1);
    const bool control = std::any_of(text.begin(), text.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f';
    });
    if (!text.empty() && valid_utf8(text) && !control) return kText;
  }
  if (!decode::is_audio_file(path)) return kUnsupportedType;
  return "the file isn't a recording Brindlemark recognises: its contents don't match its ." + *extension_of(path) +
         " name. It may be damaged, or another kind of file renamed.";
}

// An MP4 or M4A file lists where its sound lies in a "moov" box; a
// recording stopped before it was finished has none.
bool mp4_without_index(int fd) {
  struct stat st;
  if (::fstat(fd, &st) < 0) return false;
  const auto size = static_cast<uint64_t>(st.st_size);
  uint64_t at = 0;
  for (int i = 0; i < 4096 && at + 8 <= size; ++i) {
    unsigned char h[16];
    if (::pread(fd, h, 8, static_cast<off_t>(at)) != 8) return false;
    uint64_t box = uint64_t(h[0]) << 24 | uint64_t(h[1]) << 16 | uint64_t(h[2]) << 8 | h[3];
    if (std::memcmp(h + 4, "moov", 4) == 0) return false;
    if (box == 1) {
      if (::pread(fd, h + 8, 8, static_cast<off_t>(at + 8)) != 8) return true;
      box = 0;
      for (int k = 8; k < 16; ++k) box = box << 8 | h[k];
    } else if (box == 0) {
      box = size - at;  // up to the end of the file
    }
    if (box < 8) return false;  // not boxes at all: damaged some other way
    at += box;
  }
  return true;
}

// Where a WAV file's data chunk starts and the size its header gives it.
struct WavData {
  uint64_t offset = 0;  // of the chunk's own header
  uint32_t size = 0;
  uint64_t file_size = 0;
  // What recorders write while they are still writing: 0 and 0xFFFFFFFF
  // ("up to the end of the file"), sox's 0x7FFFF000. It states no length.
  bool marker() const { return size == 0 || size == 0xFFFFFFFFu || size == 0x7FFFF000u; }
  // A marker, or a size past the file's end: no size the file has now.
  bool placeholder() const { return marker() || offset + 8 + size > file_size; }
};

// Changed in the last 15 seconds: a recorder may still be writing it.
bool changed_just_now(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  const auto age = std::chrono::system_clock::now() -
                   std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  return age < std::chrono::seconds(15);
}

std::optional<WavData> wav_data_chunk(int fd) {
  struct stat st;
  if (::fstat(fd, &st) < 0) return std::nullopt;
  const auto file_size = static_cast<uint64_t>(st.st_size);
  unsigned char head[12];
  if (::pread(fd, head, 12, 0) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
    return std::nullopt;
  uint64_t offset = 12;
  for (int i = 0; i < 64 && offset + 8 <= file_size; ++i) {
    unsigned char h[8];
    if (::pread(fd, h, 8, static_cast<off_t>(offset)) != 8) return std::nullopt;
    const uint32_t size = h[4] | h[5] << 8 | h[6] << 16 | static_cast<uint32_t>(h[7]) << 24;
    if (std::memcmp(h, "data", 4) == 0) return WavData{offset, size, file_size};
    offset += 8 + uint64_t(size) + (size & 1);
  }
  return std::nullopt;
}

// An MP3 encoder that can seek back writes its frame count into the first
// frame's Xing or Info tag once it is done; until then the count is 0.
bool mp3_frame_count_written(int fd) {
  unsigned char buf[4096];
  const ssize_t n = ::pread(fd, buf, 10, 0);
  uint64_t at = 0;
  if (n == 10 && std::memcmp(buf, "ID3", 3) == 0)
    at = 10 + (uint64_t(buf[6] & 0x7F) << 21 | uint64_t(buf[7] & 0x7F) << 14 | uint64_t(buf[8] & 0x7F) << 7 |
               uint64_t(buf[9] & 0x7F));
  const ssize_t got = ::pread(fd, buf, sizeof buf, static_cast<off_t>(at));
  if (got < 64) return false;
  for (ssize_t i = 0; i + 2 < got; ++i) {
    if (buf[i] != 0xFF || (buf[i + 1] & 0xE0) != 0xE0) continue;  // the first frame's sync
    // The tag sits after the side information, 4 + (9, 17 or 32) bytes in.
    for (int off : {13, 21, 36}) {
      const ssize_t t = i + off;
      if (t + 16 > got) return false;
      if (std::memcmp(buf + t, "Xing", 4) != 0 && std::memcmp(buf + t, "Info", 4) != 0) continue;
      const uint32_t flags = uint32_t(buf[t + 4]) << 24 | buf[t + 5] << 16 | buf[t + 6] << 8 | buf[t + 7];
      const uint32_t frames = uint32_t(buf[t + 8]) << 24 | buf[t + 9] << 16 | buf[t + 10] << 8 | buf[t + 11];
      return (flags & 1) && frames > 0;
    }
    return false;
  }
  return false;
}

auto logger() {
  static auto l = log::get("brindlemark::audio::decode");
  return l;
}

}  // namespace

struct AudioFileDecoder::State {
  int fd = -1;
  // A file another program is still writing: at its end the reader waits
  // for more while the file keeps changing, up to `growth_wait` without a
  // change. `still_growing` tells that it stopped waiting on a file that
  // had grown during the read, so more may come.
  std::chrono::milliseconds growth_wait{0};
  const std::atomic<bool>* cancel = nullptr;
  off_t seen_size = 0;
  struct timespec seen_mtime {};
  bool growth_seen = false;
  // Written as a stream (a WAV header stating no length) and changed
  // just now: worth a wait at its end before it has been seen to grow.
  bool growing_hint = false;
  // Where a WAV header's placeholder data size lies (read_cb gives it as 0).
  std::optional<uint64_t> placeholder_at;
  // The container, for telling at the end whether its writer finished it.
  enum class Kind { Other, Wav, Mp3 } kind = Kind::Other;
  bool still_growing = false;
  bool waited_out = false;
  AVIOContext* io = nullptr;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream_index = -1;
  int channel = -1;  // the one channel taken, or -1 for their mean
  int channel_count = 0;
  double start_seconds = 0;
  std::vector<int> sound_tracks;
  std::vector<std::string> unread_tracks;
  std::optional<uint64_t> duration_ms;
  std::optional<uint64_t> expected_frames;  // what the file states, for spotting a cut-off end
  uint32_t expected_rate = 0;
  uint64_t decoded_frames = 0;
  // How far into the track the container's packets reached, damaged or
  // not: a whole file that lost some packets (to the decoder or to the
  // reader's own resync) is not one that was cut short. Packets without a
  // time stamp count by their duration when the decoder refuses them.
  uint64_t reached_frames = 0;
  uint64_t skipped_frames = 0;
  AVRational time_base{0, 1};
  int64_t start_time = 0;

  // The output follows the file's own clock: where a frame's time stamp
  // lies past the sound given so far (packets lost to damage), silence
  // fills the gap, so what comes after it keeps its place.
  double timeline = 0;  // 16 kHz samples given out or queued, silence included
  // Time stamp minus timeline, in 16 kHz samples, set by the first frame
  // and by jumps that are no damage (chained streams, absurd stamps).
  std::optional<double> clock_shift;
  std::vector<FileStretch> damaged;
  struct Piece {
    uint64_t zeros = 0;
    std::vector<float> samples;
  };
  std::deque<Piece> ready;

  uint64_t timeline_ms() const { return static_cast<uint64_t>(timeline) * 1000 / kPipelineRate; }

  void note_damage(uint64_t from_ms, uint64_t to_ms) {
    // Stretches that touch (a gap, then a frame refused) read as one.
    if (!damaged.empty() && from_ms <= damaged.back().to_ms + 50) {
      damaged.back().to_ms = std::max(damaged.back().to_ms, to_ms);
      return;
    }
    damaged.push_back({from_ms, to_ms});
  }

  // Fills a gap before the decoded frame, when its stamp says there is one.
  void place_frame() {
    const int64_t ts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
    if (ts == AV_NOPTS_VALUE || time_base.den == 0) return;
    const double at = static_cast<double>(ts - start_time) * time_base.num * kPipelineRate / time_base.den;
    if (!clock_shift) {
      clock_shift = at - timeline;
      return;
    }
    const double place = at - *clock_shift;
    const double gap = place - timeline;
    if (std::abs(gap) <= kGapTolerance) return;
    // A gap inside the length the file states, or one short enough to be
    // lost packets, is damage; anything else is a new clock to follow.
    const double stated_end =
        expected_frames && expected_rate ? static_cast<double>(*expected_frames) * kPipelineRate / expected_rate : 0;
    if (gap < 0 || (gap > kLongestGap && place > stated_end + kGapTolerance)) {
      clock_shift = at - timeline;
      return;
    }
    const uint64_t from = timeline_ms();
    const auto zeros = static_cast<uint64_t>(gap);
    ready.push_back(Piece{zeros, {}});
    timeline += static_cast<double>(zeros);
    note_damage(from, timeline_ms());
  }

  // Hands out what is queued, silence at most a second at a time.
  DecoderOutput emit() {
    std::vector<float> out;
    while (!ready.empty() && out.size() < kPipelineRate) {
      Piece& p = ready.front();
      if (p.zeros > 0) {
        const uint64_t n = std::min<uint64_t>(p.zeros, kPipelineRate - out.size());
        out.insert(out.end(), n, 0.0f);
        p.zeros -= n;
        if (p.zeros > 0) break;
        if (p.samples.empty()) {
          ready.pop_front();
          continue;
        }
      }
      out.insert(out.end(), p.samples.begin(), p.samples.end());
      ready.pop_front();
    }
    return {DecoderOutput::Samples{std::move(out)}};
  }

  uint64_t frames_at_expected_rate(int64_t t) const {
    if (t <= 0 || expected_rate == 0) return 0;
    return static_cast<uint64_t>(ff->av_rescale_q(t, time_base, AVRational{1, static_cast<int>(expected_rate)}));
  }
  std::optional<std::pair<uint32_t, Resampler>> resampler;
  std::vector<float> sample_buffer;
  bool ended = false;
  bool flushed = false;
  // Empty packets the demuxer gave since its last sound.
  int empty_packets = 0;
  bool tail_told = false;

  ~State() {
    ff->av_frame_free(&frame);
    ff->av_packet_free(&packet);
    ff->avcodec_free_context(&codec);
    if (fmt) ff->avformat_close_input(&fmt);
    if (io) {
      ff->av_freep(&io->buffer);
      ff->avio_context_free(&io);
    }
    if (fd >= 0) ::close(fd);
  }

  // Queues one decoded frame, as 16 kHz mono, after the silence of any gap
  // before it.
  void take_frame() {
    place_frame();
    const int channels = std::max(1, frame->ch_layout.nb_channels);
    const int frames = frame->nb_samples;
    const auto fmt_id = static_cast<AVSampleFormat>(frame->format);
    const size_t need = static_cast<size_t>(frames) * static_cast<size_t>(channels);
    if (sample_buffer.size() < need) sample_buffer.assign(need, 0.0f);
    const bool planar = ff->av_sample_fmt_is_planar(fmt_id);
    auto at = [&](int f, int c) -> const uint8_t* {
      const int bytes = ff->av_get_bytes_per_sample(fmt_id);
      if (planar) return frame->extended_data[c] + static_cast<size_t>(f) * bytes;
      return frame->extended_data[0] + (static_cast<size_t>(f) * channels + c) * bytes;
    };
    const AVSampleFormat packed = ff->av_get_packed_sample_fmt(fmt_id);
    for (int f = 0; f < frames; ++f)
      for (int c = 0; c < channels; ++c) {
        const uint8_t* p = at(f, c);
        float v = 0.0f;
        switch (packed) {
          case AV_SAMPLE_FMT_U8:
            v = static_cast<float>(*p / 128.0 - 1.0);
            break;
          case AV_SAMPLE_FMT_S16: {
            int16_t s;
            std::memcpy(&s, p, 2);
            v = static_cast<float>(s / 32768.0);
            break;
          }
          case AV_SAMPLE_FMT_S32: {
            int32_t s;
            std::memcpy(&s, p, 4);
            v = static_cast<float>(s / 2147483648.0);
            break;
          }
          case AV_SAMPLE_FMT_S64: {
            int64_t s;
            std::memcpy(&s, p, 8);
            v = static_cast<float>(static_cast<double>(s) / 9223372036854775808.0);
            break;
          }
          case AV_SAMPLE_FMT_FLT:
            std::memcpy(&v, p, 4);
            break;
          case AV_SAMPLE_FMT_DBL: {
            double d;
            std::memcpy(&d, p, 8);
            v = static_cast<float>(d);
            break;
          }
          default:
            break;
        }
        sample_buffer[static_cast<size_t>(f) * channels + c] = v;
      }
    decoded_frames += static_cast<uint64_t>(frames);
    std::vector<float> mono;
    if (channel >= 0) {
      // One channel alone (a side of a call); a frame without it is silence.
      mono.assign(static_cast<size_t>(frames), 0.0f);
      if (channel < channels)
        for (int f = 0; f < frames; ++f)
          mono[static_cast<size_t>(f)] = sample_buffer[static_cast<size_t>(f) * channels + channel];
    } else {
      mono = downmix_to_mono(std::span<const float>(sample_buffer.data(), need), static_cast<size_t>(channels));
    }
    const auto rate = static_cast<uint32_t>(frame->sample_rate);
    if (!resampler || resampler->first != rate) {
      flush_resampler();
      resampler.emplace(rate, Resampler(rate));
    }
    auto part = resampler->second.process(mono);
    timeline += static_cast<double>(frames) * kPipelineRate / rate;
    if (!part.empty()) ready.push_back(Piece{0, std::move(part)});
  }

  // The filter's look-ahead at the end of the sound at one rate.
  void flush_resampler() {
    if (!resampler) return;
    auto tail = resampler->second.flush();
    if (!tail.empty()) ready.push_back(Piece{0, std::move(tail)});
  }

  // Takes every frame the decoder has ready. False with `error` set on a
  // failure that ends the file.
  bool drain(std::string& error) {
    for (;;) {
      int r = ff->avcodec_receive_frame(codec, frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r == AVERROR_INVALIDDATA) {
        logger()->debug("skipped a damaged packet: {}", av_text(r));
        continue;
      }
      if (r < 0) {
        error = "decoding the file failed: " + av_text(r);
        return false;
      }
      take_frame();
      ff->av_frame_unref(frame);
    }
  }

  DecoderOutput finish() {
    if (!flushed) {
      flushed = true;
      std::string error;
      ff->avcodec_send_packet(codec, nullptr);
      if (!drain(error)) {
        ended = true;
        return {DecoderOutput::Error{error}};
      }
      if (resampler && !resampler->second.error().empty()) {
        ended = true;
        return {DecoderOutput::Error{resampler->second.error()}};
      }
      flush_resampler();
      if (!ready.empty()) return emit();
    }
    // A file cut short reads as a clean end; the length it states tells.
    // A read that stopped on a file still being written is no cut, and
    // what its header claims says nothing of it.
    const bool claims = expected_frames && expected_rate > 0 && !still_growing;
    const bool cut = claims &&
                     std::max(decoded_frames + skipped_frames, reached_frames) + expected_rate / 10 < *expected_frames;
    // Packets that reached the end but could not be decoded leave the
    // sound short of it: the rest is damage, given as silence.
    if (!tail_told && !cut && claims) {
      tail_told = true;
      const double end = static_cast<double>(*expected_frames) * kPipelineRate / expected_rate;
      if (end > timeline + kGapTolerance) {
        const uint64_t from = timeline_ms();
        const auto zeros = static_cast<uint64_t>(end - timeline);
        ready.push_back(Piece{zeros, {}});
        timeline += static_cast<double>(zeros);
        note_damage(from, timeline_ms());
        return emit();
      }
    }
    ended = true;
    if (cut)
      return {DecoderOutput::Error{fmt::format("the recording ends early: unexpected end of file after {} ms of {} ms",
                                               timeline_ms(), *expected_frames * 1000 / expected_rate)}};
    return {DecoderOutput::End{}};
  }

  DecoderOutput next() {
    if (!ready.empty()) return emit();
    if (ended) return {DecoderOutput::End{}};
    if (flushed) return finish();
    for (;;) {
      int r = ff->av_read_frame(fmt, packet);
      // An empty packet is never given to the decoder: it would end its
      // stream. The WAV demuxer gives one where its read met the end of a
      // file that then grew within the same read (the reader waits inside
      // it); the next read has the new sound. A second one in a row is the
      // container's end (a WAV read past the end it remembered).
      if (r >= 0 && packet->size <= 0) {
        ff->av_packet_unref(packet);
        if (++empty_packets < 2) continue;
        r = AVERROR_EOF;
      } else if (r >= 0) {
        empty_packets = 0;
      }
      if (r == AVERROR_EOF || (r < 0 && ff->avio_feof(fmt->pb) && fmt->pb->error == 0)) {
        // The reader remembers an end it met once (while the file was
        // opened, say); a file that grew since has more.
        if (wait_for_more(*this)) {
          fmt->pb->eof_reached = 0;
          empty_packets = 0;
          continue;
        }
        return finish();
      }
      if (r < 0) {
        ended = true;
        return {DecoderOutput::Error{"reading the file failed: " + av_text(r)}};
      }
      if (packet->stream_index != stream_index) {
        ff->av_packet_unref(packet);
        continue;
      }
      const int64_t packet_duration = packet->duration;
      if (packet->pts != AV_NOPTS_VALUE)
        reached_frames = std::max(
            reached_frames, frames_at_expected_rate(packet->pts - start_time + std::max<int64_t>(0, packet_duration)));
      r = ff->avcodec_send_packet(codec, packet);
      ff->av_packet_unref(packet);
      if (r == AVERROR_INVALIDDATA) {
        logger()->debug("skipped a damaged packet: {}", av_text(r));
        skipped_frames += frames_at_expected_rate(packet_duration);
        continue;
      }
      if (r < 0 && r != AVERROR(EAGAIN)) {
        ended = true;
        return {DecoderOutput::Error{"decoding the file failed: " + av_text(r)}};
      }
      std::string error;
      if (!drain(error)) {
        ended = true;
        return {DecoderOutput::Error{error}};
      }
      if (!ready.empty()) return emit();
    }
  }
};

namespace {

int file_descriptor(const AudioFileDecoder::State& s) { return s.fd; }

// The demuxer takes a WAV data size of 0 for "up to the end of the file,
// wherever that is when it gets there", but sox's 0x7FFFF000 or a size
// past the end for a length, cut to the file as it was at the open: the
// placeholder reaches it as 0.
void hide_placeholder(const AudioFileDecoder::State& s, off_t at, uint8_t* buf, ssize_t n) {
  if (!s.placeholder_at || at < 0) return;
  const auto from = static_cast<uint64_t>(at), to = from + static_cast<uint64_t>(n);
  // The RIFF size says as much.
  for (const uint64_t size_at : {uint64_t(4), *s.placeholder_at})
    for (uint64_t i = size_at; i < size_at + 4; ++i)
      if (i >= from && i < to) buf[i - from] = 0;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The writer's last touch, where the container has one: a WAV header
// with its real size, an MP3's frame count.
bool finished_by_writer(const AudioFileDecoder::State& s) {
  switch (s.kind) {
    case AudioFileDecoder::State::Kind::Wav: {
      const auto data = wav_data_chunk(s.fd);
      return data && !data->placeholder();
    }
    case AudioFileDecoder::State::Kind::Mp3:
      return mp3_frame_count_written(s.fd);
    default:
      return false;
  }
}

bool wait_for_more(AudioFileDecoder::State& s) {
  // Once quiet for the whole wait, the file has ended for this read.
  if (s.growth_wait.count() <= 0 || s.waited_out) return false;
  using clock = std::chrono::steady_clock;
  const auto quiet_until = clock::now() + s.growth_wait;
  for (bool first = true;; first = false) {
    struct stat st {};
    if (::fstat(s.fd, &st) != 0) return false;
    // Only a change tells of more: where the reader stands says nothing,
    // as a file whose index follows its sound ends its sound before the
    // file ends.
    if (st.st_size != s.seen_size || !same_time(st.st_mtim, s.seen_mtime)) {
      s.growth_seen = true;
      s.seen_size = st.st_size;
      s.seen_mtime = st.st_mtim;
      return true;
    }
    if (first && !s.growth_seen && !s.growing_hint) return false;  // it ends where it ended
    if (clock::now() >= quiet_until) {
      s.still_growing = !finished_by_writer(s);
      s.waited_out = true;
      return false;
    }
    if (s.cancel && s.cancel->load(std::memory_order_relaxed)) {
      s.waited_out = true;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

AudioFileDecoder::AudioFileDecoder(std::unique_ptr<State> s) : s_(std::move(s)) {}
AudioFileDecoder::AudioFileDecoder(AudioFileDecoder&&) noexcept = default;
AudioFileDecoder& AudioFileDecoder::operator=(AudioFileDecoder&&) noexcept = default;
AudioFileDecoder::~AudioFileDecoder() = default;

std::optional<uint64_t> AudioFileDecoder::duration_ms() const { return s_->duration_ms; }
uint32_t AudioFileDecoder::track_id() const { return static_cast<uint32_t>(s_->stream_index); }
const std::vector<int>& AudioFileDecoder::sound_tracks() const { return s_->sound_tracks; }
const std::vector<std::string>& AudioFileDecoder::unread_tracks() const { return s_->unread_tracks; }
int AudioFileDecoder::channels() const { return s_->channel_count; }
double AudioFileDecoder::start_seconds() const { return s_->start_seconds; }
DecoderOutput AudioFileDecoder::next_chunk() { return s_->next(); }
const std::vector<FileStretch>& AudioFileDecoder::damaged() const { return s_->damaged; }
void AudioFileDecoder::wait_for_growth(std::chrono::milliseconds quiet, const std::atomic<bool>* cancel) {
  s_->growth_wait = quiet;
  s_->cancel = cancel;
}
bool AudioFileDecoder::still_growing() const { return s_->still_growing; }
std::optional<std::chrono::system_clock::time_point> AudioFileDecoder::changed_at() const {
  if (!s_->growth_seen) return std::nullopt;
  const auto since = std::chrono::seconds(s_->seen_mtime.tv_sec) + std::chrono::nanoseconds(s_->seen_mtime.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

namespace {

// A WAV file's header tells how much sound it should hold, unless it is
// a writer's marker, or a size past the file's end on a file changed just
// now (a recorder's guess): then the length is what is read, and the file
// is worth a wait at its end. A size past the end of a file nobody writes
// is a claim, which a cut file falls short of.
bool wav_states_no_length(const std::optional<WavData>& data, int fd) {
  return data && (data->marker() || (data->placeholder() && changed_just_now(fd)));
}

void wav_stated_length(AudioFileDecoder::State& s, const AVCodecParameters& par) {
  s.expected_frames.reset();
  s.duration_ms.reset();
  const auto data = wav_data_chunk(s.fd);
  if (!data || par.block_align <= 0 || par.sample_rate <= 0) return;
  s.growing_hint = data->placeholder() && changed_just_now(s.fd);
  if (data->marker()) return;
  // A size past the end still tells a cut file from a whole one, unless
  // the read ends on a file still being written (finish()).
  s.expected_frames = data->size / static_cast<uint32_t>(par.block_align);
  s.expected_rate = static_cast<uint32_t>(par.sample_rate);
  if (!wav_states_no_length(data, s.fd)) s.duration_ms = *s.expected_frames * 1000 / s.expected_rate;
}

void forward_ffmpeg_log(void* avcl, int level, const char* format, va_list args) {
  if (level > AV_LOG_WARNING) return;
  static int print_prefix = 1;
  char line[512];
  va_list copy;
  va_copy(copy, args);
  ff->av_log_format_line(avcl, level, format, copy, line, sizeof line, &print_prefix);
  va_end(copy);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.empty()) log::foreign("brindlemark::audio::ffmpeg", spdlog::level::debug, text);
}

}  // namespace

Result<AudioFileDecoder, std::string> open_audio_file_impl(const std::filesystem::path& path, TrackChoice choice) {
  static std::once_flag load_once;
  std::call_once(load_once, [] {
    ff = ffmpeg_api();
    if (ff) ff->av_log_set_callback(forward_ffmpeg_log);
  });
  if (!ff) return Err(ffmpeg_load_error());
  if (!swr_api()) return Err(swr_load_error());
  auto s = std::make_unique<AudioFileDecoder::State>();
  s->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (s->fd < 0) {
    const int e = errno;
    return Err("couldn't open the file: " + std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")");
  }
  if (struct stat st{}; ::fstat(s->fd, &st) == 0) {
    // An empty file is no file type at all; saying it is unsupported would
    // send the user off to convert it.
    if (S_ISREG(st.st_mode) && st.st_size == 0) return Err(std::string(kEmpty));
    s->seen_size = st.st_size;
    s->seen_mtime = st.st_mtim;
  }
  if (const auto data = wav_data_chunk(s->fd); wav_states_no_length(data, s->fd)) s->placeholder_at = data->offset + 4;
  auto* buffer = static_cast<unsigned char*>(ff->av_malloc(kReadBuffer));
  if (!buffer) return Err(std::string(kUnsupportedType));
  s->io = ff->avio_alloc_context(buffer, kReadBuffer, 0, s.get(), read_cb, nullptr, seek_cb);
  if (!s->io) {
    ff->av_free(buffer);
    return Err(std::string(kUnsupportedType));
  }

  // The probe's only hint is the extension, spelled as in the name.
  const auto ext = extension_of(path);
  const std::string hint = ext ? "recording." + *ext : std::string();
  const AVInputFormat* input = nullptr;
  int score = ff->av_probe_input_buffer2(s->io, &input, hint.c_str(), nullptr, 0, kProbeLimit);
  if (score < 0 || !input) return Err(not_a_recording(s->fd, path));
  // A match on the extension alone (a low score) is no container reader
  // accepting the file: a text file named .mp3 is not an MP3. Such a
  // match counts only once its track has given decoded sound below.
  const bool named_only = score <= AVPROBE_SCORE_EXTENSION / 2;

  s->fmt = ff->avformat_alloc_context();
  s->fmt->pb = s->io;
  s->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (const int r = ff->avformat_open_input(&s->fmt, hint.c_str(), input, nullptr); r < 0) {
    s->fmt = nullptr;  // freed by the failed open
    if (named_only) return Err(not_a_recording(s->fd, path));
    // The file is of a type that is read, so the type is not the reason.
    if (std::string_view(input->name).find("mp4") != std::string_view::npos && mp4_without_index(s->fd))
      return Err(std::string(kNoIndex));
    return Err("the recording is damaged: its layout can't be read (" + av_text(r) +
               "), so Brindlemark can't find its sound.");
  }
  ff->avformat_find_stream_info(s->fmt, nullptr);

  int audio_tracks = 0;
  for (unsigned i = 0; i < s->fmt->nb_streams; ++i) {
    const AVCodecParameters* par = s->fmt->streams[i]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_AUDIO || par->codec_id == AV_CODEC_ID_NONE) continue;
    if (s->stream_index < 0 && (choice.track < 0 || choice.track == static_cast<int>(i)))
      s->stream_index = static_cast<int>(i);
    ++audio_tracks;
    if (allowed_codec(par->codec_id) && par->sample_rate > 0) {
      s->sound_tracks.push_back(static_cast<int>(i));
    } else {
      const AVCodecDescriptor* what = ff->avcodec_descriptor_get(par->codec_id);
      s->unread_tracks.push_back("track " + std::to_string(audio_tracks) + " (" +
                                 (what && what->long_name ? std::string(what->long_name) : std::string("its sound")) +
                                 ", which Brindlemark can't read)");
    }
  }
  s->channel = choice.channel;
  if (s->stream_index < 0) {
    if (named_only) return Err(not_a_recording(s->fd, path));
    return Err("the file has no sound in it: it is a " + std::string(input->long_name) +
               " file without a sound track.");
  }
  AVStream* st = s->fmt->streams[s->stream_index];
  const AVCodecParameters* par = st->codecpar;
  // The stream information comes from frames that decoded.
  if (named_only && (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0))
    return Err(not_a_recording(s->fd, path));
  const AVCodec* codec = allowed_codec(par->codec_id) ? ff->avcodec_find_decoder(par->codec_id) : nullptr;
  if (!codec) {
    const AVCodecDescriptor* what = ff->avcodec_descriptor_get(par->codec_id);
    if (!what || !what->long_name) return Err(std::string(kCantRead));
    return Err(std::string("the sound in this file is ") + what->long_name +
               ", a format Brindlemark can't read. Convert it to MP3, M4A or WAV first.");
  }
  s->codec = ff->avcodec_alloc_context3(codec);
  if (!s->codec || ff->avcodec_parameters_to_context(s->codec, par) < 0) return Err(std::string(kCantRead));
  // Every FLAC frame carries a checksum: a damaged frame is refused (and
  // skipped) instead of being played as noise.
  if (par->codec_id == AV_CODEC_ID_FLAC) s->codec->err_recognition |= AV_EF_CRCCHECK | AV_EF_EXPLODE;
  if (ff->avcodec_open2(s->codec, codec, nullptr) < 0) return Err(std::string(kCantRead));
  s->packet = ff->av_packet_alloc();
  s->frame = ff->av_frame_alloc();
  if (!s->packet || !s->frame) return Err(std::string(kCantRead));

  // The length counts only when the file states it (not guessed from the bit rate).
  const auto rate = static_cast<uint32_t>(par->sample_rate);
  s->time_base = st->time_base;
  if (st->start_time != AV_NOPTS_VALUE) s->start_time = st->start_time;
  if (st->time_base.den != 0)
    s->start_seconds = static_cast<double>(s->start_time) * st->time_base.num / st->time_base.den;
  s->channel_count = par->ch_layout.nb_channels;
  if (rate > 0 && st->duration != AV_NOPTS_VALUE && st->duration > 0 &&
      s->fmt->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
    const int64_t frames = ff->av_rescale_q(st->duration, st->time_base, AVRational{1, static_cast<int>(rate)});
    if (frames > 0) {
      s->duration_ms = static_cast<uint64_t>(frames) * 1000 / rate;
      s->expected_frames = static_cast<uint64_t>(frames);
      s->expected_rate = rate;
    }
  }
  const std::string_view input_name(input->name);
  if (input_name.find("wav") != std::string_view::npos) {
    s->kind = AudioFileDecoder::State::Kind::Wav;
    wav_stated_length(*s, *par);
  } else if (input_name == "mp3") {
    s->kind = AudioFileDecoder::State::Kind::Mp3;
  }
  return AudioFileDecoder(std::move(s));
}

namespace decode {

bool is_audio_file(const std::filesystem::path& path) {
  auto ext = extension_of(path);
  if (!ext || !valid_utf8(*ext)) return false;
  std::string lower = *ext;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto& known = recording_extensions();
  return std::find(known.begin(), known.end(), lower) != known.end();
}

const std::vector<std::string>& recording_extensions() {
  // The containers the libraries read sound from; the bytes still decide
  // (a file is opened by what it holds, whatever its name).
  static const std::vector<std::string> known = {"wav", "mp3",  "m4a", "mp4", "aac", "ogg", "oga", "flac", "mkv",
                                                 "mka", "webm", "caf", "mov", "3gp", "amr", "aif", "aiff", "m4b"};
  return known;
}

Result<AudioFileDecoder, std::string> open_audio_file(const std::filesystem::path& path, TrackChoice choice) {
  return open_audio_file_impl(path, choice);
}

Result<uint64_t, std::string> sound_length_ms(const std::filesystem::path& path, const std::atomic<bool>& cancel) {
  auto file = open_audio_file(path);
  if (!file) return Err(std::move(file).error());
  uint64_t samples = 0;
  while (!cancel.load(std::memory_order_relaxed)) {
    DecoderOutput out = file->next_chunk();
    const auto* got = std::get_if<DecoderOutput::Samples>(&out.value);
    if (!got) return samples * 1000 / kPipelineRate;
    samples += got->samples.size();
  }
  return Err(std::string("stopped"));
}

}  // namespace decode
}  // namespace brindlemark
