// The real program's screenshot tour under the test X server.
#include <gtest/gtest.h>
#include <stb_image.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "app/theme/palette.h"
#include "app/tour/tour.h"
#include "tests/support/services.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;

TEST(TourNames, FileNamesAndWaits) {
  EXPECT_EQ(tour_file_name(3, true, 3), "03-dark-meeting-transcript.png");
  EXPECT_EQ(tour_file_name(14, true, 0), "00-dark-setup.png");
  EXPECT_EQ(tour_file_name(13, false, 13), "13-light-transcribing-file.png");
  EXPECT_DOUBLE_EQ(tour_scene_wait(1), 1.5);
  EXPECT_DOUBLE_EQ(tour_scene_wait(12), 5.2);
  EXPECT_DOUBLE_EQ(tour_scene_wait(9), 0.7);
}

uint32_t be32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

TEST(Tour, WritesTwentyEightScreenshotsAndCloses) {
  BM_REQUIRE_X_SERVER();
  const fs::path out = fs::path(BM_TEST_OUTPUT_DIR) / "tour";
  fs::remove_all(out);
  fs::create_directories(out);
  const fs::path home = fs::path(BM_TEST_OUTPUT_DIR) / "tour-home";
  fs::create_directories(home);
  // A display of its own: the tour's window carries the demo title, and
  // other tests look for the demo window on the shared display.
  const std::string cmd =
      "HOME='" + home.string() +
      "' XDG_CONFIG_HOME= XDG_DATA_HOME= xvfb-run -a -s '-screen 0 1920x1080x24 -nolisten tcp' '" BM_APP_EXE
      "' --tour '" +
      out.string() + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string text;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  const int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;

  std::set<std::string> expected;
  for (const char* theme : {"light", "dark"})
    for (unsigned s = 0; s < kTourScenes; ++s)
      expected.insert(fmt::format("{:02}-{}-{}.png", s, theme, tour_scene_name(s)));
  std::set<std::string> written;
  for (const auto& e : fs::directory_iterator(out)) written.insert(e.path().filename().string());
  EXPECT_EQ(written, expected);

  size_t lines = 0;
  for (size_t at = text.find("tour: "); at != std::string::npos; at = text.find("tour: ", at + 1)) ++lines;
  EXPECT_EQ(lines, 28u) << text;

  for (const std::string& name : expected) {
    SCOPED_TRACE(name);
    std::ifstream in(out / name, std::ios::binary);
    unsigned char head[33] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    ASSERT_TRUE(in) << "missing or short";
    EXPECT_EQ(be32(head + 16), 1280u);
    EXPECT_EQ(be32(head + 20), 800u);
    EXPECT_EQ(head[24], 8);  // bits per channel
    EXPECT_EQ(head[25], 6);  // RGBA
    // No status bar on the setup page; a modal's backdrop dims it. The
    // source preview is an ordinary window and leaves it alone.
    if (name.find("-setup") != std::string::npos || name.find("-dialog-") != std::string::npos) continue;
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load((out / name).string().c_str(), &w, &h, &n, 4);
    ASSERT_TRUE(px);
    const unsigned char* at = px + (size_t(h - 6) * size_t(w) + 8) * 4;
    const ImU32 want = name.find("-dark-") != std::string::npos ? Palette::DARK.inset : Palette::LIGHT.inset;
    EXPECT_EQ(at[0], want & 0xFF);
    EXPECT_EQ(at[1], (want >> 8) & 0xFF);
    EXPECT_EQ(at[2], (want >> 16) & 0xFF);
    stbi_image_free(px);
  }
}

}  // namespace
}  // namespace brindlemark
