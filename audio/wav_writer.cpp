#include "audio/wav_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brindlemark {

namespace {

std::string os_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// `written` grows by what reached the file, also when the write fails
// part way (a full disk takes part of a buffer).
Result<void, std::string> write_all(int fd, const unsigned char* p, size_t n, uint64_t* written = nullptr) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Err(os_error(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
    if (written) *written += static_cast<uint64_t>(w);
  }
  return {};
}

Result<void, std::string> write_at(int fd, off_t offset, uint32_t value) {
  unsigned char b[4];
  put32(b, value);
  if (::lseek(fd, offset, SEEK_SET) < 0) return Err(os_error(errno));
  return write_all(fd, b, 4);
}

void put_header(unsigned char* h) {
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, 0);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put32(h + 16, 16);
  put16(h + 20, 1);      // integer PCM
  put16(h + 22, 1);      // mono
  put32(h + 24, 16000);  // rate
  put32(h + 28, 32000);  // bytes per second
  put16(h + 32, 2);      // block align
  put16(h + 34, 16);     // bits per sample
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, 0);
}

}  // namespace

WavWriter::WavWriter(int fd) : fd_(fd) {
  put_header(buffer_.data());
  used_ = kHeaderBytes;
}

WavWriter::WavWriter(WavWriter&& o) noexcept
    : fd_(o.fd_),
      buffer_(o.buffer_),
      used_(o.used_),
      data_bytes_(o.data_bytes_),
      on_disk_(o.on_disk_),
      finalized_(o.finalized_),
      behind_from_(o.behind_from_),
      gaps_(std::move(o.gaps_)) {
  o.fd_ = -1;
  o.finalized_ = true;
}

WavWriter::~WavWriter() {
  if (!finalized_) (void)finalize();
}

Result<WavWriter, std::string> create_wav_writer(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Err(os_error(errno));
  return WavWriter(fd);
}

Result<void, std::string> WavWriter::flush() {
  if (used_ == 0) return {};
  // Where the buffer belongs in the file: after the header and every
  // sample taken before it, those the disk refused included.
  const uint64_t start = kHeaderBytes + data_bytes_ - used_;
  Result<void, std::string> r;
  if (on_disk_ < start) {
    // What was refused is made up first: the header, if it was among it,
    // then silence.
    unsigned char header[kHeaderBytes];
    put_header(header);
    static const std::array<unsigned char, kBufferBytes> kSilence{};
    while (r && on_disk_ < start) {
      if (on_disk_ < kHeaderBytes)
        r = write_all(fd_, header + on_disk_, size_t(kHeaderBytes - on_disk_), &on_disk_);
      else
        r = write_all(fd_, kSilence.data(), size_t(std::min<uint64_t>(kBufferBytes, start - on_disk_)), &on_disk_);
    }
  }
  if (r) r = write_all(fd_, buffer_.data(), used_, &on_disk_);
  used_ = 0;
  const auto sample_at = [](uint64_t bytes) { return bytes > kHeaderBytes ? (bytes - kHeaderBytes) / 2 : 0; };
  if (!r) {
    if (!behind_from_) behind_from_ = sample_at(on_disk_);
  } else if (behind_from_) {
    gaps_.push_back({*behind_from_, sample_at(start)});
    behind_from_.reset();
  }
  return r;
}

Result<void, std::string> WavWriter::write_sample(int16_t sample) {
  if (fd_ < 0 || finalized_) return Err(std::string("the audio file is already closed"));
  // The header's 32-bit sizes hold at most 4 GiB less the 36 header bytes
  // that the RIFF size counts.
  if (data_bytes_ > UINT32_MAX - 36 - 2)
    return Err(std::string("the audio file has reached the WAV size limit of 4 GiB"));
  // A buffer the disk refuses still leaves this sample its place in time.
  Result<void, std::string> flushed;
  if (used_ == kBufferBytes) flushed = flush();
  put16(buffer_.data() + used_, static_cast<uint16_t>(sample));
  used_ += 2;
  data_bytes_ += 2;
  return flushed;
}

Result<void, std::string> WavWriter::finalize() {
  if (finalized_ || fd_ < 0) return {};
  finalized_ = true;
  Result<void, std::string> first;
  auto keep = [&](Result<void, std::string> r) {
    if (first && !r) first = std::move(r);
  };
  keep(flush());
  // The header states what the file holds: a buffer the disk refused (all
  // or part of it) is not counted, and an odd byte left by a cut-off write
  // is no sample.
  if (on_disk_ >= kHeaderBytes) {
    const uint32_t data = static_cast<uint32_t>((on_disk_ - kHeaderBytes) & ~uint64_t(1));
    keep(write_at(fd_, 4, 36 + data));
    keep(write_at(fd_, 40, data));
  }
  if (::close(fd_) < 0) keep(Err(os_error(errno)));
  fd_ = -1;
  return first;
}

Result<bool, std::string> complete_wav_header(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? Result<bool, std::string>(false) : Err(os_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) < 0) return Err(os_error(errno));
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_size == 0) {
    // Ended before its first buffer reached the file: a finished file of
    // no sound, which every reader opens.
    unsigned char empty[WavWriter::kHeaderBytes];
    put_header(empty);
    put32(empty + 4, 36);
    if (auto r = write_all(fd, empty, sizeof empty); !r) return Err(r.error());
    return true;
  }
  if (st.st_size <= static_cast<off_t>(WavWriter::kHeaderBytes)) return false;
  unsigned char unfinished[WavWriter::kHeaderBytes];
  put_header(unfinished);
  unsigned char head[WavWriter::kHeaderBytes];
  if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  // Only the exact header this writer starts a file with: anything else is
  // not ours to change.
  if (std::memcmp(head, unfinished, sizeof head) != 0) return false;
  // Whole samples only, and no more than the sizes can state.
  uint64_t data = (static_cast<uint64_t>(st.st_size) - WavWriter::kHeaderBytes) & ~uint64_t{1};
  data = std::min<uint64_t>(data, (UINT32_MAX - 36) & ~uint32_t{1});
  if (auto r = write_at(fd, 40, static_cast<uint32_t>(data)); !r) return Err(r.error());
  if (auto r = write_at(fd, 4, static_cast<uint32_t>(36 + data)); !r) return Err(r.error());
  return true;
}

std::optional<uint64_t> kept_wav_ms(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size == 0) return 0;  // ended before its first buffer
  unsigned char ours[WavWriter::kHeaderBytes];
  put_header(ours);
  unsigned char head[WavWriter::kHeaderBytes];
  if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return std::nullopt;
  // This writer's header but for its two sizes.
  const auto same = [&](size_t from, size_t to) { return std::memcmp(head + from, ours + from, to - from) == 0; };
  if (!same(0, 4) || !same(8, 40)) return std::nullopt;
  uint64_t data = static_cast<uint64_t>(st.st_size) - WavWriter::kHeaderBytes;
  const uint32_t stated = uint32_t(head[40]) | uint32_t(head[41]) << 8 | uint32_t(head[42]) << 16 |
                          uint32_t(head[43]) << 24;
  if (stated > 0) data = std::min<uint64_t>(data, stated);
  return data / 2 * 1000 / 16000;
}

bool wav_header_unfinished(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size == 0) return true;
  unsigned char unfinished[WavWriter::kHeaderBytes];
  put_header(unfinished);
  unsigned char head[WavWriter::kHeaderBytes];
  return ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
         std::memcmp(head, unfinished, sizeof head) == 0;
}

}  // namespace brindlemark
