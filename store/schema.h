// The schema's migration steps. Step n brings a database from version n - 1
// to n; the version is kept in PRAGMA user_version.
#pragma once

#include <string_view>

namespace brindlemark::schema {

inline constexpr int kSteps = 10;

// The statements of step n (1 to kSteps), run as one batch.
std::string_view step_sql(int n);

}  // namespace brindlemark::schema
