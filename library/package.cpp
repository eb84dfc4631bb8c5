#include "library/package.h"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "base/unicode.h"
#include "base/utf8.h"
#include "library/text_decode.h"

namespace brindlemark {

Package::Package(Package&& o) noexcept
    : archive_(std::exchange(o.archive_, nullptr)),
      kind_(std::move(o.kind_)),
      inflated_(std::exchange(o.inflated_, 0)) {}

Package& Package::operator=(Package&& o) noexcept {
  if (this != &o) {
    if (archive_) zip_discard(archive_);
    archive_ = std::exchange(o.archive_, nullptr);
    kind_ = std::move(o.kind_);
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
    const std::string detail =
        "not " + std::string(article_for(kind)) + " " + std::string(kind) + ": " + zip_error_strerror(&error);
    std::string message = cut_off_text(bytes, detail).value_or(damaged_text(kind, detail));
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
  p.kind_ = kind;
  return p;
}

std::string damaged_text(std::string_view kind, std::string_view detail) {
  std::string k(kind);
  for (char& c : k) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string_view what = "an office document";
  if (k == "docx") what = "a Word document";
  if (k == "xlsx") what = "an Excel workbook";
  if (k == "pptx") what = "a PowerPoint presentation";
  if (k == "odt" || k == "ods" || k == "odp") what = "an OpenDocument file";
  return "it is damaged, or it isn't really " + std::string(what) +
         ": open it in the program that made it, save it again and add it again. Details: " + std::string(detail);
}

std::optional<std::string> cut_off_text(std::string_view bytes, std::string_view detail) {
  const auto tail = [&](size_t n) { return bytes.substr(bytes.size() - std::min(bytes.size(), n)); };
  bool cut = false;
  // A first entry's header as writers make it (stored or deflated, a name
  // inside the file), and no end record, which stands in the last 22 bytes
  // and a comment of up to 64 KiB.
  const auto u16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
  };
  if (bytes.starts_with("PK\x03\x04") && bytes.size() >= 30 && (u16(8) == 0 || u16(8) == 8) && u16(26) > 0 &&
      30 + u16(26) <= bytes.size())
    cut = tail(22 + 65535).find("PK\x05\x06") == std::string_view::npos;
  // Readers look for the end marker in the last kilobyte.
  if (bytes.starts_with("%PDF-")) cut = tail(1024).find("%%EOF") == std::string_view::npos;
  if (!cut) return std::nullopt;
  return "the file stops short of its end, as a download or copy that was cut off leaves it: download it (or copy "
         "it) again and add it again. Details: " +
         std::string(detail);
}

std::string_view article_for(std::string_view label) {
  // Letters whose names start with a vowel sound: an ODT, an XLSX.
  constexpr std::string_view vowel_sounding = "AEFHILMNORSX";
  return !label.empty() && vowel_sounding.find(label[0]) != std::string_view::npos ? "an" : "a";
}

namespace {

enum class PartProblem : uint8_t { Missing, TooLarge, Encrypted, Damaged, UnknownEncoding, OverBudget };

struct PartFailure {
  PartProblem problem = PartProblem::Missing;
  std::string detail;  // Damaged: what libzip says; UnknownEncoding: the label
};

std::string failure_text(const std::string& kind, std::string_view name, const PartFailure& f) {
  const std::string part = "the document's " + std::string(name);
  switch (f.problem) {
    case PartProblem::Missing:
      return damaged_text(kind, "the " + kind + " has no " + std::string(name));
    case PartProblem::TooLarge:
      return part + " is larger than 256 MB";
    case PartProblem::Encrypted:
      return part + " is encrypted";
    case PartProblem::Damaged:
      return damaged_text(kind, part + " doesn't unpack: " + f.detail);
    case PartProblem::UnknownEncoding:
      return part + " is in an encoding Brindlemark does not read: \"" + f.detail + "\"";
    case PartProblem::OverBudget:
      break;
  }
  return std::string(kPackageTooLarge);
}

}  // namespace

struct PartReading {
  using Entry = std::unique_ptr<zip_file_t, int (*)(zip_file_t*)>;
  struct Opened {
    Entry entry;
    uint64_t limit;  // the entry's declared size
  };

  // `counts_unread`: a part refused for its declared size still spends the
  // package's budget by that size (capped), as if it had been inflated.
  static Result<Opened, PartFailure> open(Package& package, std::string_view name, bool counts_unread) {
    if (!package.archive_) return Err(PartFailure{});
    zip_int64_t index = zip_name_locate(package.archive_, std::string(name).c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return Err(PartFailure{});
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(package.archive_, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
      return Err(PartFailure{PartProblem::Damaged, zip_strerror(package.archive_)});
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      return Err(PartFailure{PartProblem::Encrypted, {}});
    // libzip does not hold an entry to its declared size, so the count is
    // ours; nothing is reserved from the declared size either.
    // A part that says it is larger than a part may be is refused unread.
    if (st.size > kMaxPartBytes) {
      if (counts_unread) package.inflated_ += std::min<uint64_t>(st.size, kMaxPackageBytes + 1);
      return Err(PartFailure{PartProblem::TooLarge, {}});
    }
    // Closed however the reading ends: a failed allocation below is caught
    // by the extractor, and the program goes on.
    Entry entry(zip_fopen_index(package.archive_, static_cast<zip_uint64_t>(index), 0), zip_fclose);
    if (!entry) return Err(PartFailure{PartProblem::Damaged, zip_strerror(package.archive_)});
    return Opened{std::move(entry), st.size};
  }

  // Up to `n` more inflated bytes into `buf`, counted against the
  // package's budget and the entry's declared size; 0 at the end.
  static Result<size_t, PartFailure> inflate(Package& package, zip_file_t* file, char* buf, size_t n, uint64_t limit,
                                             uint64_t& read) {
    const zip_int64_t got = zip_fread(file, buf, n);
    if (got < 0) return Err(PartFailure{PartProblem::Damaged, zip_file_strerror(file)});
    package.inflated_ += static_cast<uint64_t>(got);
    if (package.over_budget()) return Err(PartFailure{PartProblem::OverBudget, {}});
    if (read + static_cast<uint64_t>(got) > limit)
      return Err(PartFailure{PartProblem::Damaged, "it unpacks to more than its stated size"});
    read += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }

  static Result<std::string, PartFailure> read(Package& package, std::string_view name, bool counts_unread) {
    auto opened = open(package, name, counts_unread);
    if (!opened) return Err(std::move(opened).error());
    const uint64_t limit = opened->limit;
    Entry entry = std::move(opened->entry);
    zip_file_t* const file = entry.get();
    std::string out;
    // One allocation of the declared size (at most a part's limit): a
    // doubling series would hold one and a half times the part while it
    // copies, and spreadsheets inflate far more than 32-fold. A size that
    // lies costs address space, not memory, until the part is given back
    // below.
    out.reserve(static_cast<size_t>(limit));
    char buf[65536];
    uint64_t read = 0;
    for (;;) {
      auto n = inflate(package, file, buf, sizeof buf, limit, read);
      if (!n) return Err(std::move(n).error());
      if (*n == 0) break;
      out.append(buf, *n);
    }
    entry.reset();
    auto text = decode_document_bytes(std::move(out), TextSource::XmlPart);
    if (!text) return Err(PartFailure{PartProblem::UnknownEncoding, std::move(text.error().label)});
    if (text->capacity() > 2 * text->size() + 65536) text->shrink_to_fit();
    return std::move(*text);
  }
};

namespace {

// A piece of a part: large enough that a piece's start tags and the
// reader's set-up are nothing beside it, small beside any bound on memory.
constexpr size_t kPieceBytes = size_t(1) << 20;

// Where the last `item` element in `text` past `from` ends, closed
// (`</item>`) or empty (`<item/>`), its name with or without a prefix;
// npos without one. Only the bytes past `from` are looked at, so that a
// window searched again as it grows is not searched from its start.
size_t after_last_item(std::string_view text, std::string_view item, size_t from) {
  const std::string_view fresh = text.substr(std::min(from, text.size()));
  for (size_t at = fresh.rfind('>'); at != std::string_view::npos && from + at > 0;
       at = at > 0 ? fresh.rfind('>', at - 1) : std::string_view::npos) {
    const size_t gt = from + at;
    const size_t lt = text.rfind('<', gt);
    if (lt == std::string_view::npos) return std::string_view::npos;
    const bool closing = lt + 1 < gt && text[lt + 1] == '/';
    if (!closing && text[gt - 1] != '/') continue;
    const size_t start = lt + (closing ? 2 : 1);
    std::string_view name = text.substr(start, gt - start);
    name = name.substr(0, name.find_first_of(" \t\r\n/"));
    if (const size_t colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    if (name == item) return gt + 1;
  }
  return std::string_view::npos;
}

// Whether a part starting with `start` is in UTF-8: no mark of a wider
// encoding, and no declaration naming another.
bool starts_as_utf8(std::string_view start) {
  if (start.substr(0, 2) == "\xFE\xFF" || start.substr(0, 2) == "\xFF\xFE") return false;
  if (!start.empty() && start[0] == '\0') return false;
  if (start.size() >= 2 && start[1] == '\0') return false;
  if (start.substr(0, 3) == "\xEF\xBB\xBF") start.remove_prefix(3);
  if (start.substr(0, 5) != "<?xml") return true;
  const std::string_view decl = start.substr(0, start.find("?>"));
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return true;
  at = decl.find_first_of("\"'", at);
  if (at == std::string_view::npos) return true;
  const size_t end = decl.find(decl[at], at + 1);
  if (end == std::string_view::npos) return true;
  std::string label;
  for (char c : decl.substr(at + 1, end - at - 1))
    if (c != '-' && c != '_') label += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return label == "utf8";
}

}  // namespace

struct PartPieces::State {
  Package* package;
  std::string name, item;
  PartReading::Entry entry{nullptr, zip_fclose};
  uint64_t limit = 0, read = 0;
  std::string window;
  bool ended = false;
  bool started = false;

  Result<void, std::string> fill(size_t at_least) {
    char buf[65536];
    while (!ended && window.size() < at_least) {
      auto n = PartReading::inflate(*package, entry.get(), buf, sizeof buf, limit, read);
      if (!n) return Err(failure_text(package->kind(), name, n.error()));
      if (*n == 0) {
        ended = true;
        entry.reset();
      }
      window.append(buf, *n);
    }
    return {};
  }
};

PartPieces::PartPieces(std::unique_ptr<State> state) : s_(std::move(state)) {}
PartPieces::PartPieces(PartPieces&&) noexcept = default;
PartPieces& PartPieces::operator=(PartPieces&&) noexcept = default;
PartPieces::~PartPieces() = default;

Result<void, std::string> PartPieces::next(std::string& piece) {
  State& s = *s_;
  // The room of a piece of one large element is given back, not kept for
  // the pieces after it.
  if (piece.capacity() > 4 * kPieceBytes)
    std::string().swap(piece);
  else
    piece.clear();
  if (!s.started) {
    s.started = true;
    if (auto filled = s.fill(kPieceBytes); !filled) return Err(filled.error());
    if (!starts_as_utf8(s.window)) {
      if (auto filled = s.fill(SIZE_MAX); !filled) return Err(filled.error());
      auto text = decode_document_bytes(std::move(s.window), TextSource::XmlPart);
      s.window.clear();
      if (!text)
        return Err(failure_text(s.package->kind(), s.name, {PartProblem::UnknownEncoding, text.error().label}));
      piece = std::move(*text);
      return {};
    }
    if (s.window.substr(0, 3) == "\xEF\xBB\xBF") s.window.erase(0, 3);
  }
  if (auto filled = s.fill(kPieceBytes); !filled) return Err(filled.error());
  size_t cut = std::string::npos;
  for (size_t searched = 0; !s.ended;) {
    cut = after_last_item(s.window, s.item, searched);
    if (cut != std::string::npos) break;
    searched = s.window.size();
    if (auto filled = s.fill(s.window.size() + kPieceBytes); !filled) return Err(filled.error());
  }
  if (cut == std::string::npos) cut = s.window.size();
  if (cut == s.window.size()) {
    // The whole window (one element of most of the part, or its end): its
    // own buffer, not a copy of it beside it.
    piece.swap(s.window);
    s.window.clear();
  } else {
    piece.assign(s.window, 0, cut);
    s.window.erase(0, cut);
    // A window that grew around one large element gives its room back.
    if (s.window.capacity() > 4 * kPieceBytes && s.window.size() < s.window.capacity() / 4) s.window.shrink_to_fit();
  }
  if (!utf8::is_valid(piece)) piece = utf8::lossy(piece);
  return {};
}

Result<std::optional<PartPieces>, std::string> read_part_in_pieces(Package& package, std::string_view name,
                                                                   std::string_view item) {
  auto opened = PartReading::open(package, name, true);
  if (!opened) {
    if (opened.error().problem == PartProblem::Missing) return std::optional<PartPieces>();
    return Err(failure_text(package.kind(), name, opened.error()));
  }
  auto state = std::make_unique<PartPieces::State>();
  state->package = &package;
  state->name = std::string(name);
  state->item = std::string(item);
  state->limit = opened->limit;
  state->entry = std::move(opened->entry);
  return std::optional<PartPieces>(PartPieces(std::move(state)));
}

std::optional<std::string> read_part_text(Package& package, std::string_view name) {
  auto r = PartReading::read(package, name, false);
  if (!r) return std::nullopt;
  return std::move(*r);
}

Result<std::string, std::string> read_needed_part(Package& package, std::string_view name) {
  auto r = PartReading::read(package, name, true);
  if (!r) return Err(failure_text(package.kind(), name, r.error()));
  return std::move(*r);
}

Result<std::optional<std::string>, std::string> read_part_if_present(Package& package, std::string_view name) {
  auto r = PartReading::read(package, name, true);
  if (r) return std::optional<std::string>(std::move(*r));
  if (r.error().problem == PartProblem::Missing) return std::optional<std::string>();
  return Err(failure_text(package.kind(), name, r.error()));
}

namespace {

// Extensions whose content is ordinary text markup to these readers: Word
// and drawing shapes, groups and canvases, text boxes, math, and the later
// Word, drawing, presentation and workbook revisions' additions.
bool understood(std::string_view requires_list) {
  static constexpr std::string_view known[] = {"wps",   "wpg",    "wpc",    "wpi",   "wp14", "w14", "w15", "w16",
                                               "w16se", "w16cid", "w16cex", "w16du", "v",    "o",   "m",   "a14",
                                               "p14",   "p15",    "x14",    "x14ac", "xr",   "mc"};
  for (size_t pos = 0; pos < requires_list.size();) {
    size_t end = requires_list.find(' ', pos);
    if (end == std::string_view::npos) end = requires_list.size();
    const std::string_view prefix = requires_list.substr(pos, end - pos);
    if (!prefix.empty() && std::find(std::begin(known), std::end(known), prefix) == std::end(known)) return false;
    pos = end + 1;
  }
  return true;
}

}  // namespace

const xml::Event* OfficeReader::skip() {
  for (size_t depth = 1; depth > 0;) {
    const xml::Event& e = r_.next();
    if (e.kind == xml::EventKind::Error || e.kind == xml::EventKind::Eof) return &e;
    if (e.kind == xml::EventKind::Start) ++depth;
    if (e.kind == xml::EventKind::End) --depth;
  }
  return nullptr;
}

const xml::Event& OfficeReader::next() {
  for (;;) {
    const xml::Event& e = r_.next();
    if (e.kind != xml::EventKind::Start && e.kind != xml::EventKind::End && e.kind != xml::EventKind::Empty) return e;
    const std::string_view name = xml::local_name(e.name);
    if (e.kind == xml::EventKind::End) {
      --depth_;
      if (!open_.empty() && name == "AlternateContent" && open_.back().depth == depth_) {
        open_.pop_back();
        continue;
      }
      // The end of a branch that was taken.
      if (!open_.empty() && open_.back().depth + 1 == depth_ && (name == "Choice" || name == "Fallback")) continue;
      return e;
    }
    const bool branch = !open_.empty() && open_.back().depth + 1 == depth_ && (name == "Choice" || name == "Fallback");
    if (branch) {
      Open& ac = open_.back();
      const bool take = !ac.taken && (name == "Fallback" || understood(attribute_value(e, "Requires").value_or("")));
      if (take) ac.taken = true;
      if (e.kind == xml::EventKind::Empty) continue;
      if (take) {
        ++depth_;
        continue;
      }
      if (const xml::Event* end = skip()) return *end;
      continue;
    }
    if (name == "AlternateContent") {
      if (e.kind == xml::EventKind::Empty) continue;
      open_.push_back({depth_, false});
      ++depth_;
      continue;
    }
    if (e.kind == xml::EventKind::Start) ++depth_;
    return e;
  }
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

Protection office_protection(std::string_view bytes) {
  if (bytes.substr(0, 8) == "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") return Protection::CompoundFile;
  auto pkg = open_package(bytes, "ODF");
  if (!pkg) return Protection::None;
  auto manifest = read_part_text(*pkg, "META-INF/manifest.xml");
  if (!manifest) return Protection::None;
  xml::PullReader r(*manifest);
  for (;;) {
    const xml::Event& e = r.next();
    if (e.kind == xml::EventKind::Eof || e.kind == xml::EventKind::Error) return Protection::None;
    if ((e.kind == xml::EventKind::Start || e.kind == xml::EventKind::Empty) &&
        xml::local_name(e.name) == "encryption-data")
      return Protection::OpenDocumentEncrypted;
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
