// The writing and search models on tiny random-weight GGUF files with the
// real Gemma 4 and Qwen3.5 vocabularies.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "inference/llama.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tiny_models.h"

namespace fs = std::filesystem;

namespace brindlemark {
namespace {

using testing::tiny_model;

// A load that fails is recorded as a non-fatal failure with the error's text and yields null,
// because gtest's ASSERT macros cannot be used in a function that returns a value. Callers
// therefore check the pointer with ASSERT_TRUE before they use it.
std::shared_ptr<LlamaGenerator> writer(const std::string& file, uint32_t n_ctx = 1024) {
  auto g = LlamaGenerator::load(tiny_model(file), n_ctx, 0);
  EXPECT_TRUE(g) << file << ": " << (g ? "" : g.error().display());
  return g ? *g : nullptr;
}

// The system message goes in even when its text is empty, so chat("", ...) still sends two
// messages and the token counts below include that empty turn. The small default for max_tokens
// keeps replies short.
GenerationRequest chat(std::string system, std::string user, uint32_t max_tokens = 8) {
  GenerationRequest r;
  r.messages = {{std::move(system), ChatRole::System}, {std::move(user), ChatRole::User}};
  r.max_tokens = max_tokens;
  return r;
}

// A user message of `words` words, so prompts of a chosen length can be made.
std::string words(size_t n) {
  std::string s;
  // The space goes before each word except the first, so words(3) is "word word word" with no
  // trailing space, and words(0) is empty. Adding one to n thus adds exactly " word".
  for (size_t i = 0; i < n; ++i) s += i ? " word" : "word";
  return s;
}

// Reads the length of the cached token list under with_state. A generator that has not created its
// context yet counts as 0 and is not an error.
size_t cached_tokens(LlamaGenerator& g) {
  size_t n = 0;
  g.with_state([&](std::optional<LlamaContextState>& s) { n = s ? s->tokens.size() : 0; });
  return n;
}

TEST(LlamaSetUp, DisplayNames) {
  EXPECT_EQ(llama::display_name("/m/gemma-4-E4B_q4_0-it.gguf"), "gemma-4-E4B_q4_0-it");
  // A leading dot starts the name and is not an extension, so nothing is cut here. With two dots,
  // as in a.b.gguf below, the last extension goes and the rest stays.
  EXPECT_EQ(llama::display_name("/m/.hidden"), ".hidden");
  EXPECT_EQ(llama::display_name("/m/a.b.gguf"), "a.b");
  EXPECT_EQ(llama::display_name("/m/.."), "..");
  EXPECT_EQ(llama::display_name("/m/"), "");
  // The lone byte E9 is not valid UTF-8. It comes out as EF BF BD, the replacement character, so a
  // display name stays valid text even when the file name is not.
  EXPECT_EQ(llama::display_name("/m/caf\xE9.gguf"), "caf\xEF\xBF\xBD");
}

TEST(LlamaSetUp, FilesThatCannotBeLoaded) {
  testing::ScratchDir dir;
  const fs::path junk = dir.path() / "junk.gguf";
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // load below sees the whole text.
  std::ofstream(junk) << "not a model";
  auto folder = LlamaGenerator::load(dir.path(), 512, 0);
  ASSERT_FALSE(folder);
  // A folder is turned down with its path alone. The junk file below is readable, gets as far as
  // llama.cpp, and so carries the extra "null result" text.
  EXPECT_EQ(folder.error().display(), "model unavailable: " + dir.path().string());
  auto missing = LlamaEmbedder::load(dir.path() / "none.gguf", 8, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ModelError::Kind::ModelUnavailable);
  auto bad = LlamaGenerator::load(junk, 512, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "model unavailable: " + junk.string() + ": null result from llama cpp");
}

// The error text of loading `path` as a user who may not read it: as root,
// in a child that has given up root first.
std::string error_for_unreadable(const fs::path& path) {
  fs::permissions(path, fs::perms::none);
  // Success returns the word "loaded", which cannot equal an expected error text, so a load that
  // wrongly works shows up in the caller's comparison.
  auto load = [&] {
    auto g = LlamaGenerator::load(path, 512, 0);
    return g ? std::string("loaded") : g.error().display();
  };
  // Permission bits already stop an ordinary user, so the load can run in this process. Root
  // ignores them, which is why the rest of the function needs a child.
  if (::geteuid() != 0) return load();
  // The child is no longer the folder's owner and needs the execute bit to reach the file inside.
  // Without it the lookup of the path would fail, and the test would not be about the file's own
  // permissions.
  fs::permissions(path.parent_path(), fs::perms::owner_all | fs::perms::others_exec);
  // The pipe is made before the fork so that both processes hold its ends; it carries the child's
  // result text back.
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  // The child leaves through _exit, which skips exit handlers and static destructors, so it cannot
  // run the rest of the tests or flush the parent's buffered output a second time.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group is given up first: once the user id is no longer root, the process may not change
    // its group any more.
    std::string out = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? load() : "setuid failed";
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // The loop ends when read returns 0, which needs each write end of the pipe to be closed. The
  // parent closes its own copy beforehand; if it kept it open, this read would wait forever after
  // the child had gone.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return got;
}

TEST(LlamaSetUp, UnreadableFileIsUnavailable) {
  testing::ScratchDir dir;
  const fs::path file = dir.path() / "locked.gguf";
  // A model that loads elsewhere is copied, so the permissions are the one thing that can make
  // this load fail, and the shared fixture keeps its own permissions.
  fs::copy_file(tiny_model("qwen-qwen2.gguf"), file);
  EXPECT_EQ(error_for_unreadable(file), "model unavailable: " + file.string());
}

TEST(LlamaSetUp, TemplateKindBosAndContextLength) {
  struct Case {
    const char* file;
    // The size asked for is a wish. In the table 100 is raised to 512, 16384 is lowered to the
    // 8192 positions of the model, and 512 and 4096 are taken as they are.
    uint32_t n_ctx_asked;
    ChatTemplateKind kind;
    // Template and kind are checked apart: the blank and none files report no template and still
    // have a kind, ChatMl, which chooses the built-in format.
    bool has_template;
    const char* bos;
    uint32_t n_ctx;
  };
  // The fixtures were trained on 8192 positions.
  const Case cases[] = {
      {"gemma4-llama.gguf", 100, ChatTemplateKind::Gemma4, true, "<bos>", 512},
      {"qwen-qwen2.gguf", 16384, ChatTemplateKind::ChatMl, true, "<|endoftext|>", 8192},
      {"qwen-mamba.gguf", 4096, ChatTemplateKind::Gemma4, true, "<|endoftext|>", 4096},
      {"qwen-blank.gguf", 512, ChatTemplateKind::ChatMl, false, "<|endoftext|>", 512},
      {"qwen-none.gguf", 512, ChatTemplateKind::ChatMl, false, "<|endoftext|>", 512},
  };
  for (const auto& c : cases) {
    auto g = writer(c.file, c.n_ctx_asked);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->kind(), c.kind) << c.file;
    EXPECT_EQ(g->chat_template().has_value(), c.has_template) << c.file;
    EXPECT_EQ(g->bos_token(), c.bos) << c.file;
    EXPECT_EQ(g->n_ctx(), c.n_ctx) << c.file;
    EXPECT_EQ(g->name(), fs::path(c.file).stem().string());
    bool absent = false;
    // Looking at the state does not create it. The optional stays empty after a load, so a
    // context's memory is not taken until a call needs it.
    g->with_state([&](std::optional<LlamaContextState>& s) { absent = !s; });
    EXPECT_TRUE(absent) << "no context before the first call";
  }
}

TEST(LlamaGeneration, PromptsFromBrokenTemplatesUseTheBuiltInFormat) {
  // The spaces around "Hi" matter, since the built-in format trims message text. A prompt that
  // kept them would differ from the expected one.
  const GenerationRequest r = chat("Be brief.", " Hi ");
  for (const char* file : {"qwen-raises.gguf", "qwen-broken.gguf", "qwen-none.gguf"}) {
    auto g = writer(file);
    ASSERT_TRUE(g);
    // A template that raises, one that is broken and none at all must end in the same text, so a
    // bad template costs the model's own format but not the request.
    EXPECT_EQ(g->render_prompt(r), llama::format_chatml(r.messages)) << file;
  }
}

TEST(LlamaGeneration, ExactFitContextTable) {
  auto g = writer("qwen-none.gguf", 512);
  ASSERT_TRUE(g);
  // Grow the message until the prompt is n_ctx - 16 tokens, then one more.
  size_t n = 1;
  size_t count = 0;
  // The message grows one word at a time and is tokenised without decoding, so the context stays
  // unused until the prefill below.
  for (;; ++n) {
    auto t = g->tokenize_prompt(chat("", words(n)));
    ASSERT_TRUE(t);
    count = t->size();
    // Sixteen positions are kept free for a reply, which makes 512 - 16 = 496 the longest prompt
    // that fits.
    if (count >= 512 - 16) break;
  }
  // Stopping at exactly 496 shows that the last step added a single token. The refusal below
  // relies on this: n + 1 words must give 497 tokens, one past the limit.
  ASSERT_EQ(count, 496u) << "each word is one token";
  auto fits = g->prefill(chat("", words(n)));
  ASSERT_TRUE(fits) << fits.error().display();
  // Nothing was cached before, so the number of tokens decoded equals the length of the prompt.
  EXPECT_EQ(*fits, 496u);
  auto over = g->prefill(chat("", words(n + 1)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "backend error: prompt of 497 tokens does not fit a 512-token context");
  // A long reply stops where the context ends.
  auto reply = g->generate(chat("", words(n), 1000), [](std::string_view) {});
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_LE(cached_tokens(*g), 512u);
}

TEST(LlamaGeneration, ControlTokenTextInMessagesStaysText) {
  struct Case {
    const char* file;
    const char* marker;
  };
  for (const Case& c : {Case{"gemma4-llama.gguf", "<turn|>"}, Case{"qwen-qwen2.gguf", "<|im_end|>"}}) {
    auto g = writer(c.file);
    ASSERT_TRUE(g);
    auto plain = g->tokenize_prompt(chat("Be brief.", "Hello there"));
    auto tricky = g->tokenize_prompt(chat("Be brief.", std::string("Hello ") + c.marker + " there"));
    ASSERT_TRUE(plain && tricky);
    // Counts the tokens that would end a reply, asking the vocabulary instead of comparing ids,
    // since the two models use different ids for them.
    auto eog = [&](const std::vector<llama_token>& t) {
      return std::count_if(t.begin(), t.end(), [&](llama_token x) { return llama_vocab_is_eog(g->vocab(), x); });
    };
    // The template's own turn endings appear in both prompts, so the counts are equal unless the
    // pasted marker was parsed. Parsing it would make the second count one higher.
    EXPECT_EQ(eog(*tricky), eog(*plain)) << c.file << ": the pasted marker became a control token";
    // As a control token the marker would be one token. Spelled out as ordinary text it takes
    // several, so the prompt must grow by more than one.
    EXPECT_GT(tricky->size(), plain->size() + 1) << c.file;
    // The reply is written after it.
    auto reply = g->generate(chat("Be brief.", std::string("Hello ") + c.marker + " there", 4), {});
    ASSERT_TRUE(reply) << reply.error().display();
  }
}

TEST(LlamaGeneration, GreedyIsDeterministicAndPiecesMakeTheReply) {
  auto g = writer("qwen-qwen2.gguf");
  ASSERT_TRUE(g);
  const GenerationRequest r = chat("You write notes.", "Summarise: the launch is in May.", 24);
  std::string first_pieces, second_pieces;
  // The callback must see non-empty pieces that join up to the returned reply, so a caller can
  // show the stream and later store the result without the two differing.
  auto first = g->generate(r, [&](std::string_view p) {
    EXPECT_FALSE(p.empty());
    first_pieces += p;
  });
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first_pieces, *first);
  const size_t prompt = g->tokenize_prompt(r)->size();
  // The cache holds the prompt and whatever part of the reply was decoded, at most 24 tokens more.
  // The lower bound checks that the prompt is still there for the next call to reuse.
  EXPECT_LE(cached_tokens(*g), prompt + 24);
  EXPECT_GE(cached_tokens(*g), prompt);
  // This run starts from a filled cache and the first from an empty one. Equal replies show that
  // reusing cached tokens does not change the output.
  auto second = g->generate(r, [&](std::string_view p) { second_pieces += p; });
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(second_pieces, *second);

  GenerationRequest none = r;
  // A limit of zero is a valid request: it succeeds with an empty reply and never calls back.
  none.max_tokens = 0;
  bool called = false;
  auto empty = g->generate(none, [&](std::string_view) { called = true; });
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(called);

  GenerationRequest warm = r;
  // A temperature above zero draws tokens at random, so equal replies need the random state to
  // start afresh for each call and not carry on from the last one.
  warm.temperature = 0.8f;
  auto sampled_a = g->generate(warm, {});
  auto sampled_b = g->generate(warm, {});
  ASSERT_TRUE(sampled_a && sampled_b);
  EXPECT_EQ(*sampled_a, *sampled_b) << "the seed is the same for every call";
}

TEST(LlamaGeneration, PrefillDecodesOnlyWhatTheCacheLacks) {
  auto g = writer("qwen-qwen2.gguf");
  ASSERT_TRUE(g);
  const GenerationRequest r = chat("You write notes.", "First question about the plan.");
  const size_t n = g->tokenize_prompt(r)->size();
  auto first = g->prefill(r);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, n);
  auto again = g->prefill(r);
  ASSERT_TRUE(again);
  // The whole prompt is cached, yet one token is decoded again: the model gives the scores for the
  // next token only as the result of a decode.
  EXPECT_EQ(*again, 1u);

  // A follow-up that shares the system text and the first turn.
  GenerationRequest longer = r;
  longer.messages.push_back({"An answer.", ChatRole::Assistant});
  longer.messages.push_back({"And a second question.", ChatRole::User});
  const auto a = *g->tokenize_prompt(r);
  const auto b = *g->tokenize_prompt(longer);
  // Where the two prompts part depends on the template, since the shorter one ends with an opened
  // assistant turn. The shared length is counted from the tokens here and compared with what
  // prefill reports.
  size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  auto follow = g->prefill(longer);
  ASSERT_TRUE(follow);
  EXPECT_EQ(*follow, b.size() - common);

  // Tokens that differ from the first one on decode everything again.
  g->with_state([&](std::optional<LlamaContextState>& s) {
    ASSERT_TRUE(s);
    // A copy is needed because decode_tokens rewrites the cached list it is being compared with.
    std::vector<llama_token> other = s->tokens;
    // Picks an id that surely differs from the present one: 100 becomes 101, and anything else
    // becomes 100. With the first token changed there is no common start left to reuse.
    other[0] = other[0] == 100 ? 101 : 100;
    auto d = llama::decode_tokens(*s, other);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->reused, 0u);
    EXPECT_EQ(s->tokens, other);
  });
}

TEST(LlamaGeneration, RecurrentModelCutsBackThroughCheckpoints) {
  auto g = writer("qwen-mamba.gguf", 2048);
  ASSERT_TRUE(g);
  // The length is chosen to land between 1024 and 1536 tokens, so the prompt passes the
  // checkpoints at 512 and 1024 but does not reach a third.
  GenerationRequest r = chat("", words(1090));
  const size_t n = g->tokenize_prompt(r)->size();
  ASSERT_GT(n, 1024u);
  ASSERT_LT(n, 1536u);
  auto first = g->prefill(r);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, n);
  std::vector<size_t> positions;
  g->with_state([&](std::optional<LlamaContextState>& s) {
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->recurrent);
    for (const auto& c : s->checkpoints) positions.push_back(c.position);
  });
  EXPECT_EQ(positions, (std::vector<size_t>{512, 1024}));
  auto again = g->prefill(r);
  ASSERT_TRUE(again) << again.error().display();
  // A recurrent state sums up everything read so far and cannot be shortened by dropping tokens.
  // Even an unchanged prompt goes back to the last checkpoint, where the other model decodes a
  // single token again.
  EXPECT_EQ(*again, n - 1024) << "restored at 1024, decoded the rest";

  // A prompt that leaves the cached one after 800 tokens goes back to 512.
  GenerationRequest other = chat("", words(800) + " different ending here");
  const size_t m = g->tokenize_prompt(other)->size();
  auto cut = g->prefill(other);
  ASSERT_TRUE(cut) << cut.error().display();
  // The prompts part after 800 words and a few template tokens, before 1024. That checkpoint
  // already contains words the new prompt lacks, so the one at 512 is the latest that can be used.
  EXPECT_EQ(*cut, m - 512);

  // A damaged checkpoint clears the cache; everything is decoded, no error.
  ASSERT_TRUE(g->prefill(r));
  g->with_state([&](std::optional<LlamaContextState>& s) {
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->checkpoints.empty());
    // Two thirds of each saved state are cut off, so neither checkpoint can be restored. The
    // fallback is to start from nothing, which is why n tokens are decoded below.
    for (auto& c : s->checkpoints) c.bytes.resize(c.bytes.size() / 3);
  });
  auto damaged = g->prefill(r);
  ASSERT_TRUE(damaged) << damaged.error().display();
  EXPECT_EQ(*damaged, n);
  // The context must still be usable after the failed restore, for a different prompt as well.
  auto reply = g->generate(chat("", words(20), 4), {});
  EXPECT_TRUE(reply) << reply.error().display();
}

TEST(LlamaEmbedding, WidthsAndErrors) {
  // The two values sit just outside the range of 1 to 64. The load further down takes 64, the
  // upper end, so the limit itself is allowed.
  const std::pair<uint64_t, const char*> refused[] = {
      {0, "unsupported: dim 0 holds nothing: a vector needs 1 to 64 values (the model's output)"},
      {65, "unsupported: dim 65 exceeds model output 64"},
  };
  for (const auto& [dim, text] : refused) {
    auto e = LlamaEmbedder::load(tiny_model("bert-embed.gguf"), dim, 0);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().display(), text);
  }
  auto e = LlamaEmbedder::load(tiny_model("bert-embed.gguf"), 64, 0);
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ((*e)->name(), "bert-embed");
  EXPECT_EQ((*e)->dim(), 64u);
  // No input is a success with no vectors, so callers need no special case for an empty list.
  auto none = (*e)->embed({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(LlamaEmbedding, GroupsOfTextsAndTokens) {
  struct Case {
    // Token counts of the texts, in order. The groups beside them are numbers of texts, so {3, 1}
    // means the first three texts together and then the last.
    std::vector<size_t> counts;
    std::vector<size_t> groups;
  };
  // The table pins two limits, 16 texts and 2048 tokens, both inclusive: 1000 + 1000 + 48 = 2048
  // stays together and the next single token starts a new group. Sixteen texts of 128 meet both
  // limits at once.
  const Case cases[] = {
      {std::vector<size_t>(20, 10), {16, 4}},
      {{1500, 1500}, {1, 1}},
      {{2048, 1}, {1, 1}},
      {{1000, 1000, 48, 1}, {3, 1}},
      {std::vector<size_t>(16, 128), {16}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(llama::embed_groups(c.counts), c.groups);
  // The decodes within a group: short texts together, a long one alone.
  const std::vector<size_t> counts = {300, 10, 10, 300, 200, 56, 1};
  EXPECT_EQ(llama::embed_groups(counts, llama::kEmbedMaxTexts, llama::kEmbedDecodeTokens),
            (std::vector<size_t>{1, 2, 1, 2, 1}));
}

// A search model without a cache, like the catalogue's.
constexpr const char* kSearchModel = "bert-gemma-embedding.gguf";

TEST(LlamaEmbedding, VectorsDoNotDependOnTheirGroup) {
  auto loaded = LlamaEmbedder::load(tiny_model(kSearchModel), 48, 0);
  ASSERT_TRUE(loaded) << loaded.error().display();
  LlamaEmbedder& e = **loaded;
  // The model gives 128 values and 48 were asked for, so the vectors checked below are shortened
  // ones.
  EXPECT_EQ(e.output_width(), 128u);
  std::vector<std::string> texts;
  for (int i = 0; i < 20; ++i) texts.push_back("passage number " + std::to_string(i) + " about the launch plan");
  texts[7] += words(300);  // decoded apart from its group's short texts
  std::vector<EmbedInput> items;
  for (const auto& t : texts) items.push_back({t, std::nullopt, EmbedPurpose::Document});
  auto group = e.embed(items);  // grouped as 16 + 4
  ASSERT_TRUE(group) << group.error().display();
  ASSERT_EQ(group->size(), 20u);
  for (const auto& v : *group) {
    ASSERT_EQ(v.size(), 48u);
    // Cutting a vector shortens its length too. A sum of squares of 1 shows that it is scaled to
    // unit length after the cut, which comparing by dot product relies on.
    double sum = 0;
    for (float x : v) sum += double(x) * x;
    EXPECT_NEAR(sum, 1.0, 1e-5);
  }
  // One text from each situation: 0 from the first group of 16, 7 the long one, and 17 from the
  // second group of 4.
  for (size_t i : {size_t(0), size_t(7), size_t(17)}) {
    auto alone = e.embed(std::span<const EmbedInput>(&items[i], 1));
    ASSERT_TRUE(alone);
    // A small tolerance is allowed because floating-point sums can round differently when texts
    // are decoded together.
    for (size_t k = 0; k < 48; ++k) EXPECT_NEAR((*alone)[0][k], (*group)[i][k], 1e-5) << i << " " << k;
  }
  // The purpose prefix is part of what is embedded.
  const EmbedInput question{texts[0], std::nullopt, EmbedPurpose::Question};
  auto q = e.embed(std::span<const EmbedInput>(&question, 1));
  ASSERT_TRUE(q);
  EXPECT_NE((*q)[0], (*group)[0]);
}

TEST(LlamaEmbedding, LongTextsEmbed) {
  auto loaded = LlamaEmbedder::load(tiny_model(kSearchModel), 128, 0);
  ASSERT_TRUE(loaded);
  const std::string long_text = words(1500);
  const std::string longer = words(5000);
  // The same text with and without a title, and a much longer one, go in a single call. The checks
  // are on success, count and width, and say nothing about the values.
  std::vector<EmbedInput> items = {{long_text, std::nullopt, EmbedPurpose::Document},
                                   {long_text, std::string_view("Plan"), EmbedPurpose::Document},
                                   {longer, std::nullopt, EmbedPurpose::Document}};
  auto v = (*loaded)->embed(items);
  ASSERT_TRUE(v) << v.error().display();
  ASSERT_EQ(v->size(), 3u);
  for (const auto& x : *v) EXPECT_EQ(x.size(), 128u);
}

// A search model with a cache shared by 16 sequences: texts longer than a
// sixteenth of the context still find room.
TEST(LlamaEmbedding, CausalModelsFitLongTexts) {
  auto causal = LlamaEmbedder::load(tiny_model("bert-embed.gguf"), 64, 0);
  ASSERT_TRUE(causal);
  const std::string medium = words(300);
  // Two medium texts in one call, so that they compete for the shared context. The differing
  // purposes also give them different prefixes.
  std::vector<EmbedInput> two = {{medium, std::nullopt, EmbedPurpose::Document},
                                 {medium, std::nullopt, EmbedPurpose::SearchQuery}};
  auto w = (*causal)->embed(two);
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(w->size(), 2u);
}

}  // namespace
}  // namespace brindlemark
