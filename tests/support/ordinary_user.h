// Runs a body as an ordinary user: file permissions do not bind the
// superuser, whom the tests may run as. Under the superuser the body runs
// in a child process as "nobody", with the given folder tree opened up to
// it; the body's text comes back through a pipe.
//
//   std::string out = testing::as_ordinary_user(home, [] { return try_write(); });
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace brindlemark::testing {

inline std::string as_ordinary_user(const std::filesystem::path& tree, const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  // Only the test's own folders are opened up; the folders above them
  // (the system's temporary folder) are traversable already.
  ::chmod(tree.c_str(), 0777);
  for (const auto& e : std::filesystem::recursive_directory_iterator(tree))
    if (e.is_directory() && !e.is_symlink()) ::chmod(e.path().c_str(), 0777);
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const std::string text = body();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed";
}

}  // namespace brindlemark::testing
