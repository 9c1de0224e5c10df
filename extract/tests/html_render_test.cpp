// The renderer's layout in both modes, pinned by goldens, and its limits on hostile documents.
#include "extract/html/render.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace ovra::html {
namespace {

std::string plain(std::string_view html, RenderOptions options = {}) {
  PlainDecorator d;
  auto out = render(html, d, options);
  return out ? *out : "error: " + out.error().message();
}

std::string markdown(std::string_view html, RenderOptions options = {}) {
  MarkdownDecorator d;
  options.tables = TableLayout::Bordered;
  auto out = render(html, d, options);
  return out ? *out : "error: " + out.error().message();
}

TEST(HtmlRender, GoldensInBothModes) {
  struct Case {
    std::string_view html, plain, markdown;
  } cases[] = {
      {"", "", ""},
      {"<p>Hello <b>world</b></p>", "Hello world\n", "Hello **world**\n"},
      {"<p>a <strong>b </strong>c</p>", "a b c\n", "a **b** c\n"},
      {"<em>e</em> <i>i</i>", "e i\n", "*e* *i*\n"},
      {"<a href=\"page.html\">text</a>", "text\n", "[text](page.html)\n"},
      {"see <a href=\"\">x</a> <a name=\"n\">y</a>", "see x y\n", "see [x]() y\n"},
      {"<img src=\"i.png\" alt=\"pic\">", "pic\n", "![pic](i.png)\n"},
      {"<img src=\"i.png\" title=\"t\">", "t\n", "![t](i.png)\n"},
      {"<h3>T</h3><h1>One</h1>", "T\n\nOne\n", "### T\n\n# One\n"},
      {"<ul><li>a</li><li>b</li></ul>", "a\nb\n", "* a\n* b\n"},
      {"<ol start=\"2\"><li>a</li><li>b</li></ol>", "a\nb\n", "2. a\n3. b\n"},
      {"<ol start=\"x\"><li>a</li></ol><ol start=\"-3\"><li>b</li></ol>", "a\n\nb\n", "1. a\n\n-3. b\n"},
      {"<ul><li>a<ul><li>b<ol><li>c</li></ol></li></ul></li><li>d</li></ul>", "a\nb\nc\nd\n",
       "* a\n  * b\n    1. c\n* d\n"},
      {"<ol><li>one<br>two</li></ol>", "one\ntwo\n", "1. one\n   two\n"},
      {"<blockquote><p>a</p><p>b<br>c</p></blockquote>", "a\n\nb\nc\n", "> a\n>\n> b\n> c\n"},
      {"<blockquote>a<blockquote>b</blockquote></blockquote>", "a\n\nb\n", "> a\n>\n> > b\n"},
      {"<ul><li><blockquote>q<br>r</blockquote></li></ul>", "q\nr\n", "* > q\n  > r\n"},
      {"<s>gone</s>", "g\u0336o\u0336n\u0336e\u0336\n", "g\u0336o\u0336n\u0336e\u0336\n"},
      {"<del>a b</del>\u200B", "a\u0336 \u0336b\u0336\u200B\n", "a\u0336 \u0336b\u0336\u200B\n"},
      {"<strike>\u0301x\u200Dy</strike>", "\u0301x\u0336\u200Dy\u0336\n", "\u0301x\u0336\u200Dy\u0336\n"},
      {"<code>x</code>", "x\n", "`x`\n"},
      {"<pre><code>  a\n\n  b  </code></pre>", "  a\n\n  b  \n", "  a\n\n  b  \n"},
      {"<textarea>a   b</textarea>", "a   b\n", "a   b\n"},
      {"a<br>b<br><br>c", "a\nb\n\nc\n", "a\nb\n\nc\n"},
      {"<p>  a \n\t b  </p>", "a b\n", "a b\n"},
      {"<p>a</p><p>b</p>", "a\n\nb\n", "a\n\nb\n"},
      {"<div>a</div><div>b</div>text", "a\nb\ntext\n", "a\nb\ntext\n"},
      {"&amp;&lt;&copy;&nbsp;x", "&<\u00A9\u00A0x\n", "&<\u00A9\u00A0x\n"},
      {"<p>*not* [x] #1</p>", "*not* [x] #1\n", "*not* [x] #1\n"},
      {"<head><title>t</title><style>s{}</style></head><body><script>1</script><template>u</template>v</body>", "v\n",
       "v\n"},
      {"<table><tr><th>a</th><th>bb</th></tr><tr><td>ccc</td><td>d</td></tr></table>", "a   bb\nccc d\n",
       "a  \u2502bb\n\u2500\u2500\u2500\u253C\u2500\u2500\nccc\u2502d\n"},
      {"<table><tr><td>\u6F22\u5B57</td><td>x</td></tr><tr><td>\U0001F600</td><td>y</td></tr></table>",
       "\u6F22\u5B57 x\n\U0001F600   y\n", "\u6F22\u5B57\u2502x\n\U0001F600  \u2502y\n"},
      {"<table><tr><td>a<br>b</td><td>c</td></tr></table>", "a c\nb\n", "a\u2502c\nb\u2502\n"},
      {"<p>x</p><table><tr><td>1</td></tr></table><p>y</p>", "x\n\n1\n\ny\n", "x\n\n1\n\ny\n"},
      {"<table><tr><td><b>in</b> <a href=\"u\">l</a></td></tr></table>", "in l\n", "**in** [l](u)\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain(c.html), c.plain) << c.html;
    EXPECT_EQ(markdown(c.html), c.markdown) << c.html;
  }
}

TEST(HtmlRender, MarkdownDecoratorKeepsOneOpenLink) {
  MarkdownDecorator d;
  EXPECT_EQ(d.link_start("a"), "[");
  EXPECT_EQ(d.link_start("b"), "[");
  EXPECT_EQ(d.link_end(), "](b)");
  EXPECT_EQ(d.link_end(), "]()");
  EXPECT_EQ(d.header_prefix(2), "## ");
  EXPECT_EQ(d.ordered_item_prefix(-7), "-7. ");
  EXPECT_EQ(d.image("s.png", "t"), "![t](s.png)");
  d.link_start("c");
  EXPECT_EQ(d.sub_block()->link_end(), "]()");
  EXPECT_TRUE(d.finalise({"x", "y"}).empty());
}

TEST(HtmlRender, LongParagraphStaysOnOneLine) {
  std::string words;
  while (words.size() < 100000) words += "lorem ipsum ";
  const std::string out = plain("<p>" + words + "</p>");
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  EXPECT_EQ(out.size(), words.size());  // the last blank gone, the line feed added
}

TEST(HtmlRender, DeepAndWideDocumentsRenderWithoutRecursion) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  EXPECT_EQ(plain(repeat("<div>", 100000) + "x" + repeat("</div>", 100000)), "x\n");
  EXPECT_EQ(plain(repeat("<span>", 100000) + "x"), "x\n");
  EXPECT_EQ(markdown(repeat("<b>", 100000) + "x").substr(0, 6), "******");

  // 2,000 levels of lists and quotes: one line per level, nested until the tree's depth bound,
  // then siblings at that depth.
  const std::string lists = markdown(repeat("<ul><li>a", 2000));
  EXPECT_EQ(std::count(lists.begin(), lists.end(), '\n'), 2000);
  EXPECT_EQ(lists.substr(0, 10), "* a\n  * a\n");
  const std::string quotes = markdown(repeat("<blockquote>q", 2000));
  EXPECT_EQ(quotes.substr(0, 9), "> q\n>\n> >");

  std::string rows;
  for (int i = 0; i < 10000; ++i) rows += "<tr><td>r" + std::to_string(i) + "</td><td>v</td></tr>";
  const std::string table = plain("<table>" + rows + "</table>");
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 10000);
  EXPECT_EQ(table.substr(0, 16), "r0    v\nr1    v\n");
}

TEST(HtmlRender, TextPastTheCapFailsAndCancelStops) {
  RenderOptions small;
  small.max_bytes = 1000;
  std::string nested;
  for (int i = 0; i < 100; ++i) nested += "<ul><li>x";
  EXPECT_EQ(markdown(nested, small), "error: the rendered text exceeds 1 GB");
  EXPECT_EQ(markdown("<p>" + std::string(999, 'a') + "</p>", small), std::string(999, 'a') + "\n");
  EXPECT_EQ(markdown("<p>" + std::string(1000, 'a') + "</p>", small), "error: the rendered text exceeds 1 GB");

  RenderOptions canceled;
  canceled.canceled = [] { return true; };
  EXPECT_EQ(plain("<p>x</p>", canceled), "error: Unknown failure");
}

// The tree builder re-creates open formatting elements for every later piece of text: 1,000
// unclosed <b> (each with its own attribute, so none is dropped as a repeat) and 1,000 short
// paragraphs once made a million elements from 18 KB. The tree may hold as many nodes as the
// document has bytes (65,536 at least); unclosed tags in moderation still render.
TEST(HtmlRender, RecreatedElementsAreBoundedByTheInput) {
  std::string storm = "<p>";
  for (int i = 0; i < 1000; ++i) storm += "<b id=" + std::to_string(i) + ">";
  storm += "</p>";
  for (int i = 0; i < 1000; ++i) storm += "<p>x</p>";
  EXPECT_EQ(plain(storm), "error: the document's tree would hold more nodes than the document has bytes");

  std::string sloppy = "<b><i><u>";
  for (int i = 0; i < 2000; ++i) sloppy += "<p>x</p>";
  const std::string text = plain(sloppy);
  EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), 2000);
}

// Each attribute is compared with those before it: 100,000 took most of a minute. More than
// 1,024 on one element are refused; 1,024 render.
TEST(HtmlRender, AnElementWithTooManyAttributesIsRefused) {
  auto element = [](int n) {
    std::string html = "<div";
    for (int i = 0; i < n; ++i) html += " a" + std::to_string(i);
    return html + ">x</div>";
  };
  EXPECT_EQ(plain(element(1024)), "x\n");
  EXPECT_EQ(plain(element(1025)), "error: an element of the document has more than 1024 attributes");
}

// The cancel check is polled while a piece of the input is parsed, not only between pieces: 40 KB
// of stray end tags are one piece and leave no node for the walk to poll on.
TEST(HtmlRender, CancelIsPolledWithinAPiece) {
  std::string html;
  for (int i = 0; i < 10000; ++i) html += "</x>";
  int polls = 0;
  RenderOptions options;
  options.canceled = [&] { return ++polls == 3; };
  EXPECT_EQ(plain(html, options), "error: Unknown failure");
  EXPECT_EQ(polls, 3);
}

TEST(HtmlRender, DisplayWidth) {
  EXPECT_EQ(display_width(""), 0u);
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("\u6F22\u5B57"), 4u);
  EXPECT_EQ(display_width("e\u0301"), 1u);
  EXPECT_EQ(display_width("\U0001F600"), 2u);
  EXPECT_EQ(display_width("\xFF" "a"), 2u);
}

}  // namespace
}  // namespace ovra::html
