// The Stats page: four cards with the usage counts the App holds (meetings,
// library items, words transcribed, questions asked), digits grouped by
// thousands. It reads App.stats only and reports nothing.
//
//   pages::stats_page(app.stats);          // inside the page's scroll area
//   pages::group_thousands(1234567);       // "1,234,567"
//   pages::stats_card_width(240);          // 54
#pragma once

#include <cstdint>
#include <string>

#include "store/store.h"

namespace brindlemark::pages {

std::string group_thousands(uint64_t count);
// The width of one of the four cards in a column of that width.
float stats_card_width(float column_width);
// Until the counts are first read (`known`), each card says so instead of a number.
void stats_page(const StoreStats& stats, bool known = true);

}  // namespace brindlemark::pages
