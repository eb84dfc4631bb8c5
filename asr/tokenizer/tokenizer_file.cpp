/*
 * Parses the JSON bytes once and walks the resulting value tree twice: first through tables of
 * named fields that fill a File, then through a check of the two text-processing steps. Each
 * field's lambda writes by reference into the File being built, and nested records and lists are
 * read by further calls of the same kind. The first error at any level ends the read and goes back
 * to the caller, so a partly filled File is never returned.
 */
#include "asr/tokenizer/tokenizer_file.h"

#include <unordered_map>

namespace brindlemark::tokenizer {
namespace {

// The JSON shape alone picks the variant. A string such as "a b" is kept whole and not split here,
// while ["a", "b"] becomes a pair, whose texts may hold spaces themselves. An array of another
// length, or with an item that is not a string, is an error.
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

// Gives an empty string when the value is not an object or has no string "type"; the error
// messages then say "given" instead of quoting a name.
std::string type_of(const json::Value& v) {
  if (v.kind == json::Kind::Object)
    for (const json::Member& m : v.members)
      if (m.key == "type" && m.value.kind == json::Kind::String) return m.value.str;
  return {};
}

// A null pointer means the key is absent, which differs from a key whose value is JSON null, so
// callers test for both.
const json::Value* member(const json::Value& v, std::string_view key) {
  for (const json::Member& m : v.members)
    if (m.key == key) return &m.value;
  return nullptr;
}

// The tokenizer applies no normalizer and splits text the byte-level way
// (GPT-2's rule, no prefix space): a file asking for anything else would
// give ids the model was not trained on, so it is refused by name.
Result<void, json::Error> check_text_steps(const json::Reader& rd, const json::Value& root) {
  if (root.kind != json::Kind::Object) return {};
  if (const json::Value* n = member(root, "normalizer"); n && n->kind != json::Kind::Null) {
    const std::string type = type_of(*n);
    return Err(rd.at_end(*n, "the normalizer " + (type.empty() ? std::string("given") : "`" + type + "`") +
                                 " is not one Brindlemark implements (it implements none)"));
  }
  const json::Value* p = member(root, "pre_tokenizer");
  if (!p || p->kind == json::Kind::Null) return {};
  // A pre_tokenizer that is not an object gets an empty type and fails the next test, so its
  // members are searched only when it is an object.
  const std::string type = type_of(*p);
  std::string why;
  if (type != "ByteLevel") {
    why = "the pre_tokenizer " + (type.empty() ? std::string("given") : "`" + type + "`") +
          " is not one Brindlemark implements (it implements `ByteLevel`)";
  } else {
    // The library's defaults: a prefix space, and the split rule on.
    const json::Value* prefix = member(*p, "add_prefix_space");
    const json::Value* regex = member(*p, "use_regex");
    // The two flags have opposite rules for a missing key. {"type": "ByteLevel"} is refused
    // because the prefix space counts as on; adding "add_prefix_space": false makes it pass, with
    // "use_regex" absent or true.
    if (!prefix || prefix->kind != json::Kind::Bool || prefix->boolean)
      why = "the pre_tokenizer `ByteLevel` with add_prefix_space is not one Brindlemark implements";
    else if (regex && (regex->kind != json::Kind::Bool || !regex->boolean))
      why = "the pre_tokenizer `ByteLevel` without use_regex is not one Brindlemark implements";
  }
  if (!why.empty()) return Err(rd.at_end(*p, why));
  return {};
}

}  // namespace

Result<void, json::Error> read_vocab(const json::Reader& rd, const json::Value& v, VocabEntries& out) {
  if (auto r = rd.expect_object(v); !r) return r;
  out.clear();
  out.reserve(v.members.size());
  // Maps each text to its index in `out`. For {"a": 1, "b": 2, "a": 5} the second "a" finds slot 0
  // and overwrites its id, giving a=5, b=2.
  std::unordered_map<std::string_view, size_t> slot;
  slot.reserve(v.members.size());
  for (const json::Member& m : v.members) {
    auto id = rd.u32(m.value);
    if (!id) return Err(std::move(id).error());
    // out.size() is the index a new entry is about to take; when the text is already known,
    // emplace changes nothing and returns the earlier slot.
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
  // The fields are read before the text steps are checked, so a malformed record is reported ahead
  // of a refused normalizer or pre_tokenizer.
  if (auto r = rd.record(doc->root(), "File", fields); !r) return Err(std::move(r).error());
  if (auto r = check_text_steps(rd, doc->root()); !r) return Err(std::move(r).error());
  return f;
}

}  // namespace brindlemark::tokenizer
