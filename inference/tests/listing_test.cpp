// The hub's listing and the pin read back from disk, as pure functions:
// what a listing or a pin file can get wrong, in one table each.
#include "inference/download/listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <functional>

using namespace brindlemark;
using namespace brindlemark::download;
using ::testing::HasSubstr;

namespace {

// Forty lower-case hex digits, the full form of a git commit id. The table below shows that a
// branch name, a number or forty capitals in this place are refused.
constexpr std::string_view COMMIT = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";
// The lengths are those of the digests in hex: 64 digits for a SHA-256, 40 for a git blob id. Each
// filler letter differs from those of the other digests in the listing, so a digest taken from the
// wrong field or file fails the comparison.
const std::string WEIGHTS_SHA(64, 'a');
const std::string CONFIG_BLOB(40, 'b');

// A hub entry that leaves its revision and both digests to the listing.
struct Open {
  // The size has to agree with config.json in listing(), since a listed size that differs from the
  // catalogue's is refused.
  std::array<ModelFile, 1> extra{{{"config.json", "", 20}}};
  ModelCatalogEntry entry{};
  Open() {
    entry.id = "m";
    entry.display_name = "M";
    entry.primary_file = "weights.bin";
    entry.primary_size = 1000;
    entry.extra_files = extra;
    entry.hub_repo = "tester/m";
    entry.revision = "";
  }
};

// The listing as the hub gives it, with fields the program ignores.
nlohmann::json listing() {
  // nlohmann::json turns a braced list into an object when each element is a pair that starts with
  // a string, and into an array otherwise. So "siblings" becomes an array of three objects. The
  // tests change it by index: 1 is weights.bin and 2 is config.json, so a new file belongs at the
  // end.
  return {{"id", "tester/m"},
          {"sha", COMMIT},
          {"private", false},
          {"siblings",
           {{{"rfilename", "README.md"}, {"size", 5}, {"blobId", std::string(40, 'c')}},
            {{"rfilename", "weights.bin"},
             {"size", 1000},
             {"blobId", std::string(40, 'd')},
             {"lfs", {{"sha256", WEIGHTS_SHA}, {"size", 1000}, {"pointerSize", 130}}}},
            {{"rfilename", "config.json"}, {"size", 20}, {"blobId", CONFIG_BLOB}}}}};
}

}  // namespace

TEST(Listing, ParsedIntoAPinOrRefused) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::string error;  // a part of the text; "" when it pins
  };
  const Case cases[] = {
      {"as the hub gives it", [](nlohmann::json&) {}, ""},
      {"size only in the LFS record", [](nlohmann::json& j) { j["siblings"][1].erase("size"); }, ""},
      {"not an object", [](nlohmann::json& j) { j = nlohmann::json::array(); }, "(it is not the hub's JSON)"},
      {"no file list", [](nlohmann::json& j) { j.erase("siblings"); }, "(it lists no files)"},
      {"files not a list", [](nlohmann::json& j) { j["siblings"] = "x"; }, "(it lists no files)"},
      {"no commit", [](nlohmann::json& j) { j.erase("sha"); }, "(it names no 40-character commit)"},
      {"a branch for a commit", [](nlohmann::json& j) { j["sha"] = "main"; }, "(it names no 40-character commit)"},
      {"an upper-case commit", [](nlohmann::json& j) { j["sha"] = std::string(40, 'A'); },
       "(it names no 40-character commit)"},
      {"a commit that is not text", [](nlohmann::json& j) { j["sha"] = 7; }, "(it names no 40-character commit)"},
      {"a file missing", [](nlohmann::json& j) { j["siblings"].erase(2); },
       "config.json is not in the model hub's listing of tester/m at main"},
      {"a file name that is not text", [](nlohmann::json& j) { j["siblings"][2]["rfilename"] = nullptr; },
       "config.json is not in the model hub's listing of tester/m at main"},
      {"another size", [](nlohmann::json& j) { j["siblings"][1]["size"] = 1001; },
       "The model hub lists weights.bin of tester/m with 1001 bytes, but this build expects 1000 bytes"},
      {"a negative size", [](nlohmann::json& j) { j["siblings"][2]["size"] = -20; },
       "(it gives no size for config.json)"},
      {"a size in text", [](nlohmann::json& j) { j["siblings"][2]["size"] = "20"; },
       "(it gives no size for config.json)"},
      {"stored in Xet without its SHA-256",
       [](nlohmann::json& j) {
         // What stays behind is a size of 1000 and a well-formed 40-digit blobId. The refusal
         // shows that neither this blob id nor the 64-digit xetHash may stand in for the missing
         // SHA-256.
         j["siblings"][1].erase("lfs");
         j["siblings"][1]["xetHash"] = std::string(64, 'e');
       },
       "(it gives no checksum for weights.bin)"},
      {"an LFS digest too short", [](nlohmann::json& j) { j["siblings"][1]["lfs"]["sha256"] = std::string(63, 'a'); },
       "(it gives no checksum for weights.bin)"},
      {"a git file without its blob id", [](nlohmann::json& j) { j["siblings"][2].erase("blobId"); },
       "(it gives no checksum for config.json)"},
      {"a blob id in capitals", [](nlohmann::json& j) { j["siblings"][2]["blobId"] = std::string(40, 'B'); },
       "(it gives no checksum for config.json)"},
  };
  const Open open;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that one row's change can't reach the next.
    nlohmann::json j = listing();
    c.change(j);
    auto pin = parse_listing(j.dump(), open.entry);
    if (c.error.empty()) {
      // A failed ASSERT leaves the whole test, not just this row, so later rows then go unrun. It
      // has to come first, because the lines below read the pin.
      ASSERT_TRUE(pin.ok()) << pin.error().display();
      EXPECT_EQ(pin->commit, COMMIT);
      EXPECT_EQ(pin->repo, "tester/m");
      ASSERT_EQ(pin->files.size(), 2u);  // the open files only
      // weights.bin also has a blobId, of forty d's, but its LFS record takes precedence and gives
      // the SHA-256. config.json has no such record, so its blob id is the digest.
      EXPECT_EQ(pin->files.at("weights.bin"), (PinnedFile{1000, DigestKind::Sha256, WEIGHTS_SHA}));
      EXPECT_EQ(pin->files.at("config.json"), (PinnedFile{20, DigestKind::GitBlob, CONFIG_BLOB}));
    } else {
      ASSERT_FALSE(pin.ok());
      EXPECT_EQ(pin.error().kind, ModelError::Kind::Backend);
      EXPECT_THAT(pin.error().text, HasSubstr(c.error));
    }
  }
  // Text that isn't JSON has to come back as an error. An exception from the JSON parser would
  // fail the test here.
  EXPECT_FALSE(parse_listing("<html>Moved</html>", open.entry).ok());
  EXPECT_FALSE(parse_listing("", open.entry).ok());
}

// With a revision and one digest in the catalogue, the listing (asked at
// that revision) gives only the other digest, and its commit is not taken.
TEST(Listing, CatalogueValuesWin) {
  Open open;
  // Differs from the listing's own "sha", so the commit in the pin shows which of the two was
  // taken.
  const std::string rev(40, '1');
  open.entry.revision = rev;
  open.entry.primary_sha256 = WEIGHTS_SHA;
  EXPECT_EQ(listing_revision(open.entry), rev);
  nlohmann::json j = listing();
  j["siblings"][1]["size"] = 5;  // not asked for: the catalogue has its digest
  auto pin = parse_listing(j.dump(), open.entry);
  ASSERT_TRUE(pin.ok()) << pin.error().display();
  EXPECT_EQ(pin->commit, rev);
  EXPECT_EQ(pin->files.size(), 1u);
  EXPECT_TRUE(pin->files.count("config.json"));

  // config.json is still at index 2, and its digest is still open, so its absence is an error. The
  // message names the pinned revision where the table above has "main".
  j["siblings"].erase(2);
  auto missing = parse_listing(j.dump(), open.entry);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().text, HasSubstr("config.json is not in the model hub's listing of tester/m at " + rev));
}

// The same rules hold for a pin read back from disk.
TEST(Listing, PinReadBackFitsOrCountsAsNone) {
  const Open open;
  auto fresh = parse_listing(listing().dump(), open.entry);
  ASSERT_TRUE(fresh.ok());
  // Filled in by hand so that the comparison after the round trip covers this field too.
  fresh->hub = "https://127.0.0.1:4443";
  const std::optional<Pin> back = parse_pin(pin_json(*fresh));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *fresh);
  // A false result means that the pin fits the entry; a true one means that it has to be turned
  // down.
  EXPECT_FALSE(validate_pin(*back, open.entry));

  struct Case {
    const char* name;
    std::function<void(Pin&)> change;
  };
  const Case unfit[] = {
      {"another repository", [](Pin& p) { p.repo = "tester/other"; }},
      {"a short commit", [](Pin& p) { p.commit = "c0ffee"; }},
      {"a file gone", [](Pin& p) { p.files.erase("config.json"); }},
      {"another size", [](Pin& p) { p.files["weights.bin"].size = 999; }},
      {"a damaged digest", [](Pin& p) { p.files["weights.bin"].digest.pop_back(); }},
      {"a git blob id where a SHA-256 belongs",
       [](Pin& p) {
         // The size and the digits stay right and only the kind changes: 40 digits can't be a
         // SHA-256, which needs 64.
         p.files["config.json"] = {20, DigestKind::Sha256, CONFIG_BLOB};
       }},
  };
  for (const Case& c : unfit) {
    SCOPED_TRACE(c.name);
    Pin p = *back;
    c.change(p);
    // The two steps divide the work. parse_pin accepts these pins because their JSON is well
    // formed, even with a digest cut to 63 digits, and validate_pin then finds the misfit against
    // the entry.
    auto reread = parse_pin(pin_json(p));
    ASSERT_TRUE(reread);
    EXPECT_TRUE(validate_pin(*reread, open.entry));
  }
  // Pinned at the listing's commit, then the catalogue learns another.
  Open later;
  // A well-formed revision, so the pin that fitted above now fails only because its commit is a
  // different one.
  later.entry.revision = std::string(40, '2');
  EXPECT_TRUE(validate_pin(*back, later.entry));

  // These texts fail one step earlier than the pins above: parse_pin itself gives nothing, be it
  // for broken JSON, a missing part, a value of the wrong type or a negative size.
  for (const char* damaged :
       {"", "{", "[]", R"({"commit": "x"})", R"({"files": []})", R"({"files": {"a": {"size": -1}}})",
        R"({"files": {"a": {"size": "1"}}})", R"({"files": {"a": 7}})"}) {
    SCOPED_TRACE(damaged);
    EXPECT_FALSE(parse_pin(damaged));
  }
}
