// The contents of the eight modal dialogs: the recording notice, the five
// confirmations of a removal, the error message and the question at a close that
// would lose waiting writes. Each draws a 440-point column
// (heading, text, buttons at the right) inside the dialog host's modal and
// reports which of its buttons was clicked in this frame; the host decides
// what the answer does.
//
//   views::DeleteAnswer a = views::delete_meeting_body(title);
//   if (a.remove) { request.reset(); app.delete_meeting(id); }
//   else if (a.keep) request.reset();
#pragma once

#include <string>
#include <string_view>

namespace brindlemark::views {

inline constexpr float kDialogContentWidth = 440;

struct ConsentAnswer {
  bool start = false;
  bool cancel = false;
};
struct DeleteAnswer {
  bool remove = false;  // "Delete" (or "Remove", "Stop watching")
  bool keep = false;
};
struct MoveModelsAnswer {
  bool move = false;   // "Move them"
  bool leave = false;  // "Leave them there"
  bool cancel = false;
};
struct ErrorAnswer {
  bool ok = false;
};
struct CloseAnswer {
  bool wait = false;   // "Keep waiting"
  bool lose = false;   // "Close and lose them"
  bool close = false;  // "Close", once nothing waits but some writes were refused
  bool stay = false;   // "Stay open"
};
// The close dialog's words: what still waits (empty once nothing does),
// what the file refused for good meanwhile (empty while nothing was), and
// whether "Keep waiting" was chosen.
struct CloseQuestion {
  std::string waiting;
  std::string lost;
  bool kept = false;
};

ConsentAnswer consent_body();
DeleteAnswer delete_meeting_body(std::string_view meeting_title);
DeleteAnswer delete_model_body(std::string_view model_name);
DeleteAnswer delete_thread_body(std::string_view conversation_title);
// A library source out of the library; a watched folder no longer watched.
DeleteAnswer remove_source_body(std::string_view source_title);
DeleteAnswer stop_watching_body(std::string_view folder);
// A new models folder while the old one holds `what` (see
// App::ModelsFolderChange).
MoveModelsAnswer move_models_body(std::string_view from, std::string_view to, std::string_view what);
ErrorAnswer error_body(std::string_view text);
// Closing while writes wait: how many and why. After "Keep waiting" it
// stays up and says what comes next; once writes were refused it says how
// many and why, and closes only by the user's "Close".
CloseAnswer close_body(const CloseQuestion& q);

}  // namespace brindlemark::views
