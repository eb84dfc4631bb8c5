#include "asr/pipeline/kept_audio.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace brindlemark {

namespace {

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

}  // namespace

// STAND-IN for the audio module's WAV writer: 44-byte header with zero
// sizes, an 8192-byte buffer that starts with the header, and the true
// sizes written at finalize.
class WavFileWriter {
 public:
  static Result<std::unique_ptr<WavFileWriter>, std::string> create(const std::filesystem::path& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return Err(os_error(errno));
    auto w = std::unique_ptr<WavFileWriter>(new WavFileWriter(f));
    return w;
  }
  ~WavFileWriter() { (void)finalize(); }

  Result<void, std::string> write(int16_t s) {
    if (buf_.size() + 2 > kBuffer) {
      if (auto r = flush(); !r) return r;
    }
    buf_.push_back(char(uint16_t(s) & 0xFF));
    buf_.push_back(char(uint16_t(s) >> 8));
    data_ += 2;
    return {};
  }

  Result<void, std::string> finalize() {
    if (!file_) return {};
    Result<void, std::string> out = flush();
    auto put32 = [&](long at, uint32_t v) -> Result<void, std::string> {
      unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
      if (std::fseek(file_, at, SEEK_SET) != 0 || std::fwrite(b, 1, 4, file_) != 4) return Err(os_error(errno));
      return {};
    };
    if (out) out = put32(4, 36 + data_);
    if (out) out = put32(40, data_);
    if (out && std::fflush(file_) != 0) out = Err(os_error(errno));
    if (std::fclose(file_) != 0 && out) out = Err(os_error(errno));
    file_ = nullptr;
    return out;
  }

 private:
  static constexpr size_t kBuffer = 8192;
  explicit WavFileWriter(FILE* f) : file_(f) {
    buf_.reserve(kBuffer);
    const unsigned char header[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                      16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0,
                                      2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    buf_.assign(header, header + 44);
  }
  Result<void, std::string> flush() {
    if (buf_.empty()) return {};
    if (std::fwrite(buf_.data(), 1, buf_.size(), file_) != buf_.size()) {
      buf_.clear();
      return Err(os_error(errno));
    }
    buf_.clear();
    return {};
  }
  FILE* file_;
  std::vector<char> buf_;
  uint32_t data_ = 0;
};

KeptAudioFile::KeptAudioFile(std::unique_ptr<WavFileWriter> w) : writer_(std::move(w)) {}
KeptAudioFile::~KeptAudioFile() = default;

Result<std::unique_ptr<KeptAudioFile>, std::string> KeptAudioFile::create(const std::filesystem::path& path) {
  auto w = WavFileWriter::create(path);
  if (!w) return Err(w.error());
  return std::unique_ptr<KeptAudioFile>(new KeptAudioFile(std::move(*w)));
}

Result<void, std::string> KeptAudioFile::write(int16_t sample) {
  auto r = writer_->write(sample);
  if (r) data_bytes_ += 2;
  return r;
}

Result<void, std::string> KeptAudioFile::finalize() { return writer_->finalize(); }

namespace live {

Result<std::filesystem::path, std::string> create_kept_audio_dir(const std::filesystem::path& root,
                                                                 std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) gmtime_r(&t, &tm);
  const std::string base = fmt::format("{:04}-{:02}-{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return Err(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  // mkdir either makes a new folder or fails: an earlier recording started
  // in the same second (or at the same clock time after a clock change)
  // keeps its files.
  for (int n = 1; n < 10000; ++n) {
    const std::filesystem::path dir = root / (n == 1 ? base : fmt::format("{}-{}", base, n));
    if (::mkdir(dir.c_str(), 0777) == 0) return dir;
    if (errno != EEXIST) return Err(os_error(errno));
  }
  return Err(std::string("no free folder name for ") + base);
}

}  // namespace live

}  // namespace brindlemark
