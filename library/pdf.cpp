/*
 * Gets a PDF's text by running a helper process with the bytes on its stdin, then turns the way it
 * ended and what it printed into text or a LibraryError worded for the user. read_pdf_text hands
 * the installed helper and the usual limits to read_pdf_text_with, which does the work. Endings
 * with a message of their own are sorted out first, then other failed exits, and the reply is
 * parsed after a clean exit.
 */
#include "library/pdf.h"

#include <csignal>
#include <cstdint>

#include "base/process.h"
#include "base/utf8.h"
#include "library/document_text.h"
#include "library/extract.h"
#include "library/package.h"

namespace brindlemark {

namespace {

constexpr auto kPdfTimeout = std::chrono::seconds(180);
// Below the wall limit, so a parser spinning on a full core ends with SIGXCPU after 120 seconds,
// while one that waits without computing runs into the 180 seconds instead.
constexpr unsigned kPdfCpuSeconds = 120;

// "3 minutes", "1 second": a limit as the user reads it.
std::string duration_words(uint64_t seconds) {
  // 180 gives "3 minutes", 60 "1 minute" and 90 "90 seconds"; 0 fails the first test and gives "0
  // seconds".
  if (seconds >= 60 && seconds % 60 == 0)
    return std::to_string(seconds / 60) + (seconds == 60 ? " minute" : " minutes");
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace

std::filesystem::path pdf_helper_path() { return std::filesystem::path(executable_dir()) / "brindlemark-pdf-text"; }

Result<std::string, LibraryError> read_pdf_text(const std::filesystem::path& path, std::string_view bytes) {
  return read_pdf_text_with(pdf_helper_path(), path, bytes, kPdfTimeout, kMaxTextBytes);
}

Result<std::string, LibraryError> read_pdf_text_with(const std::filesystem::path& helper,
                                                     const std::filesystem::path& path, std::string_view bytes,
                                                     std::chrono::milliseconds timeout, size_t text_limit) {
  const std::string shown = path_display_text(path);
  const auto failed = [&] {
    return Err(LibraryError::read(shown,
                                  "the PDF reader stopped on it, so it may be damaged: open it in a PDF viewer, "
                                  "print it to a new PDF and add that"));
  };
  // The reader's own words come last, after what the user can do.
  const auto damaged = [&](const std::string& details) {
    if (auto cut = cut_off_text(bytes, details)) return Err(LibraryError::read(shown, std::move(*cut)));
    return Err(LibraryError::read(shown,
                                  "it is damaged, or it isn't really a PDF: open it in a PDF viewer, print it "
                                  "to a new PDF and add that. Details: " +
                                      details));
  };
  const auto too_large = [&] { return Err(LibraryError::read(shown, std::string(kTextTooLarge))); };
  constexpr std::string_view kOk = "OK\n";
  ProcessOptions o;
  o.argv = {helper.string()};
  o.stdin_bytes = std::string(bytes);
  // One byte of room past the largest allowed reply: with a text limit of 10 the cap is 14, and a
  // text of exactly 10 bytes makes 13 with the marker, so it stays below the cap.
  o.stdout_cap = kOk.size() + text_limit + 1;
  o.stderr_cap = 16 * 1024;
  o.on_overflow = OverflowPolicy::Kill;
  o.timeout = timeout;
  o.limits.address_space_bytes = uint64_t(2) << 30;
  o.limits.cpu_seconds = kPdfCpuSeconds;
  o.limits.no_core_dumps = true;
  o.limits.no_file_writes = true;
  o.limits.max_open_files = 16;
  auto run = run_process(std::move(o));
  if (!run)
    return Err(LibraryError::read(shown,
                                  "the PDF reader (brindlemark-pdf-text, installed beside the program) couldn't "
                                  "be started: install the program again. Details: " +
                                      run.error()));
  ProcessOutcome& r = *run;
  // A view into the outcome held by `run`, so `run` has to stay alive and unchanged while the
  // reply is parsed.
  std::string_view out = r.out;
  // The helper was stopped at the text limit while it wrote the pages: the
  // document is whole, only too large.
  if (r.ending == ProcessOutcome::Ending::OutputCapped && out.substr(0, kOk.size()) == kOk) return too_large();
  // A long document and a parser caught in a loop look the same from here:
  // either way the time limit stopped it, and that is what the user is told.
  if (r.ending == ProcessOutcome::Ending::TimedOut) {
    // Rounded up, so 1500 ms is told as 2 seconds and a limit under one second never as 0.
    const auto seconds = static_cast<uint64_t>((timeout.count() + 999) / 1000);
    return Err(LibraryError::read(shown, "reading the PDF took longer than " + duration_words(seconds)));
  }
  if (r.ending == ProcessOutcome::Ending::Signalled && r.signal == SIGXCPU)
    return Err(LibraryError::read(
        shown, "reading the PDF took more than " + duration_words(kPdfCpuSeconds) + " of processor time"));
  // Has to come before the "OK" test: the helper writes that marker ahead of the pages, so a crash
  // halfway leaves a reply that starts well but holds only part of the text.
  if (!r.exited_ok()) return failed();
  if (out.substr(0, kOk.size()) == kOk) {
    out.remove_prefix(kOk.size());
    if (out.size() > text_limit) return too_large();
    return utf8::lossy(out);
  }
  // The first newline ends the kind: in "ERR locked\nIncorrect password" it is at 10, so the kind
  // is the 6 characters from 4 and the message is the rest. Without a newline the reply counts as
  // a failed run.
  size_t eol = out.find('\n');
  if (out.substr(0, 4) != "ERR " || eol == std::string_view::npos) return failed();
  std::string_view kind = out.substr(4, eol - 4);
  std::string message = utf8::lossy(out.substr(eol + 1));
  if (kind == "locked")
    return Err(LibraryError::read(shown, "it is password-protected: save a copy without the password and add that"));
  if (kind == "pdf") return damaged("PDF error: " + message);
  if (kind == "io")
    return Err(
        LibraryError::read(shown, "it couldn't be read to its end: add it again. Details: IO error: " + message));
  if (kind == "format") return damaged("format error: " + message);
  return failed();
}

}  // namespace brindlemark
