/*
 * Table-driven checks of VisibleText. Control bytes, DEL, UTF-8 encoded C1 controls and the bytes
 * of invalid UTF-8 become lowercase \xNN escapes, while valid UTF-8 stays as it is. With
 * KeepLineBreaks, only a CR LF pair survives.
 */
#include "uHVVisibleText.h"

#include <gtest/gtest.h>

namespace {

TEST(VisibleText, ControlCharactersAreShownEscaped) {
    struct Case {
        std::string In;
        bool KeepLineBreaks;
        std::string Out;
    };
    const Case cases[] = {
        {"plain text, 100% ASCII", false, "plain text, 100% ASCII"},
        {"\x1b]0;owned\x07\x1b[2J", false, "\\x1b]0;owned\\x07\\x1b[2J"},
        {"tab\there", false, "tab\\x09here"},
        {"UPC\x7f" "DEL", false, "UPC\\x7fDEL"},
        // C1 controls in UTF-8 (U+009B is the one-character CSI).
        {"csi\xc2\x9b" "2J", false, "csi\\x9b2J"},
        // Other UTF-8 stays, broken UTF-8 does not.
        {"caf\xc3\xa9 \xe2\x82\xac", false, "caf\xc3\xa9 \xe2\x82\xac"},
        {"raw\x9b byte", false, "raw\\x9b byte"},
        {"cut \xe2\x82", false, "cut \\xe2\\x82"},
        {"line\r\nnext", false, "line\\x0d\\x0anext"},
        {"line\r\nnext", true, "line\r\nnext"},
        {"lone\nLF and lone\rCR", true, "lone\\x0aLF and lone\\x0dCR"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Out);
        EXPECT_EQ(VisibleText(c.In, c.KeepLineBreaks), c.Out);
        // NeedsVisibleText must be true exactly for the inputs that VisibleText changes.
        EXPECT_EQ(NeedsVisibleText(c.In, c.KeepLineBreaks), c.In != c.Out);
    }
    EXPECT_EQ(VisibleText(std::string_view("a\0b", 3)), "a\\x00b");
}

TEST(VisibleText, LinesKeepTheirEnds) {
    // VisibleLines keeps each LF as a line end, escapes the CR before one, and leaves an empty
    // line empty.
    EXPECT_EQ(VisibleLines("one\x1b[1m\ntwo\r\n\nthree"), "one\\x1b[1m\ntwo\\x0d\n\nthree");
}

} // namespace
