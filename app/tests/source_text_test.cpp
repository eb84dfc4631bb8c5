/*
 * Builds one in-memory store with five sources and asks source_text for the text of each. Kept
 * text wins over the extractor, a file without kept text goes through it, and a transcript is
 * rebuilt from its meeting's saved segments. No text comes back as nullopt.
 */
#include "app/source_text.h"

#include <gtest/gtest.h>

#include "core/prompts.h"

namespace brindlemark {
namespace {

TEST(SourceText, StoredTextThenTheFileThenTheMeetingsLines) {
  auto store = Store::open_in_memory();
  ASSERT_TRUE(store.ok());
  Meeting m = new_meeting("Sync");
  ASSERT_TRUE(store->save_meeting(m).ok());
  TranscriptLine line{"We ship Friday", 1000, 2000, Speaker::Others, true};
  ASSERT_TRUE(store->add_segment(m.id, line).ok());

  auto stored = store->add_source(SourceKind::File, "Notes", "/n.md", std::string("kept text"), {});
  auto file = store->add_source(SourceKind::File, "Gone", "/gone.md", std::nullopt, {});
  auto transcript = store->add_source(SourceKind::Transcript, "Sync", "meeting:" + m.id.to_string(), std::nullopt, {});
  auto bare = store->add_source(SourceKind::Transcript, "Bare", m.id.to_string(), std::nullopt, {});
  auto broken = store->add_source(SourceKind::Transcript, "Bad", "meeting:not-a-uuid", std::nullopt, {});
  // The ids are dereferenced below, so every add has to succeed first; the store takes even the
  // malformed meeting id, which fails only when read.
  ASSERT_TRUE(stored.ok() && file.ok() && transcript.ok() && bare.ok() && broken.ok());

  auto src = [](Uuid id, SourceKind kind, std::string location) { return LibrarySource{id, kind, "t", location}; };
  TextExtractor reread = [](const std::filesystem::path& p) -> std::optional<std::string> {
    if (p == "/gone.md") return std::nullopt;
    return "read " + p.string();
  };
  const std::string lines = prompts::transcript_text({line});
  // The extractor would have answered "read /n.md", so this result shows it was not used.
  EXPECT_EQ(source_text(*store, src(*stored, SourceKind::File, "/n.md"), reread), "kept text");
  EXPECT_EQ(source_text(*store, src(*file, SourceKind::File, "/gone.md"), reread), std::nullopt);
  // The row was stored with /gone.md, yet the answer names /other.md: the location comes from the
  // LibrarySource passed in.
  EXPECT_EQ(source_text(*store, src(*file, SourceKind::File, "/other.md"), reread), "read /other.md");
  EXPECT_EQ(source_text(*store, src(*file, SourceKind::File, "/other.md")), std::nullopt);
  EXPECT_EQ(source_text(*store, src(*transcript, SourceKind::Transcript, "meeting:" + m.id.to_string())), lines);
  EXPECT_EQ(source_text(*store, src(*bare, SourceKind::Transcript, m.id.to_string())), lines);
  EXPECT_EQ(source_text(*store, src(*broken, SourceKind::Transcript, "meeting:not-a-uuid")), std::nullopt);
}

}  // namespace
}  // namespace brindlemark
