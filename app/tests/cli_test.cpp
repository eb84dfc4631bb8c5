#include <gtest/gtest.h>

#include "app/assets/assets.h"
#include "app/cli.h"

using namespace brindlemark;

TEST(CommandLine, Table) {
  struct Case {
    std::vector<std::string> args;
    bool demo;
    std::optional<std::string> tour;
  } cases[] = {
      {{"bm"}, false, std::nullopt},
      {{"bm", "x", "--demo"}, true, std::nullopt},
      {{"bm", "--tour"}, true, "tour"},
      {{"bm", "--tour", "--demo"}, true, "--demo"},
      {{"bm", "--tour", ""}, true, ""},
      {{"bm", "--demo", "--tour", "shots"}, true, "shots"},
      {{"bm", "--tour", "a", "--tour", "b"}, true, "a"},
      {{"bm", "--Demo", "-demo", "--tour=x", "--TOUR"}, false, std::nullopt},
      {{"--demo"}, false, std::nullopt},  // the program's own path is not an option
  };
  for (const auto& c : cases) {
    auto o = parse_command_line(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(o.demo, c.demo);
    ASSERT_EQ(o.tour_folder.has_value(), c.tour.has_value());
    if (c.tour) {
      EXPECT_EQ(o.tour_folder->string(), *c.tour);
    }
  }
}

TEST(CommandLine, WindowOptionsFollowTheMode) {
  auto normal = window_options(parse_command_line({"bm"}));
  EXPECT_EQ(normal.title, "Brindlemark");
  EXPECT_TRUE(normal.resizable);
  EXPECT_FALSE(normal.decorated);
  EXPECT_EQ(normal.width, 1280);
  EXPECT_EQ(normal.height, 800);
  EXPECT_EQ(normal.min_width, 960);
  EXPECT_EQ(normal.min_height, 600);
  EXPECT_EQ(normal.icon.width, 256);
  EXPECT_EQ(normal.icon.height, 256);
  EXPECT_EQ(normal.icon.rgba.size(), 256u * 256 * 4);

  auto demo = window_options(parse_command_line({"bm", "--demo"}));
  EXPECT_EQ(demo.title, "Brindlemark (demo)");
  EXPECT_TRUE(demo.resizable);
  auto tour = window_options(parse_command_line({"bm", "--tour", "t"}));
  EXPECT_EQ(tour.title, "Brindlemark (demo)");
  EXPECT_FALSE(tour.resizable);
}

TEST(CommandLine, BadIconGivesEmptyIcon) {
  const uint8_t junk[] = {1, 2, 3, 4};
  auto icon = decode_icon(junk, sizeof junk);
  EXPECT_TRUE(icon.rgba.empty());
}

TEST(CommandLine, TourFolderIsCreatedWithParents) {
  auto dir = std::filesystem::temp_directory_path() / ("bm-tour-" + std::to_string(getpid())) / "a" / "b";
  prepare_tour_folder(parse_command_line({"bm", "--tour", dir.string()}));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  std::filesystem::remove_all(dir.parent_path().parent_path());
  prepare_tour_folder(parse_command_line({"bm", "--tour", ""}));  // ignored, no crash
}
