/*
 * Hands out named spdlog loggers that share one coloured stdout sink, with levels taken from a
 * comma-separated filter in an environment variable. install_logging reads the filter and has to
 * run before the first get, since it returns false and changes nothing once a logger exists. get
 * makes each logger on first request and keeps it, and foreign sends ready-made messages through
 * get. One mutex guards the shared sink, filter and loggers.
 */
#include "base/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace brindlemark::log {

namespace {

// Not recursive, so code that holds it must not call get or install_logging.
std::mutex g_mu;
spdlog::sink_ptr g_sink;
Filter g_filter;
std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> g_loggers;

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Ignores ASCII case. `out` is written only on a match, so callers may use it only after true.
bool parse_level(std::string_view text, spdlog::level::level_enum& out) {
  std::string t;
  for (char c : text) t += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  static const std::pair<const char*, spdlog::level::level_enum> names[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off}};
  for (auto& [n, l] : names)
    if (t == n) { out = l; return true; }
  return false;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  // The cast is needed because isalnum is undefined for negative values, which a plain char may
  // hold.
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  return true;
}

// The caller holds g_mu. An empty NO_COLOR counts as unset, and colour is otherwise forced on,
// even when stdout is not a terminal.
void ensure_sink_locked() {
  if (g_sink) return;
  const char* nc = std::getenv("NO_COLOR");
  bool colour = !(nc && *nc);
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
      colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  // The literal Z in the pattern is true only with the utc time type; spdlog's default is local
  // time.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v",
                                                                   spdlog::pattern_time_type::utc));
  g_sink = sink;
}

}  // namespace

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  size_t best = 0;
  auto level = default_level;
  for (const auto& d : targets) {
    // A target covers itself and whatever lies below it: `a::b` matches `a::b::c` but not `a::bc`.
    bool match = target == d.target ||
                 (target.size() > d.target.size() && target.substr(0, d.target.size()) == d.target &&
                  target.substr(d.target.size(), 2) == "::");
    // The longest match wins whatever the order, and for a target given twice the later directive
    // wins.
    if (match && d.target.size() >= best) {
      best = d.target.size();
      level = d.level;
    }
  }
  return level;
}

Filter parse_filter(std::string_view text, std::vector<std::string>* rejected) {
  Filter f;
  size_t pos = 0;
  // Using <= gives the piece after the last comma its round; pos then becomes size + 1 and ends
  // the loop. Empty pieces are skipped.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string d = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (d.empty()) continue;
    spdlog::level::level_enum level;
    size_t eq = d.find('=');
    if (eq == std::string::npos) {
      // Levels are tried first, so `info` sets the default, while a word that is no level, such as
      // `tokenizer`, becomes a target.
      if (parse_level(d, level))
        f.default_level = level;
      else if (valid_target(d))
        f.targets.push_back({d, spdlog::level::trace});  // a bare target enables everything below it
      else if (rejected)
        rejected->push_back(d);
      continue;
    }
    std::string target = trim(std::string_view(d).substr(0, eq));
    std::string lv = trim(std::string_view(d).substr(eq + 1));
    if (valid_target(target) && parse_level(lv, level))
      f.targets.push_back({target, level});
    else if (rejected)
      rejected->push_back(d);
  }
  return f;
}

bool install_logging() {
  std::lock_guard lock(g_mu);
  if (g_sink && !g_loggers.empty()) return false;
  ensure_sink_locked();
  const char* env = std::getenv("BRINDLEMARK_LOG");
  std::vector<std::string> rejected;
  g_filter = parse_filter(env ? env : "", &rejected);
  // Written straight to stderr, because asking get for a logger here would lock g_mu a second
  // time.
  for (const auto& r : rejected) std::fprintf(stderr, "ignoring invalid log directive: %s\n", r.c_str());
  for (auto& [name, logger] : g_loggers) logger->set_level(g_filter.level_for(name));
  return true;
}

std::shared_ptr<spdlog::logger> get(std::string_view module) {
  // Names without `::` get the prefix, but filter directives do not, so a directive has to spell
  // out `brindlemark::json` to reach the logger asked for as `json`.
  std::string name = module.find("::") == std::string_view::npos ? "brindlemark::" + std::string(module)
                                                                  : std::string(module);
  // Held from the lookup to the insertion, so two threads asking for the same new name share one
  // logger.
  std::lock_guard lock(g_mu);
  if (auto it = g_loggers.find(name); it != g_loggers.end()) return it->second;
  ensure_sink_locked();
  auto logger = std::make_shared<spdlog::logger>(name, g_sink);
  logger->set_level(g_filter.level_for(name));
  logger->flush_on(spdlog::level::warn);
  g_loggers.emplace(name, logger);
  return logger;
}

void foreign(std::string_view target, spdlog::level::level_enum level, std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  // Text that was only line breaks is dropped. The rest is passed as an argument to "{}", so
  // braces in it are not read as format fields.
  if (message.empty()) return;
  get(target)->log(level, "{}", message);
}

}  // namespace brindlemark::log
