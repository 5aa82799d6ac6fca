/*
 * Tests VarToText, which turns a QVariant into text. Invalid and null values give an empty string,
 * and types it does not handle give "(variant)". Numbers, booleans and dates get fixed formats,
 * and strings are converted through the ANSI code page. Strings of a date-like shape are turned
 * into dates, and each attempt is reported to the debug-log hook. The fixture installs a capturing
 * hook and a fixed clock, because the current year decides which century a two-digit year falls
 * in.
 */
#include "uHVGeneral.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QStringList>
#include <QTime>

#include <limits>
#include <utility>
#include <vector>

namespace {

// Holds the (message, method) pairs the hook receives. SetUp clears it, and some tests clear it
// again before each case.
std::vector<std::pair<std::string, std::string>> gLines;

void CaptureLine(std::string_view msg, std::string_view method) {
    gLines.emplace_back(std::string(msg), std::string(method));
}

// Installs the capturing hook and a fixed clock (the current year decides
// where two-digit years fall); removes both afterwards.
class VarToTextTest : public testing::Test {
protected:
    void SetUp() override {
        gLines.clear();
        SetUtilDebugLogProc(&CaptureLine);
        // Sets the clock to 1 June 2024, 12:00. The date tests below depend on this year.
        SetNowForTesting(EncodeDateTime(2024, 6, 1, 12));
    }
    void TearDown() override {
        SetUtilDebugLogProc(nullptr);
        // Resetting both here keeps the hook and the clock from reaching tests outside this
        // fixture.
        SetNowForTesting(std::nullopt);
    }
};

QVariant Str(const char *utf8) { return QVariant(QString::fromUtf8(utf8)); }

TEST_F(VarToTextTest, ScalarTypes) {
    const struct {
        const char *Name;
        QVariant Value;
        const char *Expected;
    } cases[] = {
        {"invalid", QVariant(), ""},
        {"null int", QVariant(QMetaType::fromType<int>()), ""},
        {"null string", QVariant(QMetaType::fromType<QString>()), ""},
        {"null date-time", QVariant(QMetaType::fromType<QDateTime>()), ""},
        {"int", QVariant(42), "42"},
        {"negative int", QVariant(-7), "-7"},
        {"int64", QVariant(qlonglong(1234567890123LL)), "1234567890123"},
        {"uint64 max", QVariant(std::numeric_limits<qulonglong>::max()), "18446744073709551615"},
        {"signed char", QVariant::fromValue<signed char>(-5), "-5"},
        {"unsigned char", QVariant::fromValue<uchar>(200), "200"},
        {"short", QVariant::fromValue<short>(5), "(variant)"},
        {"unsigned short", QVariant::fromValue<ushort>(5), "(variant)"},
        {"unsigned int", QVariant(5u), "(variant)"},
        {"time", QVariant(QTime(1, 2, 3)), "(variant)"},
        {"list", QVariant(QStringList{"a"}), "(variant)"},
        {"true", QVariant(true), "TRUE"},
        {"false", QVariant(false), "FALSE"},
        {"empty string", Str(""), ""},
    };
    // short, unsigned short, unsigned int, QTime and lists all fall through to "(variant)", while
    // signed char and uchar are printed as numbers. Booleans give TRUE/FALSE, or 1/0 when the
    // second argument is true.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(VarToText(c.Value), c.Expected);
    }
    EXPECT_EQ(VarToText(QVariant(true), true), "1");
    EXPECT_EQ(VarToText(QVariant(false), true), "0");
}

TEST_F(VarToTextTest, Numbers) {
    const struct {
        double Value;
        int Width, Decimals;
        const char *Expected;
    } cases[] = {
        {1.5, 0, 0, "1.5"},
        {0.1, 0, 0, "0.1"},
        {0.1 + 0.2, 0, 0, "0.3"},
        {100.0, 0, 0, "100"},
        {-2.5, 0, 0, "-2.5"},
        {0.0, 0, 0, "0"},
        {1234567.125, 0, 0, "1234567.125"},
        {1.0 / 3, 0, 0, "0.333333333333333"},
        {2.0 / 3, 0, 0, "0.666666666666667"},
        {123456789012345.0, 0, 0, "123456789012345"},
        {1e15, 0, 0, "1E15"},
        {1.5e20, 0, 0, "1.5E20"},
        {0.00001, 0, 0, "0.00001"},
        {0.0000015, 0, 0, "1.5E-6"},
        {-0.000001, 0, 0, "-1E-6"},
        {3.14159, 0, 2, "3.14"},
        {3.14159, 8, 2, "    3.14"},
        {2.5, 0, 3, "2.500"},
        {-2.5, -6, 1, "-2.5  "},
    };
    // With no decimals, values are printed to 15 significant digits, so 0.1 + 0.2 gives "0.3".
    // 123456789012345 has 15 digits and stays plain, while 1e15 becomes "1E15". A positive width
    // pads on the left, as in "    3.14", and a negative width pads on the right, as in "-2.5  ".
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.Value << " " << c.Width << " " << c.Decimals);
        EXPECT_EQ(VarToText(QVariant(c.Value), false, c.Width, c.Decimals), c.Expected);
    }
    EXPECT_EQ(VarToText(QVariant(0.5f)), "0.5");
    EXPECT_EQ(VarToText(QVariant(std::numeric_limits<double>::quiet_NaN())), "NAN");
    EXPECT_EQ(VarToText(QVariant(-std::numeric_limits<double>::infinity())), "-INF");
}

TEST_F(VarToTextTest, Dates) {
    const struct {
        const char *Name;
        QVariant Value;
        const char *Expected;
    } cases[] = {
        {"date-time", QVariant(QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 800))),
         "2024-03-05T14:07:09Z"},
        {"date", QVariant(QDate(2024, 3, 5)), "2024-03-05T00:00:00Z"},
        {"zero date-time", QVariant(QDateTime(QDate(1899, 12, 30), QTime(0, 0))), ""},
        {"zero date", QVariant(QDate(1899, 12, 30)), ""},
        {"epoch plus a second", QVariant(QDateTime(QDate(1899, 12, 30), QTime(0, 0, 1))),
         "1899-12-30T00:00:01Z"},
        {"day before the epoch", QVariant(QDate(1899, 12, 29)), "1899-12-29T00:00:00Z"},
    };
    // Times are cut to whole seconds, not rounded, so 14:07:09.800 gives ":09". 1899-12-30 at
    // midnight is the zero date and gives "", but one second later or one day earlier is printed
    // in full.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(VarToText(c.Value), c.Expected);
    }
}

TEST_F(VarToTextTest, StringsGoThroughTheAnsiCodePage) {
    EXPECT_EQ(VarToText(Str("hello")), "hello");
    EXPECT_EQ(VarToText(Str("Caf\u00E9 \u20AC5")), "Caf\u00E9 \u20AC5");
    EXPECT_EQ(VarToText(Str("\u4E2D\u6587 x")), "?? x");
    EXPECT_EQ(VarToText(QVariant(QByteArray("\xE9t\xE9 \x80"))), "\u00E9t\u00E9 \u20AC");
    EXPECT_TRUE(gLines.empty());
}

TEST_F(VarToTextTest, DateLikeStringsAreConvertedAndLogged) {
    const struct {
        const char *Text;
        const char *Expected;
        const char *Failure; // expected second log line, or nullptr
    } cases[] = {
        {"12/31/99", "1999-12-31T00:00:00", nullptr},
        {"12/31/1999", "1999-12-31T00:00:00", nullptr},
        {"01/02/74", "1974-01-02T00:00:00", nullptr}, // window starts 50 years back
        {"01/02/73", "2073-01-02T00:00:00", nullptr},
        {" 1/ 2/2024", "2024-01-02T00:00:00", nullptr},
        {"02/30/2024", "02/30/2024", "attempt failed! '02/30/2024' is not a valid date"},
        {"2023/01/15", "2023/01/15", "attempt failed! '2023/01/15' is not a valid date"},
        {"01-JAN-24 ", "01-JAN-24 ", "attempt failed! '01-JAN-24 ' is not a valid date"},
        {"ab/cd/ef", "ab/cd/ef", "attempt failed! 'ab/cd/ef' is not a valid date"},
        // Positions count characters, not bytes.
        {"\u00E9\u00E9/\u00E9\u00E9/\u00E9\u00E9", "\u00E9\u00E9/\u00E9\u00E9/\u00E9\u00E9",
         "attempt failed! '\u00E9\u00E9/\u00E9\u00E9/\u00E9\u00E9' is not a valid date"},
    };
    // The fixed clock is in 2024, so the window starts 50 years back, in 1974: "74" gives 1974 and
    // "73" gives 2073. A converted date has no "Z", unlike a date value. When conversion fails,
    // the text is returned unchanged after a second log line. The é string is 14 bytes but 8
    // characters, the same length as "ab/cd/ef", and so it is attempted too.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Text);
        gLines.clear();
        EXPECT_EQ(VarToText(Str(c.Text)), c.Expected);
        ASSERT_EQ(gLines.size(), c.Failure ? 2u : 1u);
        EXPECT_EQ(gLines[0].first, std::string("Attempting to convert \"") + c.Text + "\" to date...");
        EXPECT_EQ(gLines[0].second, "VarToText");
        if (c.Failure) {
            EXPECT_EQ(gLines[1].first, c.Failure);
            EXPECT_EQ(gLines[1].second, "VarToText");
        }
    }
    gLines.clear();
    // A QByteArray of the same shape is converted just like a QString and logs one line.
    EXPECT_EQ(VarToText(QVariant(QByteArray("12/31/99"))), "1999-12-31T00:00:00");
    EXPECT_EQ(gLines.size(), 1u);
}

TEST_F(VarToTextTest, OtherStringsAreLeftAlone) {
    for (const char *text : {"1234567890", "12345678", "12/31/999", "12/31/19999", "1/2/2024",
                             "2024-01-15"}) {
        SCOPED_TRACE(text);
        gLines.clear();
        EXPECT_EQ(VarToText(Str(text)), text);
        EXPECT_TRUE(gLines.empty());
    }
}

TEST_F(VarToTextTest, WorksWithoutAHook) {
    SetUtilDebugLogProc(nullptr);
    EXPECT_EQ(UtilDebugLogProc(), nullptr);
    // Without a hook the conversion still happens, and nothing reaches gLines.
    EXPECT_EQ(VarToText(Str("12/31/99")), "1999-12-31T00:00:00");
    EXPECT_EQ(VarToText(Str("2023/01/15")), "2023/01/15");
    EXPECT_TRUE(gLines.empty());
}

TEST_F(VarToTextTest, ACenturyLaterTheWindowMoves) {
    // From 2030 the window starts in 1980, so "79" now gives 2079 and "80" gives 1980.
    SetNowForTesting(EncodeDateTime(2030, 1, 1));
    EXPECT_EQ(VarToText(Str("01/02/79")), "2079-01-02T00:00:00");
    EXPECT_EQ(VarToText(Str("01/02/80")), "1980-01-02T00:00:00");
}

} // namespace
