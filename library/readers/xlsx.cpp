// Excel workbooks: one block per worksheet in workbook order, one line per
// row, cell values as stored (shared strings looked up, booleans as
// TRUE/FALSE, errors dropped, numbers and dates as their stored numbers).
#include "base/unicode.h"
#include "library/readers/readers.h"

namespace brindlemark {

namespace {

constexpr size_t kMaxColumnGap = 64;

Result<std::vector<std::string>, std::string> shared_strings(std::string_view xml_text) {
  std::vector<std::string> list;
  std::optional<std::string> item;
  bool capturing = false;
  int phonetic = 0;
  OfficeReader r(xml_text);
  for (;;) {
    const xml::Event& e = r.next();
    switch (e.kind) {
      case xml::EventKind::Eof:
        return list;
      case xml::EventKind::Error:
        return Err(e.error);
      case xml::EventKind::Start: {
        std::string_view name = xml::local_name(e.name);
        if (name == "si")
          item.emplace();
        else if (name == "t")
          capturing = true;
        else if (name == "rPh")
          ++phonetic;
        break;
      }
      case xml::EventKind::Empty:
        if (xml::local_name(e.name) == "si") list.emplace_back();
        break;
      case xml::EventKind::End: {
        std::string_view name = xml::local_name(e.name);
        if (name == "si") {
          if (item) list.push_back(std::move(*item));
          item.reset();
        } else if (name == "t") {
          capturing = false;
        } else if (name == "rPh") {
          if (phonetic > 0) --phonetic;
        }
        break;
      }
      case xml::EventKind::Text:
        if (item && capturing && phonetic == 0) xml::append_text(*item, e.raw);
        break;
      case xml::EventKind::Reference:
        if (item && capturing && phonetic == 0) xml::append_reference(*item, e.name);
        break;
      default:
        break;
    }
  }
}

// "AB12" is column 27 (0-based); none without leading letters.
std::optional<uint64_t> column_of(std::string_view ref) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < ref.size(); ++i) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    v = v * 26 + static_cast<uint64_t>(c - 'A' + 1);
    if (v > (uint64_t(1) << 40)) return std::nullopt;  // far past any sheet's width
  }
  if (i == 0) return std::nullopt;
  return v - 1;
}

std::optional<uint64_t> index_of(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

struct SheetReader {
  const std::vector<std::string>& strings;
  std::vector<std::string> lines;
  std::vector<std::string> row;
  bool in_cell = false;
  bool capturing = false;
  std::optional<std::string> type;
  std::optional<uint64_t> column;
  std::string value;
  size_t total = 0;

  void end_cell() {
    std::string resolved;
    if (type && type->size() == 1 && ((*type)[0] == 'b' || (*type)[0] == 'e' || (*type)[0] == 's')) {
      std::string_view trimmed = unicode::trim(value);
      switch ((*type)[0]) {
        case 'b':
          resolved = trimmed == "0" ? "FALSE" : trimmed == "1" ? "TRUE" : std::string(trimmed);
          break;
        case 'e':
          break;
        case 's': {
          auto idx = index_of(trimmed);
          if (idx && *idx < strings.size()) resolved = strings[*idx];
          break;
        }
      }
    } else {
      resolved = std::move(value);
    }
    std::string text = collapse_white_space(resolved);
    if (text.empty()) return;
    if (column && *column > row.size() && *column - row.size() <= kMaxColumnGap) row.resize(*column);
    total += text.size() + 1;
    row.push_back(std::move(text));
  }

  Result<void, std::string> read(std::string_view xml_text) {
    OfficeReader r(xml_text);
    for (;;) {
      const xml::Event& e = r.next();
      switch (e.kind) {
        case xml::EventKind::Eof:
          return {};
        case xml::EventKind::Error:
          return Err(e.error);
        case xml::EventKind::Start: {
          std::string_view name = xml::local_name(e.name);
          if (name == "c") {
            in_cell = true;
            type = attribute_value(e, "t");
            auto ref = attribute_value(e, "r");
            column = ref ? column_of(*ref) : std::nullopt;
            value.clear();
          } else if ((name == "v" || name == "t") && in_cell) {
            capturing = true;
          }
          break;
        }
        case xml::EventKind::End: {
          std::string_view name = xml::local_name(e.name);
          if (name == "v" || name == "t") {
            capturing = false;
          } else if (name == "c") {
            end_cell();
            in_cell = false;
          } else if (name == "row") {
            if (!row.empty()) {
              std::string line;
              for (size_t i = 0; i < row.size(); ++i) {
                if (i) line += '\t';
                line += row[i];
              }
              lines.push_back(std::move(line));
            }
            row.clear();
            // Shared strings make a small sheet describe a huge text.
            if (total > kMaxTextBytes) return Err(std::string(kTextTooLarge));
          }
          break;
        }
        case xml::EventKind::Text:
          if (capturing) xml::append_text(value, e.raw);
          break;
        case xml::EventKind::Reference:
          if (capturing) xml::append_reference(value, e.name);
          break;
        default:
          break;
      }
      if (total > kMaxTextBytes) return Err(std::string(kTextTooLarge));
    }
  }
};

}  // namespace

Result<DocumentText, std::string> read_xlsx_text(std::string_view bytes) {
  auto pkg = open_package(bytes, "XLSX");
  if (!pkg) return Err(pkg.error());
  auto workbook = read_needed_part(*pkg, "xl/workbook.xml");
  if (!workbook) return Err(workbook.error());
  std::unordered_map<std::string, std::string> rels;
  if (auto rels_text = read_part_text(*pkg, "xl/_rels/workbook.xml.rels")) rels = read_relationships(*rels_text, "xl");
  std::vector<std::string> strings;
  auto sst = read_part_if_present(*pkg, "xl/sharedStrings.xml");
  if (!sst) return Err(sst.error());
  if (*sst) {
    auto list = shared_strings(**sst);
    if (!list) return Err(list.error());
    strings = std::move(*list);
  }

  std::vector<std::pair<std::string, std::string>> sheets;  // name, part
  xml::PullReader r(*workbook);
  for (;;) {
    const xml::Event& e = r.next();
    if (e.kind == xml::EventKind::Eof) break;
    if (e.kind == xml::EventKind::Error) return Err(e.error);
    if ((e.kind != xml::EventKind::Start && e.kind != xml::EventKind::Empty) || xml::local_name(e.name) != "sheet")
      continue;
    std::string name = attribute_value(e, "name").value_or("");
    auto id = relationship_id(e);
    if (!id) continue;
    auto it = rels.find(*id);
    if (it == rels.end()) continue;
    sheets.emplace_back(std::move(name), it->second);
  }
  if (sheets.empty()) return Err(std::string("the XLSX has no sheets"));

  std::string out;
  for (const auto& [name, part] : sheets) {
    auto text = read_part_if_present(*pkg, part);
    if (!text) return Err(text.error());
    if (!*text) continue;
    SheetReader sheet{strings, {}, {}, false, false, {}, {}, {}, out.size()};
    auto ok = sheet.read(**text);
    if (!ok) return Err(ok.error());
    if (sheet.lines.empty()) continue;
    out += "## " + name + "\n";
    for (const std::string& line : sheet.lines) {
      out += line;
      out += '\n';
    }
    out += '\n';
    if (out.size() > kMaxTextBytes) return Err(std::string(kTextTooLarge));
  }
  if (pkg->over_budget()) return Err(std::string(kPackageTooLarge));
  DocumentText result;
  result.text = std::move(out);
  result.title = package_title(*pkg, "docProps/core.xml");
  return result;
}

}  // namespace brindlemark
