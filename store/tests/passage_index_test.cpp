// The search's copy of the passages in memory: its hits equal those of a
// scan of every row, bit for bit, on data that strains its bounds and
// after every kind of write, also those of other connections and those
// rolled back.
#include <atomic>
#include <bit>
#include <cmath>
#include <random>
#include <thread>

#include "store/passage_index.h"
#include "store/values.h"
#include "support.h"

namespace brindlemark {
namespace {

using testing::RawDb;
using testing::TempDir;

struct Hit {
  std::string text;
  Uuid source;
  uint32_t score_bits;
  friend bool operator==(const Hit&, const Hit&) = default;
};

std::vector<Hit> bits(const std::vector<SearchHit>& hits) {
  std::vector<Hit> out;
  for (const SearchHit& h : hits) out.push_back(Hit{h.text, h.source_id, std::bit_cast<uint32_t>(h.score)});
  return out;
}

// Every k asked gives the scan's hits; `searcher` may be another Store on
// the same database than the one scanning.
void expect_same_hits(Store& searcher, Store& scanner, const std::vector<float>& q) {
  for (size_t k : {size_t(1), size_t(3), size_t(32), size_t(100000)}) {
    SCOPED_TRACE(k);
    auto fast = searcher.search(q, k);
    auto slow = scanner.search_every_row(q, k);
    ASSERT_TRUE(fast) << fast.error().display();
    ASSERT_TRUE(slow) << slow.error().display();
    ASSERT_EQ(bits(*fast), bits(*slow));
  }
}

using Maker = std::function<std::vector<float>(std::mt19937&, size_t d, size_t n)>;

std::vector<float> gaussian(std::mt19937& rng, size_t d, float scale = 1.0f) {
  std::normal_distribution<float> g(0.0f, scale);
  std::vector<float> v(d);
  for (auto& x : v) x = g(rng);
  return v;
}

TEST(PassageIndex, HitsEqualTheFullScanOnDataThatStrainsTheBounds) {
  const std::vector<float> base = [] {
    std::mt19937 r(3);
    return gaussian(r, 768);
  }();
  struct Case {
    const char* name;
    size_t d;
    Maker make;
  } cases[] = {
      {"random", 768, [](std::mt19937& r, size_t d, size_t) { return gaussian(r, d); }},
      {"odd length", 37, [](std::mt19937& r, size_t d, size_t) { return gaussian(r, d); }},
      // Near copies of one vector: every score within the bound of the others.
      {"near copies", 768,
       [&](std::mt19937& r, size_t d, size_t n) {
         std::vector<float> v(base.begin(), base.begin() + long(d));
         std::uniform_int_distribution<size_t> at(0, d - 1);
         v[at(r)] += float(n % 5) * 1e-6f;
         return v;
       }},
      // Exact copies: ties decided by the order rows are read in.
      {"copies", 64,
       [](std::mt19937& r, size_t d, size_t n) {
         std::mt19937 same(unsigned(n % 4));
         (void)r;
         return gaussian(same, d);
       }},
      // Every value half a step from its code, the errors all of one sign
      // within a row and the values all positive: the error of the codes'
      // product is as large as the bound allows, and decides the order.
      {"errors along the query", 64,
       [](std::mt19937& r, size_t d, size_t n) {
         std::uniform_int_distribution<int> code(1, 100);
         std::vector<float> v(d);
         v[0] = 127.0f;
         for (size_t i = 1; i < d; ++i) v[i] = float(code(r)) + (n % 2 ? 0.49f : -0.49f);
         return v;
       }},
      // Rows of two kinds whose second-layer errors lie along the query,
      // all of one sign within a row: the kind whose codes score higher
      // scores lower, by less than the bound allows. (Past the 600 rows, the
      // maker gives the query: every value 1.)
      {"second errors along the query", 32,
       [](std::mt19937&, size_t d, size_t n) {
         if (n >= 600) return std::vector<float>(d, 1.0f);
         const float s2 = 0.25f / 127.0f, sign = n % 2 ? 1.0f : -1.0f;
         std::vector<float> v(d);
         v[0] = 127.0f;
         v[1] = 3.25f;
         for (size_t i = 2; i < d; ++i) {
           const float code = float(int(i * 37 % 200) - 100) + (i == 2 && sign < 0 ? 10.0f : 0.0f);
           v[i] = float(i % 7) + s2 * (code + 0.49f * sign);
         }
         return v;
       }},
      {"one large value", 96,
       [](std::mt19937& r, size_t d, size_t n) {
         auto v = gaussian(r, d, 1e-3f);
         v[n % d] = 40.0f;
         return v;
       }},
      {"tiny and subnormal", 48, [](std::mt19937& r, size_t d, size_t) { return gaussian(r, d, 1e-39f); }},
      {"mixed magnitudes", 48,
       [](std::mt19937& r, size_t d, size_t n) {
         const float scales[] = {1e-20f, 1.0f, 1e12f, 1e20f};
         return gaussian(r, d, scales[n % 4]);
       }},
      {"not finite", 16,
       [](std::mt19937& r, size_t d, size_t n) {
         auto v = gaussian(r, d);
         if (n % 7 == 0) v[3] = n % 2 ? INFINITY : NAN;
         return v;
       }},
      {"zeros", 33,
       [](std::mt19937& r, size_t d, size_t n) {
         return n % 3 ? gaussian(r, d) : std::vector<float>(d, n % 2 ? 0.0f : -0.0f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    auto store = testing::memory_store();
    std::vector<EmbeddedChunk> chunks;
    for (size_t n = 0; n < 600; ++n) {
      chunks.push_back(EmbeddedChunk{"c" + std::to_string(n), c.make(rng, c.d, n)});
      if (chunks.size() == 50) {
        ASSERT_OK(store.add_source(SourceKind::File, "s", "/s" + std::to_string(n), std::nullopt, chunks));
        chunks.clear();
      }
    }
    // Queries drawn as the rows were, one of them a stored row itself, and
    // one not finite (scanned in full).
    for (size_t n : {size_t(1), size_t(14), size_t(601)}) {
      auto q = c.make(rng, c.d, n);
      expect_same_hits(store, store, q);
    }
    auto stored_row = c.make(rng, c.d, 0);
    expect_same_hits(store, store, stored_row);
    std::vector<float> nan_q(c.d, 1.0f);
    nan_q[0] = NAN;
    expect_same_hits(store, store, nan_q);
  }
}

// Writes after the copy was made, through the store and around it, show in
// the next search from another connection (as a question's job searches).
TEST(PassageIndex, KeptInStepWithEveryWrite) {
  TempDir dir;
  auto file = dir.file("lib.sqlite");
  auto owner = testing::open_store(file);
  std::mt19937 rng(5);
  const size_t d = 64;
  auto add = [&](const std::string& location, size_t n) {
    std::vector<EmbeddedChunk> chunks;
    for (size_t i = 0; i < n; ++i) chunks.push_back(EmbeddedChunk{location + std::to_string(i), gaussian(rng, d)});
    return owner.add_source(SourceKind::File, "t", location, std::nullopt, chunks);
  };
  const auto query = gaussian(rng, d);
  auto check = [&](const char* after) {
    SCOPED_TRACE(after);
    ASSERT_TRUE(testing::written(owner));
    auto reader = Store::open_reader(*owner.read_place());
    ASSERT_TRUE(reader);
    expect_same_hits(*reader, owner, query);
    // The owner's own search shares the same copy.
    expect_same_hits(owner, owner, query);
  };
  for (int i = 0; i < 8; ++i) ASSERT_OK(add("/a" + std::to_string(i), 40));
  check("first");
  ASSERT_OK(add("/b", 40));
  check("an addition");
  auto replaced = add("/a3", 10);  // the source at the location goes, its chunks with it
  ASSERT_OK(replaced);
  check("a replacement");
  ASSERT_OK(owner.delete_source(*replaced));
  check("a delete");
  ASSERT_OK(owner.delete_sources_at("/b"));  // the newest rows: their ids come again
  ASSERT_OK(add("/c", 40));
  check("ids used again");

  // A connection that writes beside the store, watched as the store's own
  // are: a rolled-back write leaves nothing, and ids a rollback freed are
  // taken by the next rows.
  RawDb raw(file);
  PassageWatch watch(raw.conn().handle(), PassageIndex::shared(owner.read_place()->uri));
  const std::string source = owner.list_sources()->front().id.to_string();
  auto insert = [&](const std::string& text, const std::vector<float>& v) {
    auto st = raw.conn().prepare("INSERT INTO chunks (source_id, text, embedding, dim) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_all(source, text, stored::encode_embedding(v), int64_t(v.size())));
    ASSERT_TRUE(st->run());
  };
  raw.exec("BEGIN");
  insert("rolled back", query);
  raw.exec("ROLLBACK");
  check("a rollback");
  raw.exec("BEGIN");
  insert("committed", query);
  raw.exec("UPDATE chunks SET embedding = (SELECT embedding FROM chunks WHERE text = 'a00') WHERE text = 'c0'");
  raw.exec("COMMIT");
  check("a commit of its own");
  raw.exec("DELETE FROM chunks WHERE text = 'committed'");
  check("a delete of its own");
}

// The copy takes 2d + 32 bytes a passage when made, and stays within an
// eighth of that as passages are added one source at a time (a folder
// stored file by file, searched between); removed rows are held until they
// are an eighth of the rows.
TEST(PassageIndex, TakesItsDocumentedSizeAsPassagesComeAndGo) {
  TempDir dir;
  auto owner = testing::open_store(dir.file("lib.sqlite"));
  std::mt19937 rng(9);
  const size_t d = 768;
  auto add = [&](int n) {
    std::vector<EmbeddedChunk> chunks;
    for (int i = 0; i < n; ++i) chunks.push_back(EmbeddedChunk{"p" + std::to_string(i), gaussian(rng, d)});
    return owner.add_source(SourceKind::File, "t", "/doc" + std::to_string(rng()), std::nullopt, chunks);
  };
  const auto query = gaussian(rng, d);
  auto index = PassageIndex::shared(owner.read_place()->uri);
  auto per_passage = [&] {
    EXPECT_TRUE(testing::written(owner));
    EXPECT_TRUE(owner.search(query, 8));
    return double(index->bytes() - sizeof(PassageIndex)) / double(index->passages());
  };
  const double documented = 2.0 * d + 32;
  for (int s = 0; s < 30; ++s) ASSERT_OK(add(100));
  const double made = per_passage();
  EXPECT_DOUBLE_EQ(made, documented);  // made at once
  std::vector<Uuid> added;
  for (int s = 0; s < 1500; ++s) {
    auto id = add(1);
    ASSERT_OK(id);
    added.push_back(*id);
    if (s % 50 == 0) {
      EXPECT_LE(per_passage(), documented * 1.125) << s << " added";
    }
  }
  const double grown = per_passage();
  EXPECT_LE(grown, documented * 1.125);
  for (size_t i = 0; i < added.size(); i += 2) ASSERT_OK(owner.delete_source(added[i]));
  const double removed = per_passage();
  EXPECT_LE(removed, documented * 1.125 * 8 / 7) << "after removals";
  std::printf("bytes a passage at d = %zu: %.0f made, %.0f after 1,500 added one at a time, %.0f after 750 removed\n",
              d, made, grown, removed);
}

// Writes that end while the copy is first made (in the background, on a
// reader's connection of its own, as the program makes it) show in the
// next search: the rows added meanwhile, which rank first, and the rows
// deleted meanwhile. A question asked meanwhile gets the scan's hits.
TEST(PassageIndex, WritesDuringItsFirstMakingShowInTheNextSearch) {
  TempDir dir;
  auto owner = testing::open_store(dir.file("lib.sqlite"));
  std::mt19937 rng(9);
  const size_t d = 128;
  const auto query = gaussian(rng, d);
  // Rows for many of the making's batches, so that the writes land in it.
  for (int s = 0; s < 80; ++s) {
    std::vector<EmbeddedChunk> chunks;
    for (int i = 0; i < 100; ++i)
      chunks.push_back(EmbeddedChunk{"s" + std::to_string(s) + "." + std::to_string(i), gaussian(rng, d)});
    ASSERT_OK(owner.add_source(SourceKind::File, "t", "/s" + std::to_string(s), std::nullopt, chunks));
  }
  auto reader = Store::open_reader(*owner.read_place());
  auto asker = Store::open_reader(*owner.read_place());
  ASSERT_TRUE(reader && asker);
  std::atomic<bool> made{false};
  StoreResult<void> prepared;
  std::thread maker([&] {
    prepared = reader->prepare_search();
    made = true;
  });
  for (int n = 0; !made || n < 3; ++n) {
    std::vector<float> near = query;
    near[size_t(n) % d] += 1e-3f * float(n);
    std::vector<EmbeddedChunk> chunks{EmbeddedChunk{"new" + std::to_string(n), near}};
    auto added = owner.add_source(SourceKind::File, "t", "/new" + std::to_string(n), std::nullopt, chunks);
    auto deleted = owner.delete_sources_at("/s" + std::to_string(n % 80));
    EXPECT_TRUE(added && deleted);
    if (!added || !deleted) break;
    if (n % 4 == 0) {
      ASSERT_TRUE(testing::written(owner));
      auto asked = asker->search(query, 32);
      auto scanned = owner.search_every_row(query, 32);
      EXPECT_TRUE(asked && scanned);
      if (asked && scanned) {
        EXPECT_EQ(bits(*asked), bits(*scanned));
      }
    }
  }
  maker.join();
  ASSERT_TRUE(prepared) << prepared.error().display();
  ASSERT_TRUE(testing::written(owner));
  expect_same_hits(*reader, owner, query);
  expect_same_hits(*reader, owner, gaussian(rng, d));
}

}  // namespace
}  // namespace brindlemark
