// The dialog host: draws the pending dialogs over the window after the
// panels and carries out the answers. The five modal kinds (recording
// notice, delete meeting, delete model, delete conversation, error) are
// taken in that order and one of them is shown at a time: the first
// pending; when it is answered the next pending one begins in the same
// frame. The source preview is an ordinary window kept above the page.
//
//   views::dialog_host(app);        // each frame, after the central panel
//   views::close_stray_dialogs();   // frames without the host (setup page)
#pragma once

namespace brindlemark {

class App;

namespace views {

void dialog_host(App& app);
// Closes a modal left open by a frame that no longer draws it, so that no
// invisible modal keeps blocking the window.
void close_stray_dialogs();

}  // namespace views
}  // namespace brindlemark
