// A page of the shared widgets and a sample meeting summary in Markdown,
// rendered through OpenGL under the test X server in both themes. The PNGs
// land in the build tree (test-output/) for people to look at; the test
// checks the page, surface and accent colours at known places.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl3.h>
#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <filesystem>

#include "app/markdown/markdown.h"
#include "app/testing/gui_harness.h"
#include "app/widgets/list_row.h"
#include "app/widgets/segmented.h"
#include "app/widgets/widgets.h"
#include "app/widgets/window_chrome.h"
#include "tests/support/services.h"

using namespace brindlemark;
using Harness = brindlemark::testing::GuiHarness;

namespace {

// One size serves the GL window, ImGui's display, the pixel read-back and the row stride in
// pixel_at, so a pixel in the picture and a point in ImGui share the same coordinates.
constexpr int kWidth = 1100, kHeight = 860;

// The test looks up "[1]" and "Next meeting: Thursday." from this text by their labels, so
// changing either means changing the lookups too.
const char* kSummary = R"(# Budget review

The team agreed to **move the launch to May** [1] and keep the current
budget, with *one* extra designer from April [2, 3].

## Decisions

1. Launch moves to 12 May [1].
2. Hiring: one designer, `contract` first.
   - Ana writes the brief
   - Ben checks the budget [4]

> Marketing asked for the final date before the end of the week.

```
total = 48 000 EUR
```

---

Next meeting: Thursday.)";

// The values the widgets work on are members, so they persist across the frames drawn from one
// Page.
struct Page {
  std::string search;
  int length = 1;
  bool selected_model = true;
  std::vector<float> levels;
  Page() {
    // The product of two sines lies between -1 and 1, so each level stays within 0 to 1; i = 0
    // gives exactly 0.5.
    for (int i = 0; i < 40; ++i)
      levels.push_back(0.5f + 0.5f * std::sin(float(i) * 0.45f) * std::sin(float(i) * 0.13f));
  }

  // Draws a fixed 470-wide column of widgets and lets the summary card fill the remaining width.
  // Some labels here are what the test later uses to find its sampling points.
  void draw() {
    const float column = 470;
    ImGui::BeginChild("widgets", ImVec2(column, 0));
    theme::page_title("Widgets", std::string_view("Every shared piece of the window"));
    theme::section_heading("Buttons", std::string_view("Four kinds, two sizes"));
    theme::app_button({"Start recording", 0, false, true, theme::ButtonKind::Primary});
    ImGui::SameLine();
    theme::app_button({"Export", 0, false, false, theme::ButtonKind::Secondary});
    ImGui::SameLine();
    theme::app_button({"Later", 0, false, false, theme::ButtonKind::Quiet});
    ImGui::SameLine();
    theme::app_button({"Delete", 0, true, false, theme::ButtonKind::Danger});
    theme::chip("Local", theme::Tone::Neutral);
    ImGui::SameLine();
    theme::chip("Recommended", theme::Tone::Info);
    ImGui::SameLine();
    theme::chip("Included", theme::Tone::Success);
    ImGui::SameLine();
    // The SameLine after the last dot is wanted too: it keeps the app mark on the same row.
    for (auto tone : {theme::DotTone::Idle, theme::DotTone::Info, theme::DotTone::Success, theme::DotTone::Warning,
                      theme::DotTone::Danger}) {
      theme::status_dot(tone);
      ImGui::SameLine();
    }
    theme::app_mark(28);
    // The two cards get opposite values of one flag, so exactly one is drawn as selected.
    theme::choice_card(selected_model, "Whisper small", "Good accuracy on a laptop; about 480 MB.", "Recommended");
    theme::choice_card(!selected_model, "Nemotron streaming", "Fastest live transcript, needs 2 GB.", "Included");
    theme::progress_bar(0.62f, "Downloading Whisper small", "298 of 480 MB");
    theme::meter_pill("Mic", levels, true);
    ImGui::SameLine();
    theme::meter_pill("PC audio", levels, false);
    theme::text_field(search, "Search meetings").add();
    theme::segmented(length, std::vector<std::pair<int, std::string>>{{0, "Short"}, {1, "Normal"}, {2, "Detailed"}});
    theme::list_row(ImGui::GetID("r1"), true, "Budget review", "Today 09:05 · 45 min", false);
    theme::list_row(ImGui::GetID("r2"), false, "Weekly sync with the whole product team and guests",
                    "Yesterday 14:30 · 1 h 5 min", false);
    theme::list_row(ImGui::GetID("r3"), false, "Customer call", "", true);
    ImGui::EndChild();

    ImGui::SameLine(0, 24);
    const Palette& p = theme::current_palette();
    // BeginChild takes its background, padding and rounding from the style at the moment it is
    // called. Popping straight after it keeps the card's look while the nested caption child and
    // the text inside go back to the normal style. The pop count of 2 must match the two pushed
    // variables.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, p.surface);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 20));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 6);
    ImGui::BeginChild("summary", ImVec2(0, 0), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    ImGui::BeginChild("caption", ImVec2(0, 32));
    // Leaves 138 for the three buttons and 16 beyond them: with 560 available the row starts at
    // 406. The SameLine(0, 0) calls add no gap that would use up more.
    ImGui::SetCursorPosX(ImGui::GetContentRegionAvail().x - 46 * 3 - 16);
    theme::window_button(theme::WindowButton::Minimise);
    ImGui::SameLine(0, 0);
    theme::window_button(theme::WindowButton::Maximise);
    ImGui::SameLine(0, 0);
    theme::window_button(theme::WindowButton::Close);
    ImGui::EndChild();
    theme::label(theme::overline_label("SUMMARY"));
    markdown::render(kSummary);
    ImGui::EndChild();
  }
};

// Owns GLFW and one hidden window whose context becomes current on this thread. If GLFW or the
// window cannot be created, window stays null, and the test checks that before any GL call.
struct GlWindow {
  GLFWwindow* window = nullptr;
  GlWindow() {
    if (!glfwInit()) return;
    // Hints only affect windows created after them. The 3.2 core profile asked for here goes with
    // the "#version 150" shaders the ImGui backend is started with.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    window = glfwCreateWindow(kWidth, kHeight, "screenshot", nullptr, nullptr);
    if (window) glfwMakeContextCurrent(window);
  }
  // The window goes before the library; glfwTerminate does nothing if glfwInit had failed.
  ~GlWindow() {
    if (window) glfwDestroyWindow(window);
    glfwTerminate();
  }
};

// Signed ints, so that subtracting two channels can go below zero before std::abs.
struct Pixel {
  int r, g, b;
};

// Expects rows from the top down, 4 bytes per pixel, and a point inside the image; fractions are
// cut off. For (4, 856) the index is (856 * 1100 + 4) * 4 = 3766416.
Pixel pixel_at(const std::vector<uint8_t>& rgba, ImVec2 p) {
  size_t i = (size_t(p.y) * kWidth + size_t(p.x)) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2]};
}

// ImU32 holds red in its lowest byte, then green, then blue. The limit of 3 is for the three
// differences together: one step off in each channel passes, 2 + 1 + 1 does not.
void expect_colour(const std::vector<uint8_t>& rgba, ImVec2 at, ImU32 c, const char* what) {
  Pixel px = pixel_at(rgba, at);
  int r = int(c & 0xFF), g = int((c >> 8) & 0xFF), b = int((c >> 16) & 0xFF);
  EXPECT_LE(std::abs(px.r - r) + std::abs(px.g - g) + std::abs(px.b - b), 3)
      << what << " at " << at.x << "," << at.y << ": " << px.r << " " << px.g << " " << px.b;
}

}  // namespace

// One GL window serves both themes, while the pixel buffer, harness, ImGui backend and page are
// made anew for each. Each round draws the page, saves the PNG and only then checks colours, so
// the picture is there to look at even when a colour check fails.
TEST(Screenshot, WidgetsAndSummaryInBothThemes) {
  BM_REQUIRE_X_SERVER();
  GlWindow gl;
  ASSERT_NE(gl.window, nullptr) << "no OpenGL 3 context on the test X server";
  std::filesystem::path out_dir = BM_TEST_OUTPUT_DIR;
  std::filesystem::create_directories(out_dir);

  for (bool dark : {false, true}) {
    std::vector<uint8_t> rgba(size_t(kWidth) * kHeight * 4);
    brindlemark::testing::HarnessOptions opt;
    opt.display = ImVec2(kWidth, kHeight);
    opt.dark = dark;
    // The backend's NewFrame has to come before ImGui's own, as it sets up the GL objects the
    // drawing needs.
    opt.before_frame = [] { ImGui_ImplOpenGL3_NewFrame(); };
    // Fills the whole of rgba each time it runs, so the picture saved and checked is the last one
    // rendered.
    opt.after_render = [&] {
      glViewport(0, 0, kWidth, kHeight);
      // Whatever ImGui leaves undrawn stays magenta in the picture.
      glClearColor(1, 0, 1, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      glFinish();
      std::vector<uint8_t> flipped(rgba.size());
      // Rows come back without padding, which the copy below relies on with its stride of 1100 * 4
      // = 4400 bytes.
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      // The read must happen before the swap further down, since the back buffer's contents are
      // undefined after it.
      glReadBuffer(GL_BACK);
      glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, flipped.data());
      // OpenGL returns the bottom row first, while PNG and ImGui count from the top: row 0 is
      // taken from row 859.
      for (int row = 0; row < kHeight; ++row)
        std::copy_n(flipped.data() + size_t(kHeight - 1 - row) * kWidth * 4, size_t(kWidth) * 4,
                    rgba.data() + size_t(row) * kWidth * 4);
      glfwSwapBuffers(glfwGetCurrentContext());
    };
    Harness ui(opt);
    // Needs both the current GL context and an ImGui context, so it follows the window and the
    // harness; the shutdown below comes while both still exist.
    ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 150"));
    Page page;
    ui.frames(3, [&] { page.draw(); });
    ImGui_ImplOpenGL3_Shutdown();

    const std::filesystem::path file = out_dir / (dark ? "widgets-dark.png" : "widgets-light.png");
    ASSERT_TRUE(stbi_write_png(file.c_str(), kWidth, kHeight, 4, rgba.data(), kWidth * 4)) << file;
    std::printf("screenshot: %s\n", file.c_str());

    const Palette& p = theme::palette(dark);
    expect_colour(rgba, ImVec2(4, kHeight - 4), p.page, "page");
    const ImRect primary = ui.rect_of("Start recording");
    // A label that was not drawn must stop the test here, as a rectangle without width gives no
    // meaningful point to sample.
    ASSERT_GT(primary.GetWidth(), 0);
    // Close to the left edge at mid height, where the button's fill shows rather than its label.
    expect_colour(rgba, ImVec2(primary.Min.x + 4, primary.GetCenter().y), p.accent, "primary button");
    const ImRect para = ui.rect_of("Next meeting: Thursday.");
    ASSERT_GT(para.GetWidth(), 0);
    // Sampled near the right end of the paragraph's rectangle, where the card must show through
    // instead of text.
    expect_colour(rgba, ImVec2(para.Max.x - 10, para.GetCenter().y), p.surface, "summary card");
    const auto* cite = ui.widgets().find("[1]", widgets::Role::Link);
    ASSERT_NE(cite, nullptr);
    // The citation's glyphs are accent: some pixel inside it is close to it.
    bool accent_seen = false;
    for (float y = cite->rect.Min.y; y < cite->rect.Max.y && !accent_seen; ++y)
      for (float x = cite->rect.Min.x; x < cite->rect.Max.x && !accent_seen; ++x) {
        Pixel px = pixel_at(rgba, ImVec2(x, y));
        int r = int(p.accent & 0xFF), g = int((p.accent >> 8) & 0xFF), b = int((p.accent >> 16) & 0xFF);
        // Smoothed glyph edges blend with the card, so the limit is 24 over the three channels
        // instead of 3: 8 off in each still counts, 9 + 8 + 8 does not. The first match ends both
        // loops.
        accent_seen = std::abs(px.r - r) + std::abs(px.g - g) + std::abs(px.b - b) <= 24;
      }
    EXPECT_TRUE(accent_seen);
  }
}
