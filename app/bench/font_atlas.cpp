// What the font atlas costs as the user's text brings new characters: each
// set is built as the window builds it (on a background thread at its low
// priority), and the table gives its build time (wall and the thread's own
// CPU), its texture, the memory the build peaks at and the process keeps
// once it is done, and what an RGBA copy of it takes (memory and time):
// the window uploads one byte a pixel instead, and makes that copy only
// where OpenGL is older than 3.3.
//
//   bench_font_atlas                # idle
//   bench_font_atlas --busy 4       # with four cores kept busy meanwhile
//
// The sets grow as a year of meetings would make them: the quick set of the
// first frame; the full set; the full set once titles in Cyrillic,
// Devanagari, Arabic, Hebrew, Japanese and emoji were drawn; then once 3,000
// ideographs and 500 Hangul syllables were drawn as well; then once a CJK
// document's 24,000 distinct ideographs were, more than a texture holds in
// every font. Noted characters stay noted, so each set holds those of the
// sets before it (as far as the texture has room).
#include <imgui.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/theme/fonts.h"
#include "base/platform/cpu_budget.h"
#include "base/unicode.h"

using namespace brindlemark;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The process's resident memory (or its peak), from /proc, once the
// allocator has given back what it can, as the window does after a swap.
double status_mib(const char* key) {
  malloc_trim(0);
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
  return 0;
}
double rss_mib() { return status_mib("VmRSS:"); }
// Starts counting the peak afresh.
void reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

struct Built {
  ImFontAtlas* atlas = nullptr;
  double wall_ms = 0, cpu_ms = 0;
};

// As the window's builder does it: fallback faces found, every font added
// and rasterised, on a thread at background priority.
Built build(theme::GlyphSet set) {
  Built b;
  std::thread t([&] {
    cpu::enter_background();
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_ms();
    b.atlas = IM_NEW(ImFontAtlas)();
    if (set == theme::GlyphSet::Quick)
      theme::install_fonts(*b.atlas, {}, set);
    else
      theme::install_fonts(*b.atlas, theme::find_fallback_faces(), set);
    b.cpu_ms = thread_cpu_ms() - c0;
    b.wall_ms = ms_since(t0);
  });
  t.join();
  return b;
}

void note(const ImFontAtlas& atlas, const std::string& text) {
  for (ImFont* f : atlas.Fonts) theme::need_glyphs(f, text);
}

std::string ideographs(char32_t from, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) unicode::append_utf8(s, from + char32_t(i));
  return s;
}

void row(const char* name, theme::GlyphSet set) {
  const double rss0 = rss_mib();
  reset_peak();
  Built b = build(set);
  const double peak = status_mib("VmHWM:");
  const double rss_built = rss_mib();
  // What the window's thread does with a new atlas: the RGBA copy the
  // renderer uploads (unless the builder made it already).
  const auto t0 = Clock::now();
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  b.atlas->GetTexDataAsRGBA32(&px, &w, &h);
  const double convert_ms = ms_since(t0);
  const double rss_rgba = rss_mib();
  size_t glyphs = 0;
  for (ImFont* f : b.atlas->Fonts) glyphs += size_t(f->Glyphs.Size);
  std::printf("%-34s %9.0f %9.0f %6dx%-6d %8.1f %9.1f %9.1f %9.1f %9.1f %9zu\n", name, b.wall_ms, b.cpu_ms, w, h,
              double(w) * h * 4 / (1 << 20), peak - rss0, rss_built - rss0, rss_rgba - rss0, convert_ms, glyphs);
  std::fflush(stdout);
  IM_DELETE(b.atlas);
}

}  // namespace

int main(int argc, char** argv) {
  int busy = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--busy") == 0 && i + 1 < argc) {
      busy = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_font_atlas [--busy N]\n");
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  for (int i = 0; i < busy; ++i)
    spinners.emplace_back([&] {
      volatile uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  double load[3] = {};
  if (getloadavg(load, 3) < 1) load[0] = -1;
  std::printf("%d cores kept busy; %ld processors; load average %.1f at start\n", busy, sysconf(_SC_NPROCESSORS_ONLN),
              load[0]);
  std::printf("%-34s %9s %9s %13s %8s %9s %9s %9s %9s %9s\n", "set", "wall ms", "cpu ms", "texture", "RGBA MiB",
              "peak+MiB", "held+MiB", "+RGBA MiB", "RGBA ms", "glyphs");
  row("quick (first frame)", theme::GlyphSet::Quick);
  row("full", theme::GlyphSet::Full);
  {
    ImFontAtlas first;
    theme::install_fonts(first, {});
    note(first,
         "\u0412\u0441\u0442\u0440\u0435\u0447\u0430 \u0431\u044E\u0434\u0436\u0435\u0442 "
         "\u0928\u092E\u0938\u094D\u0924\u0947 \u091F\u0940\u092E \u0645\u0631\u062D\u0628\u0627 "
         "\u05E9\u05DC\u05D5\u05DD \u4F1A\u8B70\u306E\u8B70\u4E8B\u9332\u2026\u91D1\u66DC\u65E5 "
         "\U0001F600 \U0001F680 \u2713 \u2605 \U0002000B");
  }
  row("full + the scripts' titles", theme::GlyphSet::Full);
  {
    ImFontAtlas first;
    theme::install_fonts(first, {});
    note(first, ideographs(0x4E00, 3000) + ideographs(0xAC00, 500));
  }
  row("full + 3,000 ideographs, 500 Hangul", theme::GlyphSet::Full);
  {
    // A CJK document's worth: more than one texture holds in every font, so
    // the set keeps the most used and boxes the rest.
    ImFontAtlas first;
    theme::install_fonts(first, {});
    note(first, ideographs(0x4E00, 20992) + ideographs(0x3400, 3008));
  }
  row("full + 24,000 ideographs", theme::GlyphSet::Full);
  stop = true;
  for (auto& t : spinners) t.join();
  return 0;
}
