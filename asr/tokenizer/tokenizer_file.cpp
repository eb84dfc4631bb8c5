#include "asr/tokenizer/tokenizer_file.h"

#include <unordered_map>

namespace brindlemark::tokenizer {
namespace {

Result<void, json::Error> read_merge(const json::Reader& rd, const json::Value& v, Merge& out) {
  if (v.kind == json::Kind::String) {
    out = v.str;
    return {};
  }
  if (v.kind == json::Kind::Array && v.items.size() == 2 && v.items[0].kind == json::Kind::String &&
      v.items[1].kind == json::Kind::String) {
    out = std::make_pair(v.items[0].str, v.items[1].str);
    return {};
  }
  return Err(rd.at_end(v, "data did not match any variant of untagged enum Merge"));
}

Result<void, json::Error> read_added(const json::Reader& rd, const json::Value& v, Added& a) {
  const json::Field fields[] = {
      {"id", true, [&](const json::Value& x) { return rd.u32(x).into(a.id); }},
      {"content", true, [&](const json::Value& x) { return rd.string(x).into(a.content); }},
  };
  return rd.record(v, "Added", fields);
}

Result<void, json::Error> read_model(const json::Reader& rd, const json::Value& v, Model& m) {
  const json::Field fields[] = {
      {"vocab", true, [&](const json::Value& x) { return read_vocab(rd, x, m.vocab); }},
      {"merges", false,
       [&](const json::Value& x) {
         return rd.list(x, m.merges, [&](const json::Value& e, Merge& out) { return read_merge(rd, e, out); });
       }},
  };
  return rd.record(v, "Model", fields);
}

}  // namespace

Result<void, json::Error> read_vocab(const json::Reader& rd, const json::Value& v, VocabEntries& out) {
  if (auto r = rd.expect_object(v); !r) return r;
  out.clear();
  out.reserve(v.members.size());
  std::unordered_map<std::string_view, size_t> slot;
  slot.reserve(v.members.size());
  for (const json::Member& m : v.members) {
    auto id = rd.u32(m.value);
    if (!id) return Err(std::move(id).error());
    auto [it, fresh] = slot.emplace(m.key, out.size());
    if (fresh)
      out.emplace_back(m.key, *id);
    else
      out[it->second].second = *id;
  }
  return {};
}

Result<File, json::Error> read_file(std::string_view bytes) {
  auto doc = json::Document::parse(bytes);
  if (!doc) return Err(std::move(doc).error());
  json::Reader rd(*doc);
  File f;
  const json::Field fields[] = {
      {"added_tokens", true,
       [&](const json::Value& x) {
         return rd.list(x, f.added_tokens, [&](const json::Value& e, Added& a) { return read_added(rd, e, a); });
       }},
      {"model", true, [&](const json::Value& x) { return read_model(rd, x, f.model); }},
  };
  if (auto r = rd.record(doc->root(), "File", fields); !r) return Err(std::move(r).error());
  return f;
}

}  // namespace brindlemark::tokenizer
