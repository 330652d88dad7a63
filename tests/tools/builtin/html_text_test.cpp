#include "tools/builtin/html_text.h"

#include <string>

#include <gtest/gtest.h>

#include "common/utf8.h"

namespace tarvenix::tools {
namespace {

TEST(PageText, CutsTagsOnlyAndCollapsesWhiteSpace) {
    struct Case {
        std::string page;
        std::string want;
    };
    const Case cases[] = {
        {"<html><body><h1>Title</h1>\n  <p>One &amp; two</p></body></html>", "Title One &amp; two"},
        // Script and style lose their tags, not their text.
        {"<script>var a = 1;</script><p>Hi</p>", "var a = 1;Hi"},
        {"<style type=\"text/css\">\n  p { color: red }\n</style>\n<p>Body</p>", "p { color: red } Body"},
        // Entities stay as written.
        {"<p>&lt;b&gt; &nbsp; &#233; &copy;</p>", "&lt;b&gt; &nbsp; &#233; &copy;"},
        // Every White_Space run becomes one blank: tabs, line ends, NBSP, ideographic space,
        // line separator; none at either end.
        {"\n\t <p>  a \r\n\t b\xC2\xA0\xC2\xA0"
         "c\xE3\x80\x80"
         "d\xE2\x80\xA8"
         "e </p>\f\v",
         "a b c d e"},
        // Tags join their neighbours: no blank is put in their place.
        {"<p>one</p><p>two</p>a<br>b", "onetwoab"},
        // A "<" opens a tag up to the next ">", whatever stands between; a lone ">" goes.
        {"1 < 2 and 3 > 2", "1 2"},
        {"a > b", "a b"},
        {"<a href=\"x<y\">link</a>", "link"},
        {"<!-- note > tail -->text", "tail --text"},
        {"before <unclosed tag", "before"},
        {"<html><head></head><body><br/><img src=x></body></html>", ""},
        {"", ""},
        {" \n\t ", ""},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(page_text(c.page, 2000), c.want) << c.page;
}

TEST(PageText, CutsAtCharactersNotBytesWithTheBlanksCounted) {
    struct Case {
        std::string label;
        std::string page;
        std::string want;
    };
    auto times = [](std::string_view piece, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += piece;
        return s;
    };
    const Case cases[] = {
        {"plain letters", times("a", 5000), times("a", 2000)},
        {"two-byte letters", "<p>" + times("\xC3\xA9", 2500) + "</p>", times("\xC3\xA9", 2000)},
        {"four-byte letters", times("\xF0\x9F\x98\x80", 2001), times("\xF0\x9F\x98\x80", 2000)},
        {"short text whole", times("a", 1999), times("a", 1999)},
        {"exactly the limit", times("a", 2000) + " ", times("a", 2000)},
        // The joining blank is the 2000th character.
        {"ends on a blank", times("a", 1999) + "\n\n   bbb", times("a", 1999) + " "},
        // A run of white space counts once, a tag not at all.
        {"runs and tags", times("<i>ab</i>\n\n\n", 1000), times("ab ", 666) + "ab"},
    };
    for (const auto& c : cases) {
        std::string text = page_text(c.page, 2000);
        EXPECT_EQ(text, c.want) << c.label;
        EXPECT_LE(utf8::char_count(text), 2000u) << c.label;
    }
}

}  // namespace
}  // namespace tarvenix::tools
