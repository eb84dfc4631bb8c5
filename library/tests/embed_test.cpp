/*
 * Checks that prepare::embed_document cuts a text into passages, hands them to the embedder
 * sixteen at a time and pairs each vector with its own passage. RecordingEmbedder takes the
 * model's place: it keeps the batches it receives and can be set to answer short or to fail on a
 * given call. The expected passages come from chunk::chunk_text with the same 1200 and 200 that
 * text_of_chunks counts with.
 */
#include "library/embed.h"

#include <gtest/gtest.h>

#include "core/chunk.h"
#include "library/tests/fakes.h"

namespace brindlemark {
namespace {

using testing::RecordingEmbedder;

// A text that cuts into exactly `n` passages.
std::string text_of_chunks(size_t n) {
  std::string text;
  // A sentence is 1013 characters or slightly more, so two of them pass 1200 and each gets a
  // passage of its own.
  for (size_t i = 0; i < n; ++i)
    text += "Sentence " + std::to_string(i) + " " + std::string(1000, 'a' + char(i % 26)) + ".\n";
  EXPECT_EQ(chunk::chunk_text(text, 1200, 200).size(), n);
  return text;
}

TEST(EmbedDocument, BatchesOfSixteenInTextOrder) {
  struct Case {
    size_t chunks;
    std::vector<size_t> batch_sizes;
  };
  for (const Case& c : {Case{16, {16}}, Case{17, {16, 1}}, Case{1, {1}}, Case{33, {16, 16, 1}}}) {
    SCOPED_TRACE(c.chunks);
    RecordingEmbedder model;
    const std::string text = text_of_chunks(c.chunks);
    auto got = prepare::embed_document(SourceKind::Transcript, "", "meeting:x", text, model);
    ASSERT_TRUE(got.ok()) << got.error().display();
    std::vector<size_t> sizes;
    for (const auto& b : model.batches) sizes.push_back(b.size());
    EXPECT_EQ(sizes, c.batch_sizes);
    // Every input carries the (empty) title as a document passage.
    EXPECT_EQ(model.batches[0][0].title, "");
    EXPECT_EQ(model.batches[0][0].purpose, EmbedPurpose::Document);
    const auto expected = chunk::chunk_text(text, 1200, 200);
    ASSERT_EQ(got->chunks.size(), expected.size());
    // Positions run on across batches: with 17 passages, the single vector of the second batch
    // must start with 16, not 0.
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(got->chunks[i].text, expected[i]);
      EXPECT_EQ(got->chunks[i].embedding[0], float(i));  // the vector from the same position
    }
    EXPECT_EQ(got->text, text);
    EXPECT_EQ(got->location, "meeting:x");
    EXPECT_EQ(got->kind, SourceKind::Transcript);
  }
}

TEST(EmbedDocument, Errors) {
  {
    RecordingEmbedder model;
    // One vector too few fails the whole document, since the pairing by position could no longer
    // be relied on.
    model.answer_count = 15;
    auto got = prepare::embed_document(SourceKind::File, "Plan", "/p", text_of_chunks(16), model);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), "backend error: embedder returned 15 vectors for 16 inputs");
  }
  {
    RecordingEmbedder model;
    // 17 passages need two calls, so the failure comes after a first batch that succeeded, and no
    // partial result is returned.
    model.fail_on_call = 2;
    auto got = prepare::embed_document(SourceKind::File, "Plan", "/p", text_of_chunks(17), model);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, LibraryError::Kind::Model);
    EXPECT_EQ(got.error().display(), "backend error: model fell over");
  }
  {
    RecordingEmbedder model;
    // Whitespace alone is refused before the model is called, and the message names the title, not
    // the location.
    auto got = prepare::embed_document(SourceKind::File, "Plan", "/p", " \n\t ", model);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), "no text found in Plan");
    EXPECT_TRUE(model.batches.empty());
  }
}

}  // namespace
}  // namespace brindlemark
