// The file-name filter that names a merchant's batch.
#include "uHVFileNames.h"

#include <gtest/gtest.h>

namespace {

TEST(FileNameStem, KeepsOnlyCharactersThatCannotLeaveTheFolder) {
    struct TCase {
        const char *Text;
        const char *Stem;
    };
    const TCase cases[] = {
        {"M123", "M123"},
        {"Acme Store #1", "AcmeStore1"},
        {"../../../x", "x"},
        {"/etc/passwd", "etcpasswd"},
        {"a\\b.c:d", "abcd"},
        {"..", ""},
        {"", ""},
        {"Caf\xC3\xA9-\xE2\x82\xAC", "Caf-"},
        {"!&()-[]_{}~", "!&()-[]_{}~"},
        {"tab\there\r\nnl", "tabherenl"},
    };
    for (const TCase &c : cases)
        EXPECT_EQ(FileNameStem(c.Text), c.Stem) << c.Text;
}

} // namespace
