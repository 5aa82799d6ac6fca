#include "uHVCodePage.h"

#include <gtest/gtest.h>

namespace {

TEST(CodePage, EveryAnsiByteSurvivesTheRoundTrip) {
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const std::string byte(1, static_cast<char>(b));
        const std::string utf8 = AnsiToUtf8(byte);
        EXPECT_EQ(Utf8ToAnsi(utf8), byte);
        EXPECT_EQ(Utf8Length(utf8), 1u);
        EXPECT_EQ(AnsiRoundTrip(utf8), utf8);
    }
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(all)), all);
}

TEST(CodePage, MapsTheWindowsBytes) {
    const struct {
        unsigned char Byte;
        const char *Utf8;
    } cases[] = {
        {0x41, "A"},          {0x80, "\u20AC"},     {0x81, "\u0081"}, {0x8A, "\u0160"},
        {0x8D, "\u008D"},     {0x8F, "\u008F"},     {0x90, "\u0090"}, {0x92, "\u2019"},
        {0x96, "\u2013"},     {0x99, "\u2122"},     {0x9D, "\u009D"}, {0x9F, "\u0178"},
        {0xA0, "\u00A0"},     {0xE9, "\u00E9"},     {0xFF, "\u00FF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Byte));
        EXPECT_EQ(AnsiToUtf8(std::string(1, static_cast<char>(c.Byte))), c.Utf8);
        EXPECT_EQ(Utf8ToAnsi(c.Utf8), std::string(1, static_cast<char>(c.Byte)));
    }
}

TEST(CodePage, UnmappedAndBrokenInputBecomesQuestionMarks) {
    const struct {
        const char *Name;
        std::string Utf8;
        std::string Ansi;
    } cases[] = {
        {"latin extended", "A\u0100B", "A?B"},
        {"C1 control without a byte", "\u0080", "?"},
        {"CJK", "\u4E2D\u6587", "??"},
        {"outside the BMP", "x\U0001F600y", "x?y"},
        {"stray continuation", "a\x80" "b", "a?b"},
        {"overlong slash", "\xC0\xAF", "??"},
        {"cut short before ASCII", "\xE2\x82" "A", "?A"},
        {"cut short at the end", "ok\xE2\x82", "ok?"},
        {"encoded surrogate", "\xED\xA0\x80", "???"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
        {"invalid lead", "\xF8", "?"},
        {"mixed", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xE9 \x80"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Utf8ToAnsi(c.Utf8), c.Ansi);
    }
}

TEST(CodePage, Utf16ConversionsKeepEveryCharacter) {
    const std::string text = "A\u00E9\u20AC\U0001F600z";
    const std::u16string units = Utf8ToUtf16(text);
    EXPECT_EQ(units, (std::u16string{u'A', 0x00E9, 0x20AC, 0xD83D, 0xDE00, u'z'}));
    EXPECT_EQ(Utf16ToUtf8(units), text);
}

TEST(CodePage, Utf16ReplacesBrokenInput) {
    EXPECT_EQ(Utf8ToUtf16("a\xFF" "b"), (std::u16string{u'a', 0xFFFD, u'b'}));
    EXPECT_EQ(Utf16ToUtf8(std::u16string{u'a', 0xD800, u'b'}), "a\uFFFDb");
    EXPECT_EQ(Utf16ToUtf8(std::u16string{0xDC00}), "\uFFFD");
    EXPECT_EQ(Utf16ToUtf8(std::u16string{u'x', 0xD83D}), "x\uFFFD");
}

TEST(CodePage, CountsAndLocatesCharacters) {
    const std::string text = "a\u00E9\u20AC\U0001F600";
    EXPECT_EQ(Utf8Length(text), 4u);
    EXPECT_EQ(Utf8Offset(text, 0), 0u);
    EXPECT_EQ(Utf8Offset(text, 2), 3u);
    EXPECT_EQ(Utf8Offset(text, 3), 6u);
    EXPECT_EQ(Utf8Offset(text, 4), text.size());
    EXPECT_EQ(Utf8Offset(text, 99), text.size());
    EXPECT_EQ(Utf8Length(""), 0u);
    EXPECT_EQ(Utf8Length("\xE2\x82" "A"), 2u);
}

} // namespace
