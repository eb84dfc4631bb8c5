// An owned file descriptor, closed when it goes out of scope.
//
//   Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
//   if (fd.get() < 0) return error;
//   if (int e = fd.close()) return os_error_text(e);   // a written file's close can fail
#pragma once

#include <unistd.h>

#include <cerrno>

namespace brindlemark {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error that close() can carry for a written file.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc < 0 ? errno : 0;
  }

 private:
  int fd_;
};

}  // namespace brindlemark
