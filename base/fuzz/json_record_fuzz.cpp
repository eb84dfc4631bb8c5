// libFuzzer target: the strict JSON reader and record reading on any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json_record.h"

using namespace brindlemark;

// Parses the input bytes as one JSON document and, where that works, reads its root as a record
// with two required and two optional fields, so that the parser, the typed readers and the error
// texts all run on arbitrary bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = json::Document::parse(text);
  if (!doc) {
    (void)doc.error().text();
    // Text that is not JSON is a normal outcome here and ends the run early.
    return 0;
  }
  json::Reader rd(*doc);
  uint32_t id = 0;
  std::string content;
  bool special = false;
  std::vector<uint32_t> list;
  const json::Field fields[] = {
      {"id", true, [&](const json::Value& v) { return rd.u32(v).into(id); }},
      {"content", true, [&](const json::Value& v) { return rd.string(v).into(content); }},
      {"special", false, [&](const json::Value& v) { return rd.boolean(v).into(special); }},
      {"ids", false, [&](const json::Value& v) { return rd.u32_list(v).into(list); }},
  };
  auto r = rd.record(doc->root(), "Added", fields);
  if (!r) (void)r.error().text();
  return 0;
}
