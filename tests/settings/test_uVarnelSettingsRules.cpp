// The rules of a setting's new value, as the configurator's Save and the
// service's -set apply them: what each key accepts and refuses, and the form
// in which an accepted value lands in the record and the file.
#include "uVarnelSettingsRules.h"

#include "uHVGeneral.h"

#include <gtest/gtest.h>

namespace {

// One row of the table. Refusal is looked for as a part of the reason, not matched whole, so the
// wording around it may change without breaking the row.
struct TRule {
    const char *Key;
    std::string Value;
    const char *Refusal; // nullptr: accepted; else a part of the reason
};

// Each row is checked on its own, because SettingProblem takes only a key and a value. Key case
// does not matter ("included" is accepted), and an empty value is accepted for several keys, such
// as Included, merchantid, mondaytime1, dbhostname and ftphost.
TEST(SettingProblem, AcceptsAndRefusesByTable) {
    const TRule rules[] = {
        {"Included", "1.1=Y|1.2=n", nullptr},
        {"included", "", nullptr},
        {"Included", "1.1=Y|1.1=N", "named twice"},
        {"Included", "1.1=maybe", "is not a store entry"},
        {"Included", "S11=Y", "is not a store entry"},
        {"Included", "1.x=Y", "is not a store entry"},
        {"merchantid", "AcmeStore1", nullptr},
        {"merchantid", "", nullptr},
        {"merchantid", "../..", "no character that can name the batch file"},
        {"merchantid", "Acme\r\nftphost=evil", "control character"},
        {"scanscheduling", "0", nullptr},
        {"scanscheduling", "2", "must be 0 (intervals) or 1"},
        {"scaninterval", "60000", nullptr},
        {"scaninterval", "3600000", nullptr},
        {"scaninterval", "59999", ScanIntervalTooShortText},
        {"scaninterval", "0", ScanIntervalTooShortText},
        {"scaninterval", "-60000", ScanIntervalTooShortText},
        {"scaninterval", "90000", "whole minutes"},
        {"scaninterval", "ten", "milliseconds"},
        {"scaninterval", "99999999999", "milliseconds"},
        {"sleepbegin", "22:00", nullptr},
        {"sleepend", "6:30am", nullptr},
        {"mondaytime1", "", nullptr},
        {"saturdaytime6", "11:59 PM", nullptr},
        {"mondaytime1", "25:00", "Invalid date time entered"},
        {"sundaytime3", "noon", "Invalid date time entered"},
        {"includeitemdescription", "1", nullptr},
        {"debug", "yes", nullptr},
        {"debug", "2", "must be 1 or 0"},
        {"restartonmissingdata", "False", nullptr},
        {"notifyonstartup", "maybe", "must be 1 or 0"},
        {"lastquery", "2026-01-01 00:00:00.000", "kept by the service"},
        {"loglevel", "9", nullptr},
        {"loglevel", "10", "0 to 9"},
        {"dbhostname", "", nullptr},
        {"dbhostname", "rpro-db.example", nullptr},
        {"dbhostname", "[fe80::1%eth0]", nullptr},
        {"dbhostname", "db)(HOST=evil", "is not a host name"},
        {"dbconnectdelay", "0", nullptr},
        {"dbconnectdelay", "-1", "number of seconds"},
        {"dbconnectdelay", "3000000", "number of seconds"},
        {"ftphost", "", nullptr},
        {"ftphost", "127.0.0.1:2121", nullptr},
        {"ftphost", "sftp://files.example", nullptr},
        {"ftphost", "ftpes://files.example:2121", nullptr},
        {"ftphost", "http://files.example", "forms: host[:port]"},
        {"ftphost", "files.example:99999", "forms: host[:port]"},
        {"ftphost", "user@files.example", "forms: host[:port]"},
        {"ftpusername", "retail pro", nullptr},
        {"ftppassword", "p\xC3\xA4ss \xE2\x82\xAC", nullptr}, // "päss €", Windows-1252 has both
        {"ftppassword", "\xF0\x9F\x94\x91", "Windows-1252"},    // a key emoji has no place there
        {"ftppassword", "tab\there", "control character"},
        {"nosuchkey", "1", "is not a setting; the settings are: Included, merchantid"},
    };
    for (const TRule &rule : rules) {
        // Puts the row's key=value into the message of any failure below, so a failed row can be
        // found in the table.
        SCOPED_TRACE(std::string(rule.Key) + "=" + rule.Value);
        const auto problem = SettingProblem(rule.Key, rule.Value);
        if (!rule.Refusal) {
            // gtest evaluates the streamed message only on failure, so *problem is dereferenced
            // only when a reason is actually present.
            EXPECT_FALSE(problem) << *problem;
        } else {
            // ASSERT rather than EXPECT: when no reason is given, the test ends before problem is
            // dereferenced, and the rows after it go unchecked.
            ASSERT_TRUE(problem);
            EXPECT_NE(problem->find(rule.Refusal), std::string::npos) << *problem;
        }
    }
}

// SettingKeys must list exactly the keys that SettingsLines writes, in the same order. The file
// layout is therefore the one list of keys that both the check and the refusal text use.
TEST(SettingKeys, AreTheFileKeysInTheFileOrder) {
    std::vector<std::string> fileKeys;
    // Default settings are enough here, because only the keys are compared and not their values.
    for (const auto &line : SettingsLines(TConnectorSettings{}, 1))
        fileKeys.push_back(line.first);
    EXPECT_EQ(SettingKeys(), fileKeys);
    // The 42 weekly times are seven days of six times each, mondaytime1 through saturdaytime6 and
    // so on. The other 18 are the plain keys.
    EXPECT_EQ(fileKeys.size(), 18u + 42u); // 42 weekly times
    // KnownSettingKey maps any casing to the file's own spelling. Partial names are refused: "ftp"
    // begins several keys but matches none of them.
    EXPECT_EQ(KnownSettingKey("INCLUDED"), "Included");
    EXPECT_EQ(KnownSettingKey("FTPPassword"), "ftppassword");
    EXPECT_FALSE(KnownSettingKey("ftp"));
}

// Each call passes both the record and the log level, because "loglevel" lands in the separate
// level variable and not in the record.
TEST(ApplySetting, StoresTheFormTheConfiguratorSaves) {
    TConnectorSettings s;
    int level = 1;
    // Spaces around each entry and around the letter are trimmed, and the letter is uppercased. So
    // " 1.1=y | 2.3=N " becomes {"1.1=Y", "2.3=N"}.
    ApplySetting(s, level, "Included", " 1.1=y | 2.3=N ");
    // Only the outer spaces are trimmed; the inner space survives: "  Acme 1 " becomes "Acme 1".
    ApplySetting(s, level, "MerchantID", "  Acme 1 ");
    ApplySetting(s, level, "scanscheduling", "0");
    ApplySetting(s, level, "scaninterval", "120000");
    ApplySetting(s, level, "sleepbegin", "22:15");
    // An empty time is kept as a negative value, checked below as under -0.5, and written back to
    // the file as an empty string.
    ApplySetting(s, level, "sleepend", "");
    // Lands in ScheduleTimes[3][1]: the day index counts Sunday as 0, so Wednesday is 3, and time2
    // is index 1.
    ApplySetting(s, level, "wednesdaytime2", "7:05pm");
    ApplySetting(s, level, "debug", "true");
    ApplySetting(s, level, "notifyonstartup", "1");
    ApplySetting(s, level, "loglevel", "5");
    ApplySetting(s, level, "dbconnectdelay", "30");
    ApplySetting(s, level, "ftphost", " sftp://files.example ");
    ApplySetting(s, level, "ftppassword", "secret");
    EXPECT_EQ(s.IncludedLocations, (std::vector<std::string>{"1.1=Y", "2.3=N"}));
    EXPECT_EQ(s.MerchantID, "Acme 1");
    EXPECT_EQ(s.ScanScheduling, 0);
    EXPECT_EQ(s.ScanInterval, 120000);
    EXPECT_EQ(TimeOfDayText(s.SleepBegin), "10:15 PM");
    // This is the empty-time form stored for the empty sleepend above.
    EXPECT_LT(s.SleepEnd, -0.5);
    EXPECT_EQ(TimeOfDayText(s.ScheduleTimes[3][1]), "07:05 PM");
    EXPECT_TRUE(s.DebugMode);
    EXPECT_TRUE(s.NotifyOnStartup);
    EXPECT_EQ(level, 5);
    EXPECT_EQ(s.DBConnectDelay, 30);
    EXPECT_EQ(s.FTPHost, "sftp://files.example");
    EXPECT_EQ(s.FTPPassword, "secret");
    // What the file then holds for them.
    const auto lines = SettingsLines(s, level);
    // Returns the first line with that key. "<missing>" makes an absent key fail visibly instead
    // of passing as an empty value.
    const auto value = [&lines](const std::string &key) {
        for (const auto &[k, v] : lines)
            if (k == key)
                return v;
        return std::string("<missing>");
    };
    EXPECT_EQ(value("Included"), "1.1=Y|2.3=N");
    EXPECT_EQ(value("sleepbegin"), "10:15 PM");
    EXPECT_EQ(value("sleepend"), "");
    EXPECT_EQ(value("wednesdaytime2"), "07:05 PM");
    // The boolean keys do not share one form in the file: debug given "true" is written "1", while
    // notifyonstartup given "1" is written "True".
    EXPECT_EQ(value("debug"), "1");
    EXPECT_EQ(value("notifyonstartup"), "True");
    EXPECT_EQ(value("loglevel"), "5");
}

// A refusal is thrown as ESettingRefused. Checking s.FTPHost against a copy taken first shows that
// the refused value was not stored.
TEST(ApplySetting, RefusalNamesTheKeyAndChangesNothing) {
    TConnectorSettings s;
    const TConnectorSettings before = s;
    int level = 1;
    try {
        ApplySetting(s, level, "ftphost", "gopher://x");
        // Reached only when ApplySetting returned without throwing.
        FAIL() << "accepted";
    } catch (const ESettingRefused &e) {
        // An rfind at position 0 is a starts-with test: the message must begin with "ftphost: ".
        EXPECT_EQ(std::string(e.what()).rfind("ftphost: ", 0), 0u) << e.what();
    }
    try {
        ApplySetting(s, level, "ftpserver", "x");
        FAIL() << "accepted";
    } catch (const ESettingRefused &e) {
        const std::string text = e.what();
        // The refusal for an unknown key lists the keys. These samples include the first key, a
        // weekly time and a plain key.
        for (const char *key : {"\"ftpserver\" is not a setting", "Included", "ftphost",
                                "saturdaytime6", "notifyonstartup"})
            EXPECT_NE(text.find(key), std::string::npos) << key;
    }
    EXPECT_EQ(s.FTPHost, before.FTPHost);
}

// The first entry for a location decides, whatever follows. Its value is trimmed and uppercased
// but not checked ("maybe" becomes "MAYBE"), and a location with no entry counts as "N".
TEST(IncludedChoice, FirstEntryOfTheLocationAnyCaseElseN) {
    const std::vector<std::string> included{"1.1= y ", "1.2=N", "1.1=N", "2.1=maybe"};
    EXPECT_EQ(IncludedChoice(included, "1.1"), "Y");
    EXPECT_EQ(IncludedChoice(included, "1.2"), "N");
    EXPECT_EQ(IncludedChoice(included, "2.1"), "MAYBE");
    EXPECT_EQ(IncludedChoice(included, "3.1"), "N");
}

// Locations compare by their numbers, as the scan reads them, never by text
// alone: "1.10" is not 1.1, "01.1" is.
TEST(LocationKnown, ComparesSubsidiaryAndStoreNumbers) {
    // Against this list, "1.01" finds 1.1 and " 2.1 " finds 2.1 once trimmed. A missing or
    // non-numeric part ("1", "1.", ".1", "a.1", "") never matches.
    const std::vector<std::string> known{"1.1", "1.10", "2.1"};
    const std::pair<const char *, bool> cases[] = {
        {"1.1", true},  {"01.1", true}, {"1.10", true}, {"1.01", true}, {" 2.1 ", true},
        {"1.2", false}, {"10.1", false}, {"2.10", false}, {"9.9", false}, {"1", false},
        {"1.", false},  {".1", false},  {"a.1", false}, {"", false},
    };
    for (const auto &[location, expected] : cases) {
        // Names the failing location in the report.
        SCOPED_TRACE(location);
        EXPECT_EQ(LocationKnown(location, known), expected);
    }
    // With no known stores, nothing is known.
    EXPECT_FALSE(LocationKnown("1.1", {}));
}

// Entries are matched by number: "01.2" is store 1.2. Unknown entries are named in their given
// order, and an empty known list is written as "none".
TEST(UnknownStoresProblem, NamesEveryUnknownEntryAndTheKnownStores) {
    const std::vector<std::string> known{"1.1", "1.2"};
    EXPECT_EQ(UnknownStoresProblem({"1.1=Y", "1.2=N", "01.2=Y"}, known), std::nullopt);
    // No entries means no problem.
    EXPECT_EQ(UnknownStoresProblem({}, known), std::nullopt);
    // Y or N alike: a store that does not exist is a mistake either way.
    EXPECT_EQ(UnknownStoresProblem({"1.1=Y", "9.9=Y", "1.3=N"}, known),
              "the database has no store 9.9, 1.3 (its stores: 1.1, 1.2; VarnelRPro9Service "
              "-stores lists them)");
    EXPECT_EQ(UnknownStoresProblem({"1.1=Y"}, {}),
              "the database has no store 1.1 (its stores: none; VarnelRPro9Service -stores "
              "lists them)");
}

} // namespace
