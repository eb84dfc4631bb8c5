// The application object: owns the program's state on the GUI thread and
// draws one frame at a time.
//
// The window's run loop creates it once the window exists (App::create) and
// calls frame_update for every frame; it never blocks.
#pragma once

#include <memory>

#include "app/cli.h"
#include "app/platform/window.h"
#include "app/theme/style.h"

namespace brindlemark {

class App final : public Application {
 public:
  static std::unique_ptr<App> create(CreationContext& cc, const AppOptions& options);
  void frame_update(Viewport& viewport) override;

  AppOptions options;
  theme::Styles styles;
};

}  // namespace brindlemark
