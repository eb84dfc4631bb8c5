#include "app/app.h"

#include <imgui.h>

#include "app/theme/fonts.h"

namespace brindlemark {

std::unique_ptr<App> App::create(CreationContext&, const AppOptions& options) {
  auto app = std::make_unique<App>();
  app->options = options;
  // Fonts and both styles are made once, before the first frame.
  theme::install_fonts(*ImGui::GetIO().Fonts, theme::find_fallback_faces());
  app->styles = theme::build_styles();
  theme::use_style(app->styles, true);
  return app;
}

void App::frame_update(Viewport&) {
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), size, Palette::DARK.page);
}

}  // namespace brindlemark
