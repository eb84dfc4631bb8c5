// The Library page: the refresh banner when the library is damaged or the
// search model changed since the library was indexed, the card for adding files, folders and pasted
// paths, the watched folders, and every library item with its kind, title
// (a click opens the preview), location and a Remove button. It fills a
// LibraryPageReport that the page host applies after drawing.
//
//   LibraryPageReport r;
//   pages::library_page(app, sources, r);   // inside the page's scroll area
//   apply_library_report(app, r);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/hosts/reports.h"
#include "store/library.h"

namespace brindlemark {

class App;

namespace pages {

// Whether the banner "Search needs a refresh" shows.
bool library_needs_refresh(const App& app);
// The words of the Library page's card while the library is damaged.
std::string library_damage_text(const App& app);
std::string_view source_kind_label(SourceKind kind);
void library_page(App& app, const std::vector<LibrarySource>& sources, LibraryPageReport& report);

}  // namespace pages
}  // namespace brindlemark
