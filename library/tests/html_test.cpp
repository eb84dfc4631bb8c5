/*
 * Feeds small HTML pages and entity strings to the HTML reader and compares the text, title and
 * timeout flag that come back. Most checks are tables of input and expected output run through one
 * loop, so a new rule is usually one more row. The larger pages repeat one construct thousands of
 * times, where recursion or rescanning would be costly. The time limit is not an argument: it
 * reaches the reader through a ReadTimer that is in scope during the call.
 */
#include "library/html.h"

#include <gtest/gtest.h>

#include "library/read_time.h"

using namespace brindlemark;

TEST(HtmlToText, BlocksHeadingsListsCellsAndSkips) {
  struct Case {
    std::string page, text;
    // Compared for each row, so a row that leaves it out asserts that the page has no title.
    std::optional<std::string> title = std::nullopt;
  };
  // A `<` that opens no tag stays as text ("1<2>3"), table cells are joined by two spaces, and the
  // first title that isn't blank wins.
  const Case cases[] = {
      {"<P>One</P><p>Two", "One\nTwo"},
      {"<h2>Plan</h2>", "## Plan"},
      {"<h1></h1>", "#"},
      {"<ul><li>a</li><li></li></ul>", "- a"},
      {"<td>a</td><td>b</td>", "a  b"},
      {"a <b>bold</b> word", "a bold word"},
      {"x&nbsp;&nbsp;y", "x y"},
      {"if a < b", "if a < b"},
      {"1<2>3", "1<2>3"},
      {"<script>if (a<b) x='</p>';</script>Text", "Text"},
      {"<SCRIPT>x</scripts >after", "after"},
      {"<style/>Text", "Text"},
      {"<title>A &amp; B</title>", "", "A & B"},
      {"<head><title>T</title><p>hidden</p>", "", "T"},
      {"<title> </title><title>Second\n  one</title><title>Third</title>x", "x", "Second one"},
      {"<!-- hidden --> shown", "shown"},
      {"before<!--> after", "before after"},
      {"kept<!-- never closed <p>gone", "kept"},
      {"<a title='a>b'>link</a>", "link"},
      {"<!DOCTYPE html><?xml x?><>text", "<>text"},
      {"<my-widget>in</my-widget> <o:p>x</o:p>", "in x"},
      {"<br/>line<br>next<hr>", "line\nnext"},
      {"<div>\n   spaced \t out  </div>", "spaced out"},
      {"<h7>not</h7><h3 class=x>yes", "not\n### yes"},
      {"<li></li><li> </li>keep", "keep"},
      {"a<\"b", "a<\"b"},
      {"<noscript>x</noscript><template>y</template><svg><p>z</svg>done", "done"},
      {"x\xE3\x80\x80\xC2\xA0y", "x y"},
  };
  for (const Case& c : cases) {
    auto doc = html::html_to_text(c.page);
    EXPECT_EQ(doc.text, c.text) << c.page;
    EXPECT_EQ(doc.title, c.title) << c.page;
  }
}

TEST(HtmlToText, NestedHeadsAreOneLevel) {
  // Each nested head used to recurse once; a page of them must not exhaust
  // the job thread's stack.
  std::string page;
  // One </head> closes all 100,000 openings. A reader that counted depth would still be inside the
  // head at "body" and drop it.
  for (int i = 0; i < 100000; ++i) page += "<head>";
  page += "<title>Deep</title></head><p>body";
  auto doc = html::html_to_text(page);
  EXPECT_EQ(doc.title, "Deep");
  EXPECT_EQ(doc.text, "body");
}

TEST(HtmlEntities, OneLevelNumericAndNamed) {
  // What doesn't decode stays exactly as written. Nine hex digits still decode and ten don't;
  // 4294967296 is 2 to the 32nd, which a 32-bit sum would wrap to 0.
  const std::pair<std::string, std::string> cases[] = {
      {"&#65;&#x42;&#X43;&#+68;", "ABCD"},
      {"&#0;&#xD800;&bogus;&#-1;&#x;", "&#0;&#xD800;&bogus;&#-1;&#x;"},
      {"&#x000000041;", "A"},
      {"&#x0000000041;", "&#x0000000041;"},
      {"&#x110000;&#4294967296;", "&#x110000;&#4294967296;"},
      {"&amp;lt;", "&lt;"},
      {"&euro;&hellip;&ntilde;&Amp;", "\xE2\x82\xAC\xE2\x80\xA6\xC3\xB1&Amp;"},
      {"a & b; &;", "a & b; &;"},
      {"&&amp;", "&&"},
      {"no refs", "no refs"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(decode_entities(in), want) << in;
}

// Constructs left open end at the end of the page once: the text before
// them stays, and a page of them is read in one pass.
TEST(HtmlToText, UnclosedConstructsEndThePageOnce) {
  std::string repeated;
  // If each of the 20,000 openings were searched to the end of this 260 kB page, the reader would
  // go over some 2.6 GB.
  for (int i = 0; i < 20000; ++i) repeated += "<!DOCTYPE a [";
  const std::pair<std::string, std::string> cases[] = {
      {"<p>Real text</p>" + repeated, "Real text"},
      {"<p>Real text</p><!DOCTYPE a [ <!-- open", "Real text"},
      {"<p>Real text</p><!DOCTYPE a [ \"open ] >", "Real text"},
      {"<p>Real text</p><!DOCTYPE a [ ] no end", "Real text"},
      {"<!DOCTYPE a \"x\"><p>after", "after"},
  };
  for (const auto& [page, want] : cases) EXPECT_EQ(html::html_to_text(page).text, want) << page.substr(0, 60);
}

// Past its time the reader stops, and says so.
TEST(HtmlToText, EndsWhenItsTimeHasPassed) {
  std::string page;
  for (int i = 0; i < 5000; ++i) page += "<p>line</p>";
  EXPECT_FALSE(html::html_to_text(page).timed_out);
  // Due at once. It is created after the untimed read above, which shows that the page alone
  // doesn't set the flag.
  const ReadTimer timer(std::chrono::milliseconds(0));
  const DocumentText cut = html::html_to_text(page);
  EXPECT_TRUE(cut.timed_out);
  EXPECT_LT(cut.text.size(), std::string_view("line\n").size() * 5000);
}
