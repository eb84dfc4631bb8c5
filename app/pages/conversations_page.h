// The Conversations page: at the left the list of conversations (current
// or archived ones, with "New", "Archived {n}" and "Back"), at the right a
// card with the open conversation (its editable title, its menu, its turns
// and the ask box) or an invitation to start one. It fills a ChatPageReport
// that the page host applies after both are drawn.
//
//   ChatPageReport r;
//   pages::conversation_list_panel(app, archived_count, r);   // in "chat-list"
//   pages::chat_page_card(app, r);  apply_chat_report(app, r);
#pragma once

#include <cstddef>

#include "app/hosts/reports.h"

namespace brindlemark {

class App;

namespace pages {

void conversation_list_panel(App& app, size_t archived_count, ChatPageReport& report);
void chat_page_card(App& app, ChatPageReport& report);

}  // namespace pages
}  // namespace brindlemark
