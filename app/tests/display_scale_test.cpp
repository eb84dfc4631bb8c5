// The display's scale as the resources and the override give it, and the
// window's sizes in pixels at a scale on screens of every size.
#include <gtest/gtest.h>

#include "app/platform/display_scale.h"
#include "app/platform/window.h"

namespace brindlemark {
namespace {

TEST(DisplayScale, TheResourcesGiveXftDpiOver96) {
  const struct {
    const char* resources;
    float scale;
  } cases[] = {
      {"", 1.0f},
      // As xrdb -merge, a desktop's settings daemon and KDE write it.
      {"Xft.dpi:\t192\n", 2.0f},
      {"Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\nXft.hintstyle:\thintslight\nXft.rgba:\trgb\n", 1.5f},
      {"Xft.dpi: 120", 1.25f},
      {"Xft.dpi:192\r\n", 2.0f},
      {"Xcursor.size: 48\nXft.dpi: 96\n", 1.0f},
      // The name beats a looser entry, whichever comes first.
      {"*dpi: 120\nXft.dpi: 192\n", 2.0f},
      {"Xft.dpi: 192\n*dpi: 120\n", 2.0f},
      {"*dpi: 144\n", 1.5f},
      {"Xft*dpi: 192\n*Dpi: 120\n", 2.0f},
      // Another program's dpi, a comment, and values that are no number.
      {"Emacs.dpi: 192\n! Xft.dpi: 192\n", 1.0f},
      {"Xft.dpi: lots\n", 1.0f},
      {"Xft.dpi:\n", 1.0f},
      // Kept within what the window can be drawn at.
      {"Xft.dpi: 960\n", 4.0f},
      {"Xft.dpi: 12\n", 0.5f},
      {"Xft.dpi: 0\n", 1.0f},
      {"Xft.dpi: -192\n", 1.0f},
      // A line continued with a backslash.
      {"Xft.dpi: 1\\\n92\n", 2.0f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(scale_of_resources(c.resources), c.scale) << c.resources;
}

TEST(DisplayScale, GdkScaleOverridesWhenItIsAWholeNumber) {
  const struct {
    const char* value;
    std::optional<float> scale;
  } cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt},   {"1", 1.0f},          {"2", 2.0f},
      {" 3 ", 3.0f},           {"8", 8.0f},          {"0", std::nullopt},  {"9", std::nullopt},
      {"1.5", std::nullopt},   {"two", std::nullopt}, {"-2", std::nullopt}, {"2x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scale_override(c.value), c.scale) << (c.value ? c.value : "(unset)");
}

// The window's logical 1280 x 800 (at least 960 x 600) at the scale, never
// larger than the work area, also when the screen is smaller than them.
TEST(DisplayScale, TheWindowsSizesAreLogicalAndFitTheWorkArea) {
  const struct {
    float scale;
    int area_w, area_h;
    ScaledSizes sizes;
  } cases[] = {
      {1.0f, 1920, 1080, {1280, 800, 960, 600}},   {2.0f, 3840, 2160, {2560, 1600, 1920, 1200}},
      {1.5f, 2560, 1440, {1920, 1200, 1440, 900}}, {2.0f, 2560, 1600, {2560, 1600, 1920, 1200}},
      {1.0f, 1366, 768, {1280, 768, 960, 600}},    {1.0f, 1366, 728, {1280, 728, 960, 600}},
      {1.0f, 640, 480, {640, 480, 640, 480}},      {2.0f, 1920, 1080, {1920, 1080, 1920, 1080}},
      {1.25f, 1280, 720, {1280, 720, 1200, 720}},  {2.0f, 0, 0, {2560, 1600, 1920, 1200}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scaled_sizes(1280, 800, 960, 600, c.scale, c.area_w, c.area_h), c.sizes)
        << c.scale << " on " << c.area_w << "x" << c.area_h;
}

}  // namespace
}  // namespace brindlemark
