// Logging: one sink on standard output, per-target loggers and a filter.
//
// install_logging() runs once at start. The filter comes from
// BRINDLEMARK_LOG, a comma-separated list of directives, each a level
// ("info") or a target with a level ("brindlemark::jobs=debug"); a target
// applies to itself and to every target below it. Unset or empty: errors
// only. Colours are off when NO_COLOR is set to a non-empty value.
//
//   log::get("store")->warn("slow query: {} ms", ms);   // brindlemark::store
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindlemark::log {

struct Directive {
  std::string target;  // empty: the default level
  spdlog::level::level_enum level = spdlog::level::err;
};

struct Filter {
  spdlog::level::level_enum default_level = spdlog::level::err;
  std::vector<Directive> targets;
  // The level that applies to a target: the longest matching directive.
  spdlog::level::level_enum level_for(std::string_view target) const;
};

// Parses a directive list; directives that cannot be read are skipped and
// their texts appended to `rejected`.
Filter parse_filter(std::string_view text, std::vector<std::string>* rejected = nullptr);

// Installs the sink and filter once. False when logging is already
// installed with another sink (the caller stops the process).
bool install_logging();

// The logger of `module` (named "brindlemark::<module>"); a name that
// already holds "::" is used as it stands.
std::shared_ptr<spdlog::logger> get(std::string_view module);

// For records that other libraries hand us through their log callbacks.
void foreign(std::string_view target, spdlog::level::level_enum level, std::string_view message);

}  // namespace brindlemark::log
