/*
 * Tests the JSON parser and the typed reader on top of it, mostly through one small record.
 * read_added parses the text, then lets the reader match keys or array positions to a table of
 * fields, whose callbacks store the values; the first failure comes back as text. The tests cover
 * the values read, the exact wording and place of errors, the nesting limit, and lists of numbers.
 */
#include "base/json_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brindlemark;

namespace {

struct Added {
  uint32_t id = 0;
  std::string content;
  // Stays false when the record leaves the field out.
  bool special = false;
};

// A record with two required fields and one optional last one, read the way
// the model-file readers read theirs.
Result<Added, std::string> read_added(std::string_view text) {
  auto doc = json::Document::parse(text);
  if (!doc) return Err(doc.error().text());
  json::Reader rd(*doc);
  Added a;
  // The order matters: an array is read by position, so [3, "b", true] fills id, content and
  // special in turn. The optional field stands last because a shorter array can leave out values
  // just at its end. The callbacks hold references to rd and a, so the table must not outlive
  // them.
  const json::Field fields[] = {
      {"id", true, [&](const json::Value& v) { return rd.u32(v).into(a.id); }},
      {"content", true, [&](const json::Value& v) { return rd.string(v).into(a.content); }},
      {"special", false, [&](const json::Value& v) { return rd.boolean(v).into(a.special); }},
  };
  // The name given here appears in errors such as "expected struct Added".
  auto r = rd.record(doc->root(), "Added", fields);
  if (!r) return Err(r.error().text());
  return a;
}

}  // namespace

TEST(JsonRecord, ReadsObjectsAndArraysSkippingUnknownKeys) {
  struct Case {
    const char* text;
    uint32_t id;
    const char* content;
    bool special;
  };
  const std::vector<Case> cases = {
      {R"({"id": 7, "content": "<|en|>"})", 7, "<|en|>", false},
      {R"({"content": "a", "special": true, "id": 4294967295})", 4294967295u, "a", true},
      {R"({"x": {"deep": [1, {"y": null}]}, "id": 0, "content": "", "x": 3, "lstrip": false})", 0, "", false},
      {R"([3, "b"])", 3, "b", false},
      {R"([3, "b", true])", 3, "b", true},
      {" \t\r\n{\"id\":1,\"content\":\"\\u00e9\\ud83d\\ude00\\n\\\"\"} \n", 1, "\xc3\xa9\xf0\x9f\x98\x80\n\"", false},
  };
  for (const Case& c : cases) {
    auto a = read_added(c.text);
    // Stops the test on a failure, since the lines below read through `a`, which would then hold
    // an error and no record.
    ASSERT_TRUE(a) << c.text << ": " << a.error();
    EXPECT_EQ(a->id, c.id) << c.text;
    EXPECT_EQ(a->content, c.content) << c.text;
    EXPECT_EQ(a->special, c.special) << c.text;
  }
}

TEST(JsonRecord, ErrorTextsAndPlaces) {
  // A column is the number of bytes read so far on the line, so a bad scalar is reported at its
  // last byte: in {"id":-1 the digit 1 is the eighth. A nested array or object is reported before
  // its bracket is read, hence column 6 for {"id":[1]}. After a newline the count restarts at 0. A
  // number of the wrong kind is an "invalid type", while an integer outside the range is an
  // "invalid value".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"id": 1})", "missing field `content` at line 1 column 9"},
      {"{\n  \"id\": 1\n}", "missing field `content` at line 3 column 1"},
      {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":"x","content":"a"})", "invalid type: string \"x\", expected u32 at line 1 column 9"},
      {R"({"id":-1,"content":"a"})", "invalid value: integer `-1`, expected u32 at line 1 column 8"},
      {R"({"id":4294967296,"content":"a"})", "invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
      {R"({"id":1.5,"content":"a"})", "invalid type: floating point `1.5`, expected u32 at line 1 column 9"},
      {R"({"id":null})", "invalid type: null, expected u32 at line 1 column 10"},
      {R"({"id":[1]})", "invalid type: sequence, expected u32 at line 1 column 6"},
      {R"({"id":1,"content":{}})", "invalid type: map, expected a string at line 1 column 18"},
      {R"({"id":1,"content":"a","special":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 37"},
      {R"({"id":1,"content":"a","special":1})", "invalid type: integer `1`, expected a boolean at line 1 column 33"},
      {"[1]", "invalid length 1, expected struct Added with 3 elements at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Added with 3 elements at line 1 column 2"},
      {R"([1,"a",true,4])", "trailing characters at line 1 column 13"},
      {R"("x")", "invalid type: string \"x\", expected struct Added at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected struct Added at line 1 column 4"},
      {R"({"id":1,"content":"a"} x)", "trailing characters at line 1 column 24"},
      {R"({"id":1,"content":"a"}{})", "trailing characters at line 1 column 23"},
      // syntax
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"id":1,})", "trailing comma at line 1 column 9"},
      {R"({"id" 1})", "expected `:` at line 1 column 7"},
      {R"({id:1})", "key must be a string at line 1 column 2"},
      {R"({"id":01})", "invalid number at line 1 column 8"},
      {R"({"id":1e999})", "number out of range at line 1 column 11"},
      {R"({"id":tru})", "expected ident at line 1 column 10"},
      {R"({"id":1 "content":"a"})", "expected `,` or `}` at line 1 column 9"},
      {R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
      {"{\"content\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"content":"\q"})", "invalid escape at line 1 column 14"},
      {R"({"content":"\ud800x"})", "unexpected end of hex escape at line 1 column 19"},
      {R"({"content":"\u12g4"})", "invalid escape at line 1 column 17"},
      {R"({"content":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 18"},
      {R"({"content":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 24"},
      {R"({"content":"\u12)", "EOF while parsing a string at line 1 column 16"},
      {"{\"content\":\"\xff\"}", "invalid unicode code point at line 1 column 13"},
      {R"({"content":"abc)", "EOF while parsing a string at line 1 column 15"},
  };
  for (const auto& [text, expected] : cases) {
    auto a = read_added(text);
    ASSERT_FALSE(a) << text;
    EXPECT_EQ(a.error(), expected) << text;
  }
}

TEST(JsonRecord, DeepNestingIsRefusedNotCrashed) {
  // A parser that calls itself for each level could run out of stack at 100000 levels, so it must
  // stop with an error first. The 120 levels below must still pass.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto doc = json::Document::parse(deep);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "recursion limit exceeded");
  const std::string ok = std::string(120, '[') + std::string(120, ']');
  EXPECT_TRUE(json::Document::parse(ok));
}

TEST(JsonRecord, IdListsAndNumberKinds) {
  auto doc = json::Document::parse(R"([[1, 2, 4294967295], [], [1, -2], [1, "2"], {"a": 1}, 12345678901234567890123])");
  ASSERT_TRUE(doc);
  json::Reader rd(*doc);
  // Refers into doc, which has to stay alive while the items are used.
  const auto& items = doc->root().items;
  auto ok = rd.u32_list(items[0]);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<uint32_t>{1, 2, 4294967295u}));
  // An empty list is a valid result, not a missing one.
  EXPECT_TRUE(rd.u32_list(items[1]));
  // `message` holds the wording alone, without the line and column that text() adds. The error
  // names the element that failed, not the list around it.
  EXPECT_EQ(rd.u32_list(items[2]).error().message, "invalid value: integer `-2`, expected u32");
  EXPECT_EQ(rd.u32_list(items[3]).error().message, "invalid type: string \"2\", expected u32");
  EXPECT_EQ(rd.u32_list(items[4]).error().message, "invalid type: map, expected a sequence");
  // an integer beyond 64 bits is a floating-point number
  EXPECT_EQ(items[5].number, json::NumberKind::Float);
  // The value has 23 digits, while 64 bits end near 1.8e19. It is refused as an integer and not
  // rounded or cut to fit.
  EXPECT_EQ(rd.u64(items[5]).error().message, "invalid type: floating point `1.2345678901234568e+22`, expected u64");
}
