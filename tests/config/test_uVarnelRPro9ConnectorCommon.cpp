#include "uVarnelRPro9ConnectorCommon.h"

#include "FileState.h"
#include "PlantedFifo.h"
#include "TempDir.h"
#include "uHVGeneral.h"
#include "uHVFileStore.h"
#include "uHVLogging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string Masked(std::string text) {
    for (char &c : text)
        c = static_cast<char>(static_cast<unsigned char>(c) ^ ConfigFileMask);
    return text;
}

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        SetExeDir(Dir.Path());
        ConnectorSettings = TConnectorSettings{};
        ApplyLogLevel(1); // loads apply the file's level, also to later loggers
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
    // Writes `plain` as the masked configuration file.
    void WritePlain(const std::string &plain) { WriteWholeFile(ConfigFilePath(), Masked(plain)); }
    std::string ReadPlain() { return Masked(ReadWholeFile(ConfigFilePath())); }

    TempDir Dir;
};

TConnectorSettings FullSettings() {
    TConnectorSettings s;
    s.IncludedLocations = {"1.1=Y", "1.2=N", "12.340=Y"};
    s.MerchantID = "M-1001";
    s.ScanScheduling = 0;
    s.ScanInterval = 900000;
    s.SleepBegin = 22.0 / 24;
    s.SleepEnd = 6.5 / 24;
    s.IncludeItemDescription = true;
    s.LastQuery = EncodeDateTime(2026, 12, 11, 17, 45, 30, 250);
    s.ScheduleTimes[0][0] = 7.0 / 24 + 5.0 / 1440; // Sunday 07:05 AM
    s.ScheduleTimes[3][5] = 19.0 / 24 + 5.0 / 1440; // Wednesday 07:05 PM
    s.ScheduleTimes[6][2] = 0;                       // Saturday 12:00 AM
    s.RunImmediate = true;
    s.DBHostName = "rpro-db";
    s.DBConnectDelay = 30;
    s.DebugMode = true;
    s.FTPHost = "127.0.0.1:2121";
    s.FTPUserName = "user";
    s.FTPPassword = "S3cr\xC3\xA9t";
    s.RestartOnMissingData = true;
    s.NotifyOnStartup = true;
    return s;
}

TEST_F(ConfigFile, SavedFileIsTheMaskedTextInFixedKeyOrder) {
    ConnectorSettings = FullSettings();
    SaveConfig();
    // Without a running logger the current level reads -1.
    const std::string expected = "Included=1.1=Y|1.2=N|12.340=Y\r\n"
                                 "merchantid=M-1001\r\n"
                                 "scanscheduling=0\r\n"
                                 "scaninterval=900000\r\n"
                                 "sleepbegin=10:00 PM\r\n"
                                 "sleepend=06:30 AM\r\n"
                                 "includeitemdescription=1\r\n"
                                 "lastquery=2026-12-11 17:45:30.250\r\n"
                                 "sundaytime1=07:05 AM\r\n"
                                 "wednesdaytime6=07:05 PM\r\n"
                                 "saturdaytime3=12:00 AM\r\n"
                                 "loglevel=-1\r\n"
                                 "runimmediate=1\r\n"
                                 "dbhostname=rpro-db\r\n"
                                 "dbconnectdelay=30\r\n"
                                 "debug=1\r\n"
                                 "ftphost=127.0.0.1:2121\r\n"
                                 "ftpusername=user\r\n"
                                 "ftppassword=S3cr\xE9t\r\n" // Windows-1252
                                 "restartonmissingdata=True\r\n"
                                 "notifyonstartup=True\r\n";
    EXPECT_EQ(ReadPlain(), expected);
    const std::string raw = ReadWholeFile(ConfigFilePath());
    ASSERT_EQ(raw.size(), expected.size());
    for (std::size_t i = 0; i < raw.size(); ++i)
        ASSERT_EQ(static_cast<unsigned char>(raw[i]),
                  static_cast<unsigned char>(expected[i]) ^ ConfigFileMask)
            << "byte " << i;
}

TEST_F(ConfigFile, EmptyValuesAreLeftOut) {
    ConnectorSettings.MerchantID = "   ";
    ConnectorSettings.SleepBegin = NoTime;
    ConnectorSettings.SleepEnd = -0.5;
    ConnectorSettings.FTPHost.clear();
    SaveConfig();
    const std::string plain = ReadPlain();
    for (const char *key : {"Included=", "merchantid=", "sleepbegin=", "sleepend=", "sundaytime",
                            "dbhostname=", "ftphost="})
        EXPECT_EQ(plain.find(key), std::string::npos) << key;
    EXPECT_NE(plain.find("scaninterval=600000\r\n"), std::string::npos);
}

TEST_F(ConfigFile, SaveThenLoadGivesEveryFieldBack) {
    const TConnectorSettings saved = FullSettings();
    ConnectorSettings = saved;
    SaveConfig();
    ConnectorSettings = TConnectorSettings{};
    bool changed = false;
    ASSERT_TRUE(LoadConfig(changed));
    const TConnectorSettings &s = ConnectorSettings;
    EXPECT_EQ(s.IncludedLocations, saved.IncludedLocations);
    EXPECT_EQ(s.MerchantID, saved.MerchantID);
    EXPECT_EQ(s.ScanScheduling, saved.ScanScheduling);
    EXPECT_EQ(s.ScanInterval, saved.ScanInterval);
    EXPECT_NEAR(s.SleepBegin, saved.SleepBegin, OneSecond / 2);
    EXPECT_NEAR(s.SleepEnd, saved.SleepEnd, OneSecond / 2);
    EXPECT_EQ(s.IncludeItemDescription, saved.IncludeItemDescription);
    EXPECT_NEAR(s.LastQuery, saved.LastQuery, OneMillisecond / 2);
    for (int day = 0; day < 7; ++day)
        for (int slot = 0; slot < 6; ++slot)
            EXPECT_NEAR(s.ScheduleTimes[day][slot], saved.ScheduleTimes[day][slot],
                        OneSecond / 2)
                << day << "/" << slot;
    EXPECT_EQ(s.RunImmediate, saved.RunImmediate);
    EXPECT_EQ(s.DBHostName, saved.DBHostName);
    EXPECT_EQ(s.DBConnectDelay, saved.DBConnectDelay);
    EXPECT_EQ(s.DebugMode, saved.DebugMode);
    EXPECT_EQ(s.FTPHost, saved.FTPHost);
    EXPECT_EQ(s.FTPUserName, saved.FTPUserName);
    EXPECT_EQ(s.FTPPassword, saved.FTPPassword);
    EXPECT_EQ(s.RestartOnMissingData, saved.RestartOnMissingData);
    EXPECT_EQ(s.NotifyOnStartup, saved.NotifyOnStartup);
}

TEST_F(ConfigFile, LastQueryIsStoredInUtc) {
    setenv("TZ", "EST5", 1); // five hours behind UTC, no daylight time
    tzset();
    ConnectorSettings.LastQuery = EncodeDateTime(2026, 12, 11, 22, 0, 0, 5);
    SaveConfig();
    EXPECT_NE(ReadPlain().find("lastquery=2026-12-12 03:00:00.005\r\n"), std::string::npos);
    ConnectorSettings.LastQuery = 0;
    bool changed = false;
    ASSERT_TRUE(LoadConfig(changed));
    EXPECT_NEAR(ConnectorSettings.LastQuery, EncodeDateTime(2026, 12, 11, 22, 0, 0, 5),
                OneMillisecond / 2);
}

TEST_F(ConfigFile, NeverQueriedSurvivesTheRoundTripEastOfUtc) {
    setenv("TZ", "CET-1", 1); // one hour ahead of UTC
    tzset();
    ConnectorSettings.LastQuery = 0;
    SaveConfig();
    EXPECT_NE(ReadPlain().find("lastquery=1899-12-29 23:00:00.000\r\n"), std::string::npos);
    ConnectorSettings.LastQuery = 42;
    bool changed = false;
    ASSERT_TRUE(LoadConfig(changed));
    EXPECT_NEAR(ConnectorSettings.LastQuery, 0, OneMillisecond / 2);
}

TEST_F(ConfigFile, FileIsSharedWithTheGroupAndNobodyElse) {
    SaveConfig();
    struct stat st {};
    ASSERT_EQ(::stat(ConfigFilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u); // not cut by the umask either
    // Beside it only the lock file, usable by the group; no temporary file.
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(Dir.Path()))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"Varnelconnector.cfg", "Varnelconnector.cfg.lock"}));
    ASSERT_EQ(::stat((ConfigFilePath() + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// Runs `body` in a child process (another program saving the same file)
// and returns whether it ended normally with exit code 0.
bool InChildProcess(const std::function<void()> &body) {
    const pid_t child = ::fork();
    if (child == 0) {
        try {
            body();
            ::_exit(0);
        } catch (...) {
            ::_exit(1);
        }
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

std::vector<std::string> PlainLines(const std::string &plain) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = plain.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(plain.substr(start, end - start));
    return lines;
}

std::vector<std::string> WithoutKeys(std::vector<std::string> lines,
                                     const std::vector<std::string> &keys) {
    std::erase_if(lines, [&keys](const std::string &line) {
        for (const auto &key : keys)
            if (line.rfind(key + "=", 0) == 0)
                return true;
        return false;
    });
    return lines;
}

// The service loads, the configurator saves while the run goes on, then
// the service saves: what the configurator saved stays, the service's
// fields are what the service made them, each only where it changed them.
TEST_F(ConfigFile, ServiceSaveKeepsWhatTheConfiguratorSavedDuringTheRun) {
    const TDateTime loadedQuery = EncodeDateTime(2026, 12, 1, 8, 0, 0);
    const TDateTime configuratorQuery = EncodeDateTime(2026, 12, 2, 9, 0, 0);
    const TDateTime runQuery = EncodeDateTime(2026, 12, 3, 10, 30, 15, 500);
    struct Case {
        const char *name;
        bool loadedRunImmediate;   // in the file when the service loaded it
        bool serviceRunImmediate;  // what the service holds when it saves
        bool serviceRanAScan;      // the scan moves lastquery
        bool configuratorRunImmediate;
        bool expectedRunImmediate;
        TDateTime expectedLastQuery;
    };
    const Case cases[] = {
        {"run-immediately requested during a scan", false, false, true, true, true, runQuery},
        {"the service clears the request it acted on", true, false, false, true, false,
         configuratorQuery},
        {"nothing changed by the service", false, false, false, false, false,
         configuratorQuery},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConnectorSettings = FullSettings();
        ConnectorSettings.LastQuery = loadedQuery;
        ConnectorSettings.RunImmediate = c.loadedRunImmediate;
        SaveConfig();

        // The service's load.
        ConnectorSettings = TConnectorSettings{};
        bool changed = false;
        ASSERT_TRUE(LoadConfig(changed));
        const TConnectorSettings serviceState = ConnectorSettings;

        // The configurator's save, from another process.
        ASSERT_TRUE(InChildProcess([&c, configuratorQuery] {
            TConnectorSettings s = FullSettings();
            s.MerchantID = "M-2002";
            s.FTPPassword = "n3w-secret";
            s.IncludedLocations = {"1.1=N", "7.7=Y"};
            s.ScanInterval = 3600000;
            s.LastQuery = configuratorQuery;
            s.RunImmediate = c.configuratorRunImmediate;
            ConnectorSettings = s;
            SaveConfig();
        }));
        const std::vector<std::string> configuratorLines = PlainLines(ReadPlain());

        // The service's save at the end of its step.
        ConnectorSettings = serviceState;
        ConnectorSettings.RunImmediate = c.serviceRunImmediate;
        if (c.serviceRanAScan)
            ConnectorSettings.LastQuery = runQuery;
        SaveServiceFields();

        const std::vector<std::string> lines = PlainLines(ReadPlain());
        EXPECT_EQ(WithoutKeys(lines, {"lastquery", "runimmediate"}),
                  WithoutKeys(configuratorLines, {"lastquery", "runimmediate"}));
        ConnectorSettings = TConnectorSettings{};
        ASSERT_TRUE(LoadConfig(changed));
        const TConnectorSettings &s = ConnectorSettings;
        EXPECT_EQ(s.MerchantID, "M-2002");
        EXPECT_EQ(s.FTPPassword, "n3w-secret");
        EXPECT_EQ(s.IncludedLocations, (std::vector<std::string>{"1.1=N", "7.7=Y"}));
        EXPECT_EQ(s.ScanInterval, 3600000);
        EXPECT_EQ(s.RunImmediate, c.expectedRunImmediate);
        EXPECT_NEAR(s.LastQuery, c.expectedLastQuery, OneMillisecond / 2);
    }
}

TEST_F(ConfigFile, ServiceSaveKeepsUnknownLinesAndWritesTheWholeRecordWithoutAFile) {
    // Lines as another program may have written them stay byte for byte.
    WritePlain("MerchantID=Caf\xE9 1\r\nsomefuturekey=x=y\r\nRUNIMMEDIATE=0\r\n");
    bool changed = false;
    ASSERT_TRUE(LoadConfig(changed));
    ConnectorSettings.RunImmediate = true;
    ConnectorSettings.LastQuery = EncodeDateTime(2026, 12, 3, 10, 30, 15);
    SaveServiceFields();
    EXPECT_EQ(ReadPlain(), "MerchantID=Caf\xE9 1\r\nsomefuturekey=x=y\r\nrunimmediate=1\r\n"
                           "lastquery=2026-12-03 10:30:15.000\r\n");

    std::filesystem::remove(ConfigFilePath());
    ConnectorSettings = FullSettings();
    SaveServiceFields();
    const TConnectorSettings saved = ConnectorSettings;
    ConnectorSettings = TConnectorSettings{};
    ASSERT_TRUE(LoadConfig(changed));
    EXPECT_EQ(ConnectorSettings.MerchantID, saved.MerchantID);
    EXPECT_EQ(ConnectorSettings.IncludedLocations, saved.IncludedLocations);
    EXPECT_EQ(ConnectorSettings.FTPPassword, saved.FTPPassword);
}

// A change to what the file holds writes nothing, not even the same bytes
// again; one to anything else names exactly the keys whose text changes.
// Cleared values (no line in the file) count as what they are, not as the
// start value or built-in default a load puts in their place.
TEST_F(ConfigFile, AChangeToWhatTheFileHoldsLeavesItUntouched) {
    struct Case {
        const char *Name;
        std::function<void(TConnectorSettings &)> Saved; // the file, made by a first change
        std::function<void()> Change;
        std::vector<std::string> Keys; // empty: the file must stay untouched
    };
    const auto none = [](TConnectorSettings &) {};
    const std::vector<Case> cases = {
        {"every value again", none, [] { ConnectorSettings = FullSettings(); }, {}},
        {"one value again", none, [] { ConnectorSettings.MerchantID = " M-1001 "; }, {}},
        {"a cleared sleep time cleared again",
         [](TConnectorSettings &s) { s.SleepBegin = NoTime; },
         [] { ConnectorSettings.SleepBegin = NoTime; }, {}},
        {"a cleared password cleared again", [](TConnectorSettings &s) { s.FTPPassword.clear(); },
         [] { ConnectorSettings.FTPPassword.clear(); }, {}},
        {"a cleared weekday time cleared again",
         [](TConnectorSettings &s) { s.ScheduleTimes[0][0] = NoTime; },
         [] { ConnectorSettings.ScheduleTimes[0][0] = NoTime; }, {}},
        {"another merchant", none, [] { ConnectorSettings.MerchantID = "M-2002"; }, {"merchantid"}},
        // Times the file leaves out stay out when other keys change.
        {"another merchant, the times cleared",
         [](TConnectorSettings &s) {
             s.SleepBegin = s.SleepEnd = NoTime;
             s.ScheduleTimes = TConnectorSettings::AllNoTime();
         },
         [] { ConnectorSettings.MerchantID = "M-2002"; }, {"merchantid"}},
        {"another password and a store", none,
         [] {
             ConnectorSettings.FTPPassword = "other";
             ConnectorSettings.IncludedLocations[1] = "1.2=Y";
         },
         {"Included", "ftppassword"}},
        {"a cleared time set", [](TConnectorSettings &s) { s.SleepEnd = NoTime; },
         [] { ConnectorSettings.SleepEnd = 0.25; }, {"sleepend"}},
        {"a time cleared", none, [] { ConnectorSettings.ScheduleTimes[3][5] = NoTime; },
         {"wednesdaytime6"}},
        {"the log level", none, [] { ApplyLogLevel(4); }, {"loglevel"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove(ConfigFilePath());
        ApplyLogLevel(1);
        ConnectorSettings = TConnectorSettings{};
        const TConfigChange first = ChangeConfig([&c] {
            ConnectorSettings = FullSettings();
            c.Saved(ConnectorSettings);
        });
        EXPECT_TRUE(first.Created);
        EXPECT_NE(std::find(first.Keys.begin(), first.Keys.end(), "merchantid"), first.Keys.end());
        const TFileState before = StateOf(ConfigFilePath());
        // The file's timestamps have a resolution coarser than this pause;
        // a rewrite within it would still show as a new inode.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

        ConnectorSettings = TConnectorSettings{};
        const TConfigChange second = ChangeConfig(c.Change);
        EXPECT_FALSE(second.Created);
        EXPECT_EQ(second.Keys, c.Keys);
        const TFileState after = StateOf(ConfigFilePath());
        if (c.Keys.empty()) {
            EXPECT_TRUE(Untouched(before, after)) << "the file was written again";
        } else {
            EXPECT_NE(after.Inode, before.Inode);
            EXPECT_NE(after.Bytes, before.Bytes);
        }
        // What the change saved loads back, and the same change again finds
        // nothing to do.
        ConnectorSettings = TConnectorSettings{};
        const TConfigChange third = ChangeConfig(c.Change);
        EXPECT_EQ(third.Keys, std::vector<std::string>{});
        EXPECT_TRUE(Untouched(after, StateOf(ConfigFilePath())));
    }
    ApplyLogLevel(1);
}

// No save writes a file that a load would refuse: a file of exactly the
// load limit is written and loads; one byte more is refused by every save,
// which leaves the file as it was. The command line's change names the key.
TEST_F(ConfigFile, NoSaveWritesAFileThatALoadRefuses) {
    ConnectorSettings = TConnectorSettings{};
    ChangeConfig([] {
        ConnectorSettings = FullSettings();
        ConnectorSettings.FTPUserName = "u";
    });
    const std::size_t base = ReadWholeFile(ConfigFilePath()).size();
    const std::string fits(MaxConfigFileSize - base + 1, 'u');
    ChangeConfig([&fits] { ConnectorSettings.FTPUserName = fits; });
    ASSERT_EQ(ReadWholeFile(ConfigFilePath()).size(), MaxConfigFileSize);
    ConnectorSettings = TConnectorSettings{};
    bool changed = false;
    ASSERT_TRUE(LoadConfig(changed));
    EXPECT_EQ(ConnectorSettings.FTPUserName, fits);

    const TFileState before = StateOf(ConfigFilePath());
    const std::string tooLong = fits + "u";
    const std::pair<const char *, std::function<void()>> saves[] = {
        {"ChangeConfig",
         [&tooLong] { ChangeConfig([&tooLong] { ConnectorSettings.FTPPassword = tooLong; }); }},
        {"SaveConfig",
         [&tooLong] {
             ConnectorSettings.FTPUserName = tooLong;
             SaveConfig();
         }},
    };
    for (const auto &[name, save] : saves) {
        SCOPED_TRACE(name);
        try {
            save();
            ADD_FAILURE() << "saved";
        } catch (const EConfigError &e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(std::to_string(MaxConfigFileSize) + " bytes that a load reads"),
                      std::string::npos)
                << message;
            if (std::string(name) == "ChangeConfig") {
                EXPECT_EQ(message.rfind("ftppassword: a value of " +
                                            std::to_string(tooLong.size()) + " bytes",
                                        0),
                          0u)
                    << message;
            }
        }
        EXPECT_TRUE(Untouched(before, StateOf(ConfigFilePath())));
    }
}

// While another program holds the settings lock, neither save touches the
// file; the service's save reads the file only once it has the lock, so
// what was written under the lock survives.
TEST_F(ConfigFile, SavesWaitForTheSettingsLock) {
    const std::pair<const char *, void (*)()> saves[] = {{"SaveConfig", SaveConfig},
                                                         {"SaveServiceFields", SaveServiceFields}};
    for (const auto &[name, save] : saves) {
        SCOPED_TRACE(name);
        ConnectorSettings = FullSettings();
        SaveConfig();
        bool changed = false;
        ASSERT_TRUE(LoadConfig(changed));
        ConnectorSettings.LastQuery = EncodeDateTime(2026, 12, 3, 10, 30, 15);

        TFileLock held(ConfigFilePath() + ".lock");
        held.Lock(TFileLock::Exclusive);
        const std::string before = ReadPlain();
        std::thread saver([save] { save(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(ReadPlain(), before) << "saved without the lock";
        // The other program's save, made under the lock.
        std::string plain = before;
        plain.replace(plain.find("merchantid=M-1001"), 17, "merchantid=M-3003");
        WritePlain(plain);
        held.Unlock();
        saver.join();
        const std::string after = ReadPlain();
        EXPECT_NE(after.find("lastquery=2026-12-03 10:30:15.000\r\n"), std::string::npos);
        if (std::string(name) == "SaveServiceFields")
            EXPECT_NE(after.find("merchantid=M-3003\r\n"), std::string::npos);
    }
}

// The installed settings path may be a link into a data folder: the save
// replaces the file the link points to (creating it on the first save),
// the link stays, and the lock lives beside the real file.
TEST_F(ConfigFile, SaveThroughALinkReplacesItsTarget) {
    const std::string data = Dir.Path() + "data/";
    std::filesystem::create_directory(data);
    std::filesystem::create_symlink("data/Varnelconnector.cfg", ConfigFilePath());
    ConnectorSettings = FullSettings();
    for (void (*save)() : {SaveConfig, SaveConfig, SaveServiceFields}) {
        save();
        EXPECT_TRUE(std::filesystem::is_symlink(ConfigFilePath()));
        EXPECT_TRUE(std::filesystem::is_regular_file(data + "Varnelconnector.cfg"));
    }
    EXPECT_TRUE(std::filesystem::exists(data + "Varnelconnector.cfg.lock"));
    EXPECT_FALSE(std::filesystem::exists(ConfigFilePath() + ".lock"));
    ConnectorSettings = TConnectorSettings{};
    bool changed = false;
    ASSERT_TRUE(LoadConfig(changed));
    EXPECT_EQ(ConnectorSettings.MerchantID, "M-1001");
}

TEST_F(ConfigFile, SaveIntoAMissingFolderFailsWithTheFileName) {
    SetExeDir(Dir.Path() + "missing/");
    try {
        SaveConfig();
        FAIL() << "no exception";
    } catch (const EConfigError &e) {
        EXPECT_NE(std::string(e.what()).find("Varnelconnector.cfg"), std::string::npos);
    }
}

TEST_F(ConfigFile, MissingOrEmptyFileLoadsNothing) {
    ConnectorSettings.MerchantID = "kept";
    bool changed = true;
    EXPECT_FALSE(LoadConfig(changed));
    EXPECT_FALSE(changed);
    WriteWholeFile(ConfigFilePath(), "");
    EXPECT_FALSE(LoadConfig(changed));
    EXPECT_EQ(ConnectorSettings.MerchantID, "kept");
    EXPECT_EQ(ConnectorSettings.LoadedConfigText, "[not loaded]");
}

// Runs `body` with logging into the temporary folder and returns the lines
// of the day's log.
std::string LoggedBy(const TempDir &dir, const std::function<void()> &body) {
    SetNowForTesting(EncodeDateTime(2026, 12, 12, 10));
    SetLogDir(dir.Path() + "logs/");
    ConnectorCommonStartup("ConfigTest");
    body();
    ConnectorCommonShutdown();
    SetNowForTesting(std::nullopt);
    return ReadWholeFile(dir.Path() + "logs/ConfigTest_20261212.log");
}

std::string Area(const std::string &area) { return "|" + area + std::string(50 - area.size(), ' ') + "| "; }

// An existing file that cannot be read: the load says why (once in the
// log, without any of the file's content), changes nothing, and the
// service's save refuses to write over it.
TEST_F(ConfigFile, UnreadableFileIsReportedAndNeverOverwritten) {
    struct Case {
        const char *name;
        std::function<void()> make;
        const char *reason;
        bool otherAccount; // read by an account that is not the file's owner
    };
    const std::string valid = "merchantid=FROM-FILE\r\nscaninterval=60000\r\n";
    const Case cases[] = {
        {"a folder stands at its path",
         [] { std::filesystem::create_directory(ConfigFilePath()); }, "Is a directory", false},
        {"larger than 1 MiB",
         [&] {
             // Readable settings at the start: only the size refuses it.
             WritePlain(valid + "x=" + std::string(MaxConfigFileSize, 'y') + "\r\n");
         },
         "more than the 1048576 allowed", false},
        {"no permission",
         [&] {
             WritePlain(valid);
             ::chmod(ConfigFilePath().c_str(), 0600);
             ::chmod(Dir.Path().c_str(), 0755);
         },
         "Permission denied", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(ConfigFilePath());
        c.make();
        const auto contents = [] {
            return std::filesystem::is_directory(ConfigFilePath()) ? std::string("<folder>")
                                                                   : ReadWholeFile(ConfigFilePath());
        };
        const std::string before = contents();
        const auto check = [] (const char *reason) {
            ConnectorSettings = TConnectorSettings{};
            ConnectorSettings.MerchantID = "kept";
            bool changed = false;
            const bool loaded = LoadConfig(changed) || LoadConfig(changed);
            return !loaded && ConnectorSettings.MerchantID == "kept" &&
                   LastConfigLoadError().find(reason) != std::string::npos &&
                   LastConfigLoadError().find("Varnelconnector.cfg") != std::string::npos;
        };
        if (c.otherAccount) {
            // Root reads every file; the check runs as "nobody" then.
            const bool root = ::geteuid() == 0;
            ASSERT_TRUE(InChildProcess([&] {
                if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                    throw std::runtime_error("cannot become nobody");
                if (!root)
                    ::chmod(ConfigFilePath().c_str(), 0);
                if (!check(c.reason))
                    throw std::runtime_error(LastConfigLoadError());
                EXPECT_THROW(SaveServiceFields(), EConfigError);
            }));
            ::chmod(ConfigFilePath().c_str(), 0600);
            EXPECT_EQ(contents(), before);
            continue;
        }
        std::filesystem::remove_all(Dir.Path() + "logs");
        std::string log = LoggedBy(Dir, [&] {
            EXPECT_TRUE(check(c.reason)) << LastConfigLoadError();
            EXPECT_THROW(SaveServiceFields(), EConfigError);
        });
        EXPECT_EQ(contents(), before);
        const std::string line = " ERROR   " + Area("LoadConfig") + "Cannot read the settings file: ";
        const auto first = log.find(line);
        ASSERT_NE(first, std::string::npos);
        EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged at every load";
        // The load fails as every failed load does, with the exception's
        // line, at every load; the reason above is logged in addition.
        const std::string exception = " ERROR   " + Area("") + "EFileStoreError in LoadConfig: ";
        EXPECT_NE(log.find(exception), std::string::npos) << log;
        EXPECT_EQ(log.find("FROM-FILE"), std::string::npos);
        EXPECT_EQ(log.find("yyyyyyyy"), std::string::npos);
    }
    // Readable again, or missing: no reason.
    std::filesystem::remove_all(ConfigFilePath());
    WritePlain("merchantid=FROM-FILE\r\n");
    bool changed = false;
    EXPECT_TRUE(LoadConfig(changed));
    EXPECT_EQ(LastConfigLoadError(), "");
    std::filesystem::remove(ConfigFilePath());
    EXPECT_FALSE(LoadConfig(changed));
    EXPECT_EQ(LastConfigLoadError(), "");
}


// A FIFO, or a link planted in a folder the group may write, at the
// settings' place: loads and saves refuse at once, name the file and say
// why; nothing waits, nothing is written through the link.
TEST_F(ConfigFile, AFifoOrAPlantedLinkIsRefused) {
    {
        PlantedFifo fifo(ConfigFilePath());
        ASSERT_TRUE(fifo.Created());
        bool changed = false;
        EXPECT_FALSE(LoadConfig(changed));
        EXPECT_NE(LastConfigLoadError().find("not a regular file"), std::string::npos)
            << LastConfigLoadError();
        EXPECT_THROW(SaveServiceFields(), EConfigError);
        EXPECT_THROW(SaveConfig(), EConfigError);
        EXPECT_TRUE(std::filesystem::is_fifo(ConfigFilePath()));
    }
    ASSERT_EQ(::chmod(Dir.Path().c_str(), 02770), 0);
    const std::string victim = Dir.File("victim.cfg");
    WriteWholeFile(victim, Masked("merchantid=VICTIM\r\n"));
    std::filesystem::create_symlink(victim, ConfigFilePath());
    bool changed = false;
    EXPECT_FALSE(LoadConfig(changed));
    EXPECT_NE(LastConfigLoadError().find("symbolic link"), std::string::npos)
        << LastConfigLoadError();
    EXPECT_NE(ConnectorSettings.MerchantID, "VICTIM");
    EXPECT_THROW(SaveConfig(), EConfigError);
    EXPECT_EQ(ReadWholeFile(victim), Masked("merchantid=VICTIM\r\n"));
    EXPECT_TRUE(std::filesystem::is_symlink(ConfigFilePath()));
}

// A save waits for the settings lock a limited time, then fails naming the
// lock file; the holder here lets go after a while, so that a save that
// waited for ever would end and be seen to succeed.
TEST_F(ConfigFile, ASaveWaitsForTheLockOnlySoLong) {
    struct WaitGuard {
        ~WaitGuard() { SetConfigLockWait(DefaultConfigLockWait); }
    } guard;
    SetConfigLockWait(std::chrono::milliseconds(300));
    TFileLock holder(ConfigFilePath() + ".lock", 0660);
    holder.Lock(TFileLock::Exclusive);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        holder.Unlock();
    });
    for (void (*save)() : {SaveConfig, SaveServiceFields}) {
        try {
            save();
            ADD_FAILURE() << "saved under another holder's lock";
        } catch (const EConfigError &e) {
            EXPECT_NE(std::string(e.what()).find("Varnelconnector.cfg.lock"), std::string::npos)
                << e.what();
        }
    }
    release.join();
    EXPECT_FALSE(std::filesystem::exists(ConfigFilePath()));
    SaveConfig();
    EXPECT_TRUE(std::filesystem::exists(ConfigFilePath()));
}

TEST_F(ConfigFile, LogsMissingAndEmptyFiles) {
    const std::string log = LoggedBy(Dir, [this] {
        bool changed = false;
        EXPECT_FALSE(LoadConfig(changed));
        WriteWholeFile(ConfigFilePath(), "");
        EXPECT_FALSE(LoadConfig(changed));
    });
    EXPECT_NE(log.find(" INFO    " + Area("LoadConfig") + "Config file not found\r\n"),
              std::string::npos);
    const auto empty = log.find(Area("LoadConfig") + "Config file empty\r\n");
    ASSERT_NE(empty, std::string::npos);
    EXPECT_NE(log.find(Area("LoadConfig") + "Config empty, skipping parse\r\n", empty),
              std::string::npos);
}

TEST_F(ConfigFile, StartupLogsVersionsAndFoldersAndKeepsThePasswordOutOfTheLog) {
    const std::string log = LoggedBy(Dir, [this] {
        ApplyLogLevel(9);
        ConnectorSettings.FTPPassword = "TopSecret42";
        SaveConfig();
        bool changed = false;
        ASSERT_TRUE(LoadConfig(changed));
        LogMessage(1, ConnectorSettings.LoadedConfigText, LogTagInfo, "Dump");
    });
    EXPECT_NE(log.find(Area("Init") + "VarnelRPro9Service (" + Dir.Path() + "VarnelRPro9Service): \r\n"),
              std::string::npos);
    EXPECT_NE(log.find(Area("Init") + "VarnelRPro9Configurator (" + Dir.Path() +
                       "VarnelRPro9Configurator): \r\n"),
              std::string::npos);
    EXPECT_NE(log.find(Area("Init") + "ExeDir: " + Dir.Path() + "\r\n"), std::string::npos);
    EXPECT_NE(log.find(Area("Init") + "LogDir: " + Dir.Path() + "logs/\r\n"), std::string::npos);
    for (const char *line : {"Writing config values to list", "Encrypting list",
                             "Writing config to file", "Config values written to list"})
        EXPECT_NE(log.find(Area("SaveConfig") + line + "\r\n"), std::string::npos) << line;
    EXPECT_NE(log.find("ftppassword=********"), std::string::npos);
    EXPECT_EQ(log.find("TopSecret42"), std::string::npos);
}

// One file text and what loading it must give.
struct LoadCase {
    const char *Name;
    std::string Plain;
    std::function<void(const TConnectorSettings &)> Check;
};

TEST_F(ConfigFile, LoadsKeysByTheirRules) {
    const LoadCase cases[] = {
        {"key in other case", "MerchantID=abc\r\n",
         [](const TConnectorSettings &s) { EXPECT_EQ(s.MerchantID, "abc"); }},
        {"blank before key", " merchantid=abc\r\n",
         [](const TConnectorSettings &s) { EXPECT_EQ(s.MerchantID, ""); }},
        {"merchant trimmed, first line wins", "merchantid=  m1  \nmerchantid=m2\n",
         [](const TConnectorSettings &s) { EXPECT_EQ(s.MerchantID, "m1"); }},
        {"lone CR ends a line", "merchantid=m1\rdbhostname=h\r",
         [](const TConnectorSettings &s) {
             EXPECT_EQ(s.MerchantID, "m1");
             EXPECT_EQ(s.DBHostName, "h");
         }},
        {"value keeps later equals signs", "dbhostname=a=b\r\n",
         [](const TConnectorSettings &s) { EXPECT_EQ(s.DBHostName, "a=b"); }},
        {"runimmediate 1", "runimmediate=1\r\n",
         [](const TConnectorSettings &s) { EXPECT_TRUE(s.RunImmediate); }},
        {"runimmediate true", "runimmediate=true\r\n",
         [](const TConnectorSettings &s) { EXPECT_FALSE(s.RunImmediate); }},
        {"runimmediate blank 1", "runimmediate= 1\r\n",
         [](const TConnectorSettings &s) { EXPECT_FALSE(s.RunImmediate); }},
        {"debug only exactly 1", "debug=01\r\n",
         [](const TConnectorSettings &s) { EXPECT_FALSE(s.DebugMode); }},
        {"Included two entries", "Included=1.1=Y|1.2=N\r\n",
         [](const TConnectorSettings &s) {
             EXPECT_EQ(s.IncludedLocations, (std::vector<std::string>{"1.1=Y", "1.2=N"}));
         }},
        {"Included without equals", "Included=abc\r\n",
         [](const TConnectorSettings &s) { EXPECT_TRUE(s.IncludedLocations.empty()); }},
        {"Included blanks separate", "Included=1.1=Y  1.2=N| 2.1=Y\r\n",
         [](const TConnectorSettings &s) {
             EXPECT_EQ(s.IncludedLocations,
                       (std::vector<std::string>{"1.1=Y", "1.2=N", "2.1=Y"}));
         }},
        {"Included quoted", "Included=\"a b=Y\"|\"say \"\"hi\"\"=N\"|\"x|y=Y\"\r\n",
         [](const TConnectorSettings &s) {
             EXPECT_EQ(s.IncludedLocations,
                       (std::vector<std::string>{"a b=Y", "say \"hi\"=N", "x|y=Y"}));
         }},
        {"integers default", "scanscheduling=x\r\nscaninterval=\r\ndbconnectdelay=1.5\r\n",
         [](const TConnectorSettings &s) {
             EXPECT_EQ(s.ScanScheduling, 1);
             EXPECT_EQ(s.ScanInterval, 600000);
             EXPECT_EQ(s.DBConnectDelay, 120);
         }},
        {"integers read", "scanscheduling=0\r\nscaninterval=60000\r\ndbconnectdelay=5\r\n",
         [](const TConnectorSettings &s) {
             EXPECT_EQ(s.ScanScheduling, 0);
             EXPECT_EQ(s.ScanInterval, 60000);
             EXPECT_EQ(s.DBConnectDelay, 5);
         }},
        {"includeitemdescription absent is true", "merchantid=x\r\n",
         [](const TConnectorSettings &s) { EXPECT_TRUE(s.IncludeItemDescription); }},
        {"includeitemdescription 0", "includeitemdescription=0\r\n",
         [](const TConnectorSettings &s) { EXPECT_FALSE(s.IncludeItemDescription); }},
        {"ftp values restored when empty", "ftphost=\r\nftppassword=\r\n",
         [](const TConnectorSettings &s) {
             EXPECT_EQ(s.FTPHost, DefaultFTPHost);
             EXPECT_EQ(s.FTPUserName, DefaultFTPUserName);
             EXPECT_EQ(s.FTPPassword, DefaultFTPPassword);
         }},
        {"lastquery unreadable", "lastquery=yesterday\r\n",
         [](const TConnectorSettings &s) { EXPECT_EQ(s.LastQuery, 0); }},
        {"times read in both clocks", "sleepbegin=19:05\r\nsleepend=7:05 pm\r\n"
                                      "mondaytime2=12:30:15.5 AM\r\n",
         [](const TConnectorSettings &s) {
             EXPECT_NEAR(s.SleepBegin, (19 * 60 + 5) / 1440.0, OneMillisecond);
             EXPECT_NEAR(s.SleepEnd, (19 * 60 + 5) / 1440.0, OneMillisecond);
             EXPECT_NEAR(s.ScheduleTimes[1][1], (30 * 60 + 15.005) / 86400.0, OneMillisecond);
         }},
        {"absent or unreadable times keep their values", "sleepbegin=25:00\r\n",
         [](const TConnectorSettings &s) {
             EXPECT_EQ(s.SleepBegin, 0.25);
             EXPECT_EQ(s.SleepEnd, 0.75);
             EXPECT_EQ(s.ScheduleTimes[2][3], 0.5);
         }},
        {"password masked in loaded text", "merchantid=m\r\nftppassword=hunter2\r\n",
         [](const TConnectorSettings &s) {
             EXPECT_EQ(s.FTPPassword, "hunter2");
             EXPECT_EQ(s.LoadedConfigText, "merchantid=m\r\nftppassword=********\r\n");
         }},
    };
    for (const LoadCase &c : cases) {
        SCOPED_TRACE(c.Name);
        ConnectorSettings = TConnectorSettings{};
        ConnectorSettings.SleepBegin = 0.25;
        ConnectorSettings.SleepEnd = 0.75;
        ConnectorSettings.ScheduleTimes[2][3] = 0.5;
        WritePlain(c.Plain);
        bool changed = false;
        ASSERT_TRUE(LoadConfig(changed));
        c.Check(ConnectorSettings);
    }
}

TEST_F(ConfigFile, TextToBoolValuesOfRestartOnMissingData) {
    const std::pair<const char *, bool> cases[] = {
        {"yes", true}, {"True", true},  {"1", true},     {"-1", true}, {"  y  ", true},
        {"no", false}, {"0", false},    {"False", false}, {"", false}, {"2", false},
    };
    for (const auto &[value, expected] : cases) {
        SCOPED_TRACE(value);
        WritePlain(std::string("restartonmissingdata=") + value + "\r\nnotifyonstartup=" + value +
                   "\r\n");
        bool changed = false;
        ASSERT_TRUE(LoadConfig(changed));
        EXPECT_EQ(ConnectorSettings.RestartOnMissingData, expected);
        EXPECT_EQ(ConnectorSettings.NotifyOnStartup, expected);
    }
}

TEST_F(ConfigFile, ConfigChangedFollowsIntervalAndTimes) {
    struct ChangeCase {
        const char *Name;
        std::string Plain;
        bool Changed;
    };
    // Held before each load: interval 600000, sleep 10:00 PM to 06:00 AM,
    // Sunday slot 1 at 08:00 AM.
    const std::string base = "scaninterval=600000\r\nsleepbegin=10:00 PM\r\nsleepend=06:00 AM\r\n"
                             "sundaytime1=08:00 AM\r\n";
    const ChangeCase cases[] = {
        {"nothing changed", base, false},
        {"only scanscheduling", base + "scanscheduling=0\r\n", false},
        {"other keys", base + "merchantid=new\r\ndbconnectdelay=1\r\n", false},
        {"interval", "scaninterval=60000\r\nsleepbegin=10:00 PM\r\nsleepend=06:00 AM\r\n"
                     "sundaytime1=08:00 AM\r\n", true},
        {"interval absent means default", "sleepbegin=10:00 PM\r\nsleepend=06:00 AM\r\n"
                                          "sundaytime1=08:00 AM\r\n", false},
        {"sleep end", "scaninterval=600000\r\nsleepbegin=10:00 PM\r\nsleepend=06:01 AM\r\n",
         true},
        {"a weekday time", base + "saturdaytime6=11:59 PM\r\n", true},
        {"an absent time does not count", "scaninterval=600000\r\n", false},
    };
    for (const ChangeCase &c : cases) {
        SCOPED_TRACE(c.Name);
        ConnectorSettings = TConnectorSettings{};
        ConnectorSettings.SleepBegin = 22.0 / 24;
        ConnectorSettings.SleepEnd = 6.0 / 24;
        ConnectorSettings.ScheduleTimes[0][0] = 8.0 / 24;
        WritePlain(c.Plain);
        bool changed = !c.Changed;
        ASSERT_TRUE(LoadConfig(changed));
        EXPECT_EQ(changed, c.Changed);
    }
}

TEST(ConfigText, TimeOfDayTextAndParsing) {
    EXPECT_EQ(TimeOfDayText((19 * 60 + 5) / 1440.0), "07:05 PM");
    EXPECT_EQ(TimeOfDayText(0), "12:00 AM");
    EXPECT_EQ(TimeOfDayText(0.5), "12:00 PM");
    EXPECT_EQ(TimeOfDayText(OneSecond), "12:00 AM");
    const std::pair<const char *, double> good[] = {
        {"07:05 PM", 19 * 60 + 5},  {"7:05pm", 19 * 60 + 5}, {"12:00 am", 0},
        {"12:15 PM", 12 * 60 + 15}, {"23:59", 23 * 60 + 59}, {"0:00", 0},
        {" 06:30 ", 6 * 60 + 30},
    };
    for (const auto &[text, minutes] : good) {
        SCOPED_TRACE(text);
        const auto value = ParseTimeOfDay(text);
        ASSERT_TRUE(value.has_value());
        EXPECT_NEAR(*value, minutes / 1440.0, OneMillisecond);
    }
    for (const char *bad : {"", "7", "13:00 PM", "24:00", "12:60", "ab:cd", "1:2:3:4:5", "-1",
                            "07:05 XM", "07-05"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseTimeOfDay(bad).has_value());
    }
}

TEST(ConfigText, IncludedTextRoundTrips) {
    const std::vector<std::string> entries = {"1.1=Y", "a b=N", "q\"t=Y", "x|y=N", ""};
    const std::string text = IncludedToText(entries);
    EXPECT_EQ(text, "1.1=Y|\"a b=N\"|\"q\"\"t=Y\"|\"x|y=N\"|");
    EXPECT_EQ(IncludedFromText(text), entries);
    EXPECT_TRUE(IncludedFromText("").empty());
    // A NUL separates like a blank and is kept inside quotes.
    const std::string withNul("1.1=Y\0" "1.2=N", 11);
    EXPECT_EQ(IncludedFromText(withNul), (std::vector<std::string>{"1.1=Y", "1.2=N"}));
    const std::vector<std::string> quotedNul = {std::string("a\0b=Y", 5)};
    EXPECT_EQ(IncludedFromText(IncludedToText(quotedNul)), quotedNul);
}

// A writer that saves over and over while another process loads over and
// over: every load must see a whole file, never a torn or empty one.
TEST_F(ConfigFile, ConcurrentReaderNeverSeesATornFile) {
    ConnectorSettings = FullSettings();
    ConnectorSettings.MerchantID = "even";
    SaveConfig();
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(done[1]);
        ::fcntl(done[0], F_SETFL, O_NONBLOCK);
        int bad = 0;
        for (;;) {
            bool changed = false;
            ConnectorSettings = TConnectorSettings{};
            const bool ok = LoadConfig(changed);
            const auto &s = ConnectorSettings;
            if (!ok || (s.MerchantID != "even" && s.MerchantID != "odd") ||
                s.FTPPassword != "S3cr\xC3\xA9t" || !s.NotifyOnStartup ||
                s.IncludedLocations.size() != 3) {
                if (bad == 0)
                    std::fprintf(stderr, "first bad load: ok=%d merchant=%s included=%zu\n",
                                 static_cast<int>(ok), s.MerchantID.c_str(),
                                 s.IncludedLocations.size());
                ++bad;
            }
            char c;
            if (::read(done[0], &c, 1) == 0) // the writer has finished
                break;
        }
        ::_exit(bad == 0 ? 0 : 1);
    }
    ::close(done[0]);
    for (int i = 0; i < 3000; ++i) {
        ConnectorSettings.MerchantID = i % 2 ? "odd" : "even";
        SaveConfig();
    }
    ::close(done[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a load saw a torn or missing file";
}

} // namespace
