// The chat items of the open conversation, one after another: each
// question as a bubble at the right with its answer below (a progress line
// while searching and writing, the Markdown text, a red card when no answer
// came, chips for the cited sources), and questions someone asked during a
// live meeting as tinted cards. Reports the cited source the user clicked.
//
//   if (auto pick = views::side_panel_turn_area(app)) report.preview_source = pick;
//   auto pick = views::chat_page_turn_area(app, page_width);
//   views::cited_sources(item);   // the chips' sources, in citing order
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.h"

namespace brindlemark {

class App;

namespace views {

// A clicked source and the passage the answer used.
using SourcePick = std::pair<Uuid, std::optional<std::string>>;

// Whether an item belongs to what is open: the open conversation's items,
// or with none open the items that have no conversation.
bool item_shown(const App& app, const ChatItem& item);
// The sources an answer cites, once each, in the order first cited; cited
// numbers without a source are left out.
std::vector<const TurnSource*> cited_sources(const ChatItem& item);

std::optional<SourcePick> turn_list(App& app);
std::optional<SourcePick> chat_page_turn_area(App& app, float page_width);
std::optional<SourcePick> side_panel_turn_area(App& app);

}  // namespace views
}  // namespace brindlemark
