// brindlemark-pdf-text: the PDF's bytes on stdin, its text on stdout.
//
// PDF parsing runs in this separate program so that a crash, an abort or an
// endless loop inside the PDF library ends this process and not the
// application; the application starts it with limits on memory, CPU time,
// output and wall time. Output: "OK\n" and the pages' text in page order,
// or "ERR <kind>\n<message>" with kind pdf, locked (a password is needed), io
// or format, and exit status 0
// either way. Anything else means the parse failed outright.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr size_t kMaxInput = (size_t(256) << 20) + 1;

bool write_all(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(1, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int report(const char* kind, const std::string& message) {
  std::string out = std::string("ERR ") + kind + "\n" + message;
  return write_all(out.data(), out.size()) ? 0 : 3;
}

// The last message is the one that made the load fail; earlier ones are
// often warnings it went on after ("May not be a PDF file").
void keep_message(const std::string& message, void* closure) {
  std::string_view m = message;
  if (m.rfind("error: ", 0) == 0) m.remove_prefix(7);  // the caller says it is an error
  *static_cast<std::string*>(closure) = std::string(m);
}

}  // namespace

int main() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string input;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return report("io", std::strerror(errno));
    }
    if (n == 0) break;
    input.append(buf, static_cast<size_t>(n));
    if (input.size() > kMaxInput) return report("io", "the input is too large");
  }

  std::string last_error;
  poppler::set_debug_error_function(keep_message, &last_error);
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(input.data(), static_cast<int>(input.size())));
  if (!doc) return report("pdf", last_error.empty() ? "the document could not be opened" : last_error);
  if (doc->is_locked()) return report("locked", last_error.empty() ? "Incorrect password" : last_error);

  if (!write_all("OK\n", 3)) return 3;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    poppler::byte_array text = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    if (i > 0 && !write_all("\n", 1)) return 3;
    if (!text.empty() && !write_all(text.data(), text.size())) return 3;
  }
  return 0;
}
