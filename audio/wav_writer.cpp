#include "audio/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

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

Result<void, std::string> write_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Err(os_error(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Result<void, std::string> write_at(int fd, off_t offset, uint32_t value) {
  unsigned char b[4];
  put32(b, value);
  if (::lseek(fd, offset, SEEK_SET) < 0) return Err(os_error(errno));
  return write_all(fd, b, 4);
}

}  // namespace

WavWriter::WavWriter(int fd) : fd_(fd) {
  unsigned char* h = buffer_.data();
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
  used_ = kHeaderBytes;
}

WavWriter::WavWriter(WavWriter&& o) noexcept
    : fd_(o.fd_), buffer_(o.buffer_), used_(o.used_), data_bytes_(o.data_bytes_), finalized_(o.finalized_) {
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
  auto r = write_all(fd_, buffer_.data(), used_);
  used_ = 0;
  return r;
}

Result<void, std::string> WavWriter::write_sample(int16_t sample) {
  if (fd_ < 0 || finalized_) return Err(std::string("the audio file is already closed"));
  // The header's 32-bit sizes hold at most 4 GiB less the 36 header bytes
  // that the RIFF size counts.
  if (data_bytes_ > UINT32_MAX - 36 - 2)
    return Err(std::string("the audio file has reached the WAV size limit of 4 GiB"));
  if (used_ == kBufferBytes)
    if (auto r = flush(); !r) return r;
  put16(buffer_.data() + used_, static_cast<uint16_t>(sample));
  used_ += 2;
  data_bytes_ += 2;
  return {};
}

Result<void, std::string> WavWriter::finalize() {
  if (finalized_ || fd_ < 0) return {};
  finalized_ = true;
  Result<void, std::string> first;
  auto keep = [&](Result<void, std::string> r) {
    if (first && !r) first = std::move(r);
  };
  keep(flush());
  keep(write_at(fd_, 4, 36 + data_bytes_));
  keep(write_at(fd_, 40, data_bytes_));
  if (::close(fd_) < 0) keep(Err(os_error(errno)));
  fd_ = -1;
  return first;
}

}  // namespace brindlemark
