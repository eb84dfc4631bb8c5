#include "library/package.h"

#include <zip.h>

#include <utility>

#include "base/unicode.h"
#include "base/utf8.h"

namespace brindlemark {

Package::Package(Package&& o) noexcept
    : archive_(std::exchange(o.archive_, nullptr)), inflated_(std::exchange(o.inflated_, 0)) {}

Package& Package::operator=(Package&& o) noexcept {
  if (this != &o) {
    if (archive_) zip_discard(archive_);
    archive_ = std::exchange(o.archive_, nullptr);
    inflated_ = std::exchange(o.inflated_, 0);
  }
  return *this;
}

Package::~Package() {
  if (archive_) zip_discard(archive_);
}

std::vector<std::string> Package::entry_names() const {
  std::vector<std::string> names;
  if (!archive_) return names;
  zip_int64_t n = zip_get_num_entries(archive_, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    // The default flag lets libzip take UTF-8 as it is and decode any other
    // name from code page 437, the ZIP format's own default.
    const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    names.emplace_back(name ? name : "");
  }
  return names;
}

Result<Package, std::string> open_package(std::string_view bytes, std::string_view kind) {
  zip_error_t error;
  zip_error_init(&error);
  auto fail = [&]() -> Result<Package, std::string> {
    std::string message = "not a " + std::string(kind) + ": " + zip_error_strerror(&error);
    zip_error_fini(&error);
    return Err(std::move(message));
  };
  // libzip takes no bytes at all for an empty archive, but an empty file is
  // no document of any kind.
  if (bytes.empty()) {
    zip_error_set(&error, ZIP_ER_NOZIP, 0);
    return fail();
  }
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) return fail();
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    zip_source_free(source);
    return fail();
  }
  zip_error_fini(&error);
  Package p;
  p.archive_ = archive;
  return p;
}

std::optional<std::string> read_part_text(Package& package, std::string_view name) {
  if (!package.archive_) return std::nullopt;
  zip_int64_t index = zip_name_locate(package.archive_, std::string(name).c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(package.archive_, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    return std::nullopt;
  // libzip does not hold an entry to its declared size, so the count is ours;
  // nothing is reserved from the declared size either.
  // A part that says it is larger than a part may be is refused unread.
  if (st.size > kMaxPartBytes) return std::nullopt;
  const uint64_t limit = st.size;
  zip_file_t* file = zip_fopen_index(package.archive_, static_cast<zip_uint64_t>(index), 0);
  if (!file) return std::nullopt;
  std::string out;
  // One allocation for the usual part instead of a doubling series (fresh
  // pages are costly), but bounded by what the archive really holds: the
  // declared size alone could be a lie.
  if (st.valid & ZIP_STAT_COMP_SIZE) out.reserve(std::min<uint64_t>(limit, st.comp_size * 32 + 65536));
  char buf[65536];
  bool ok = true;
  for (;;) {
    zip_int64_t n = zip_fread(file, buf, sizeof buf);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    package.inflated_ += static_cast<uint64_t>(n);
    if (out.size() + static_cast<uint64_t>(n) > limit || package.inflated_ > kMaxPackageBytes) {
      ok = false;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  zip_fclose(file);
  if (!ok || !utf8::is_valid(out)) return std::nullopt;
  if (out.capacity() > 2 * out.size() + 65536) out.shrink_to_fit();
  return out;
}

std::optional<std::string> attribute_value(const xml::Event& element, std::string_view local) {
  std::string_view cursor = element.raw;
  xml::Attribute a;
  while (xml::next_attribute(cursor, a))
    if (xml::local_name(a.name) == local) return xml::unescape_value(a.raw_value);
  return std::nullopt;
}

std::optional<std::string> relationship_id(const xml::Event& element) {
  std::string_view cursor = element.raw;
  xml::Attribute a;
  while (xml::next_attribute(cursor, a))
    if (a.name.size() >= 3 && a.name.substr(a.name.size() - 3) == ":id") return xml::unescape_value(a.raw_value);
  return std::nullopt;
}

std::unordered_map<std::string, std::string> read_relationships(std::string_view xml_text, std::string_view base) {
  std::unordered_map<std::string, std::string> map;
  xml::PullReader r(xml_text);
  for (;;) {
    const xml::Event& e = r.next();
    if (e.kind == xml::EventKind::Eof || e.kind == xml::EventKind::Error) break;
    if ((e.kind != xml::EventKind::Start && e.kind != xml::EventKind::Empty) ||
        xml::local_name(e.name) != "Relationship")
      continue;
    auto id = attribute_value(e, "Id");
    auto target = attribute_value(e, "Target");
    if (!id || !target) continue;
    std::string part;
    if (!target->empty() && target->front() == '/') {
      part = target->substr(1);
    } else {
      std::vector<std::string_view> segments;
      auto split = [](std::string_view s, auto&& each) {
        size_t pos = 0;
        while (pos <= s.size()) {
          size_t slash = s.find('/', pos);
          if (slash == std::string_view::npos) slash = s.size();
          each(s.substr(pos, slash - pos));
          pos = slash + 1;
        }
      };
      split(base, [&](std::string_view piece) {
        if (!piece.empty()) segments.push_back(piece);
      });
      std::string_view t = *target;
      split(t, [&](std::string_view piece) {
        if (piece.empty() || piece == ".") return;
        if (piece == "..") {
          if (!segments.empty()) segments.pop_back();
          return;
        }
        segments.push_back(piece);
      });
      for (size_t i = 0; i < segments.size(); ++i) {
        if (i) part += '/';
        part.append(segments[i]);
      }
    }
    map[*id] = std::move(part);
  }
  return map;
}

Result<std::vector<std::string>, std::string> collect_titles(std::string_view xml_text) {
  std::vector<std::string> titles;
  std::optional<std::string> capture;
  xml::PullReader r(xml_text);
  for (;;) {
    const xml::Event& e = r.next();
    switch (e.kind) {
      case xml::EventKind::Eof:
        return titles;
      case xml::EventKind::Error:
        return Err(e.error);
      case xml::EventKind::Start:
        if (xml::local_name(e.name) == "title") capture.emplace();
        break;
      case xml::EventKind::End:
        if (xml::local_name(e.name) == "title" && capture) {
          titles.push_back(std::move(*capture));
          capture.reset();
        }
        break;
      case xml::EventKind::Text:
        if (capture) xml::append_text(*capture, e.raw);
        break;
      case xml::EventKind::Reference:
        if (capture) xml::append_reference(*capture, e.name);
        break;
      default:
        break;
    }
  }
}

std::optional<std::string> package_title(Package& package, std::string_view part) {
  auto text = read_part_text(package, part);
  if (!text) return std::nullopt;
  auto titles = collect_titles(*text);
  if (!titles) return std::nullopt;
  for (const std::string& t : *titles) {
    std::string_view trimmed = unicode::trim(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace brindlemark
