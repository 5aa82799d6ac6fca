/*
 * Checks the helpers that build the log header: locale names turned into language names, MAC
 * address text normalised, BIOS dates read in two orders, and the label layout of the machine and
 * system blocks. The helper tests are table-driven, and SCOPED_TRACE makes a failure name the
 * input that caused it. The block tests read the live machine, so they check only labels, widths
 * and allowed values, never the values themselves.
 */
#include "uHVLogHeader.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// The language before the underscore gives the English name, and the territory adds the part in
// parentheses. A codeset or modifier suffix such as ".UTF-8" or "@euro" changes nothing. C, POSIX,
// C.UTF-8 and an empty name give no English name and a fixed placeholder.
TEST(LogHeader, LanguageNamesFromLocaleNames) {
    struct Case {
        const char *locale, *display, *english;
    };
    const Case cases[] = {
        {"en_US.UTF-8", "English (United States)", "English"},
        {"de_CH.UTF-8", "German (Switzerland)", "German"},
        {"fr_FR@euro", "French (France)", "French"},
        {"nl_BE", "Dutch (Belgium)", "Dutch"},
        {"C", "[could not be determined]", ""},
        {"POSIX", "[could not be determined]", ""},
        {"C.UTF-8", "[could not be determined]", ""},
        {"", "[could not be determined]", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(LanguageDisplayName(c.locale), c.display);
        EXPECT_EQ(LanguageEnglishName(c.locale), c.english);
    }
}

// Six colon-separated two-digit hex bytes are accepted in any case, and a trailing newline is
// dropped. Five bytes, a non-hex digit such as 'g', or eight bytes all give an empty string.
TEST(LogHeader, MacAddressesAsLowerCaseBytesJoinedByDashes) {
    const std::pair<const char *, const char *> cases[] = {
        {"00:1A:2b:3c:4D:5e", "00-1a-2b-3c-4d-5e"},
        {"00:1a:2b:3c:4d:5e\n", "00-1a-2b-3c-4d-5e"},
        {"00:1a:2b:3c:4d", ""},
        {"00:1a:2b:3c:4d:5g", ""},
        {"00:1a:2b:3c:4d:5e:6f:70", ""},
        {"", ""},
    };
    for (const auto &[in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(FormatMacAddress(in), out);
    }
}

// "03/14/2019" and "2019/03/14" give the same date. "13/45/2019" fits neither order, because month
// 13 and day 45 are out of range, so it falls back to the fixed value, as does any text that
// cannot be read.
TEST(LogHeader, BiosDateReadMonthFirstThenYearFirst) {
    const std::pair<const char *, const char *> cases[] = {
        {"03/14/2019", "03/14/2019 00:00:00"},
        {"2019/03/14", "03/14/2019 00:00:00"},
        {"12/01/2006", "12/01/2006 00:00:00"},
        {"13/45/2019", "12/30/1899 00:00:00"},
        {"unknown", "12/30/1899 00:00:00"},
        {"", "12/30/1899 00:00:00"},
    };
    for (const auto &[in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(FormatBiosDate(in), out);
    }
}

// The layout is 17 fixed labels, then the MAC lines, then one seven-line block per mounted file
// system.
TEST(LogHeader, MachineBlockLabelsInOrder) {
    auto lines = MachineBlockLines();
    const std::vector<std::string> labels = {
        "CPU      : ",          "     Processor    : ", "     Family       : ",
        "     Model        : ", "     Step         : ", "     Vendor       : ",
        "     Manufacturer : ", "     Name         : ", "BIOS     : ",
        "     Copyright    : ", "     Extended     : ", "     Date         : ",
        "Windows  : ",          "     Service pack : ", "     Owner        : ",
        "     Registered to: ", "MAC addresses:"};
    // This stops the test early, so lines[i] below stays in range.
    ASSERT_GE(lines.size(), labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, labels[i].size()), labels[i]) << i;
    std::size_t i = labels.size();
    // MAC lines are the indented lines right after "MAC addresses:". Each is 22 characters: five
    // blanks plus a 17-character address such as "00-1a-2b-3c-4d-5e". The loop stops at the first
    // line without the indent, which must be a drive block's header.
    while (i < lines.size() && lines[i].rfind("     ", 0) == 0) {
        EXPECT_EQ(lines[i].size(), 5u + 17u) << lines[i];
        ++i;
    }
    // Then one block of seven lines per mounted file system.
    const std::vector<std::string> drive = {"     Type         :", "     VolumeInfo   :",
                                            "     SerialNo     :", "     ReadWrite    :",
                                            "     DriveSize    :", "     DriveFree    :"};
    const std::vector<std::string> types = {"Floppy", "Fixed", "Network", "CDROM", "RAM", "Unknown"};
    int drives = 0;
    while (i < lines.size()) {
        SCOPED_TRACE(lines[i]);
        // A drive block is its header plus six labelled lines, so lines[i + 6] must exist.
        ASSERT_LE(i + 7, lines.size());
        EXPECT_EQ(lines[i].substr(lines[i].size() - 5), "    :");
        for (std::size_t k = 0; k < drive.size(); ++k)
            EXPECT_EQ(lines[i + 1 + k].substr(0, drive[k].size()), drive[k]);
        // Nothing may follow the type name, so "Fixed" passes but " Fixed" does not.
        std::string type = lines[i + 1].substr(drive[0].size());
        EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << type;
        // The serial number is exactly eight characters after its label.
        EXPECT_EQ(lines[i + 3].size(), drive[2].size() + 8);
        std::string rw = lines[i + 4].substr(drive[3].size());
        EXPECT_TRUE(rw == "R/W" || rw == "R/O" || rw == "n/a") << rw;
        i += 7;
        ++drives;
    }
    EXPECT_GE(drives, 1); // the root file system at least
}

// Without the flag there are exactly four lines. With it, the 17 machine labels follow as well, so
// the count exceeds 4 + 17.
TEST(LogHeader, SystemBlockStartsWithTheFourLabels) {
    auto lines = SystemBlockLines(false);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].substr(0, 11), "Language : ");
    EXPECT_EQ(lines[1].substr(0, 11), "Locale   : ");
    EXPECT_EQ(lines[2].substr(0, 11), "Computer : ");
    EXPECT_EQ(lines[3].substr(0, 11), "Domain   : ");
    EXPECT_GT(SystemBlockLines(true).size(), 4u + 17u);
}

} // namespace
