// -settings, -set and -stores of the real program, run from a copy in a
// temporary program folder against a Retail Pro database and a local FTP
// server: a store configured from nothing with -set and -stores alone, then
// -check and -once; refused changes that leave the file byte for byte; the
// file's mode and group kept; a member of the file's group at work.
#include "ScanTestSupport.h"

#include "FileState.h"
#include "ProgramRun.h"
#include "SystemAccount.h"
#include "uVarnelSettingsRules.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <grp.h>
#include <sys/stat.h>

namespace {

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    for (std::size_t p = 0, n; p < text.size(); p = n + 1) {
        n = text.find('\n', p);
        if (n == std::string::npos)
            n = text.size();
        lines.push_back(text.substr(p, n - p));
    }
    return lines;
}

class SettingsCommand : public ScanFixture {
protected:
    void SetUp() override {
        ScanFixture::SetUp();
        Program = Dir.Path() + "VarnelRPro9Service";
        std::filesystem::copy_file(VARNEL_SERVICE_PROGRAM, Program);
        std::filesystem::permissions(Program, std::filesystem::perms::owner_all |
                                                  std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec);
        Registry = Dir.Path() + "demo/registry";
        Db->AddItems(120);
        SetNowForTesting(std::nullopt); // the program runs on real time
    }
    // Runs the program with `args` (and the registry switch), feeding it
    // `input`; `prefix` runs it through another program (setpriv).
    TProgramRun Run(std::vector<std::string> args, const std::string &input = "",
                    const std::vector<std::string> &prefix = {}) {
        std::vector<std::string> command = prefix;
        command.push_back(Program);
        command.push_back("-registryroot=" + Registry);
        command.insert(command.end(), args.begin(), args.end());
        return RunProgramApart(Out, command, input);
    }
    std::string SettingsBytes() { return ReadWholeFile(ConfigFilePath()); }

    TempDir Out;
    std::string Program;
    std::string Registry;
};

TEST_F(SettingsCommand, StoreConfiguredFromNothingPassesCheckAndDelivers) {
    FtpServer ftp;
    ASSERT_FALSE(std::filesystem::exists(ConfigFilePath()));
    // The password comes from standard input, never from the command line.
    TProgramRun run = Run({"-set", "merchantid=AcmeStore1", "ftphost=" + ftp.HostPort(),
                    "ftpusername=" + ftp.User(), "ftppassword=-", "scanscheduling=0",
                    "scaninterval=3600000", "dbconnectdelay=0"},
                   ftp.Password() + "\n");
    ASSERT_EQ(run.Code, 0) << run.Err;
    EXPECT_EQ(run.Out, "VarnelRPro9Service: changed merchantid, scanscheduling, scaninterval, "
                       "dbconnectdelay, ftphost, ftpusername, ftppassword; saved in " +
                           ConfigFilePath() + " (a new file)\n");
    struct stat st {};
    ASSERT_EQ(::stat(ConfigFilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    // The stores as the configurator's grid shows them, none included yet.
    run = Run({"-stores"});
    ASSERT_EQ(run.Code, 0) << run.Err;
    EXPECT_EQ(Lines(run.Out),
              (std::vector<std::string>{
                  "Location\tSubsidiary\tSubsidiary name\tStore\tStore code\tStore name\tInclude",
                  "1.1\t1\tMain\t1\tS11\tStore 1\tN", "1.2\t1\tMain\t2\tS12\tStore 2\tN"}));
    // A database text with control characters cannot split the columns or
    // reach the terminal.
    Db->Exec("update store set store_name = 'Store' || char(9) || '2' || char(27) || '[2J'"
             " where store_no = 2");
    run = Run({"-stores"});
    EXPECT_EQ(Lines(run.Out)[2], "1.2\t1\tMain\t2\tS12\tStore\\x092\\x1b[2J\tN") << run.Out;
    Db->Exec("update store set store_name = 'Store 2' where store_no = 2");
    ASSERT_EQ(Run({"-set", "Included=1.1=N|1.2=Y"}).Code, 0);
    run = Run({"-stores"});
    EXPECT_NE(run.Out.find("1.2\t1\tMain\t2\tS12\tStore 2\tY\n"), std::string::npos) << run.Out;
    EXPECT_NE(run.Out.find("1.1\t1\tMain\t1\tS11\tStore 1\tN\n"), std::string::npos) << run.Out;

    // Every setting in the file's order, the password masked.
    run = Run({"-settings"});
    ASSERT_EQ(run.Code, 0) << run.Err;
    const std::vector<std::string> lines = Lines(run.Out);
    const std::vector<std::string> keys = SettingKeys();
    ASSERT_EQ(lines.size(), keys.size()) << run.Out;
    for (std::size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(lines[i].rfind(keys[i] + "=", 0), 0u) << lines[i];
    for (const char *line : {"Included=1.1=N|1.2=Y", "merchantid=AcmeStore1", "scanscheduling=0",
                             "scaninterval=3600000", "ftppassword=********", "mondaytime1=",
                             "loglevel=1"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    EXPECT_EQ(run.Out.find(ftp.Password()), std::string::npos);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ftphost=" + ftp.HostPort()), lines.end());

    // The same as one JSON object.
    run = Run({"-settings", "-json"});
    ASSERT_EQ(run.Code, 0) << run.Err;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(run.Out), &error);
    ASSERT_TRUE(doc.isObject()) << error.errorString().toStdString() << run.Out;
    const QJsonObject object = doc.object();
    EXPECT_EQ(static_cast<std::size_t>(object.size()), keys.size());
    for (const std::string &line : lines) {
        const auto eq = line.find('=');
        EXPECT_EQ(object.value(QString::fromStdString(line.substr(0, eq))).toString().toStdString(),
                  line.substr(eq + 1));
    }

    // The set-up check passes and one run delivers.
    const std::string support = "-supportendpoint=127.0.0.1:" + std::to_string(Closed.Port());
    run = Run({"-check", support});
    EXPECT_EQ(run.Code, 0) << run.Out << run.Err;
    run = Run({"-once", support});
    EXPECT_EQ(run.Code, 0) << run.Out << run.Err;
    EXPECT_TRUE(std::filesystem::exists(ftp.HomeFile("AcmeStore1.csv")));
}

TEST_F(SettingsCommand, RefusedChangeLeavesTheFileByteForByte) {
    ASSERT_EQ(Run({"-set", "merchantid=AcmeStore1", "ftppassword=-"}, "secret\n").Code, 0);
    const std::string before = SettingsBytes();
    struct TRefusal {
        std::vector<std::string> Args;
        std::string Input;
        std::vector<std::string> Named; // in the error output
    };
    const TRefusal refusals[] = {
        {{"merchantid=Other", "scaninterval=1000"}, "", {"scaninterval: ", ScanIntervalTooShortText}},
        {{"ftphost=gopher://x", "dbhostname=db;evil"}, "", {"ftphost: ", "dbhostname: "}},
        {{"ftpserver=x"}, "", {"\"ftpserver\" is not a setting; the settings are: Included, "
                               "merchantid, scanscheduling"}},
        {{"merchantid=A", "merchantid=B"}, "", {"merchantid: named twice"}},
        {{"ftppassword=-"}, "", {"ftppassword: no line to read on standard input"}},
        {{"merchantid"}, "", {"\"merchantid\" is not key=value"}},
        {{"lastquery=2026-01-01"}, "", {"lastquery: is kept by the service"}},
        {{"Included=1.1=Y|1.1=N"}, "", {"Included: the store 1.1 is named twice"}},
        // An empty line where a password was expected (an unset variable)
        // clears nothing; only an explicit "ftppassword=" does.
        {{"ftppassword=-"}, "\n", {"ftppassword: the line read from standard input is empty; "
                                    "to clear the password write ftppassword= instead"}},
        // A store the database does not have would export nothing.
        {{"merchantid=Other", "Included=1.1=Y|9.9=Y|1.3=N"}, "",
         {"Included: the database has no store 9.9, 1.3 (its stores: 1.1, 1.2;"}},
        // A file over the load limit would stop the service.
        {{"ftpusername=-"}, std::string(1100000, 'u') + "\n",
         {"ftpusername: a value of 1100000 bytes would make", " bytes that a load reads"}},
        {{}, "", {"-set needs at least one key=value"}},
    };
    for (const TRefusal &refusal : refusals) {
        SCOPED_TRACE(refusal.Named.front());
        std::vector<std::string> args{"-set"};
        args.insert(args.end(), refusal.Args.begin(), refusal.Args.end());
        const TProgramRun run = Run(args, refusal.Input);
        EXPECT_EQ(run.Code, 1);
        for (const std::string &named : refusal.Named)
            EXPECT_NE(run.Err.find(named), std::string::npos) << run.Err;
        EXPECT_NE(run.Err.find("nothing was saved"), std::string::npos) << run.Err;
        EXPECT_EQ(SettingsBytes(), before);
    }
    // "-" takes one line each, in order; a CR LF line end is no part of it.
    ASSERT_EQ(Run({"-set", "ftpusername=-", "ftppassword=-"}, "user one\r\npass word\nextra\n").Code,
              0);
    bool changed = false;
    ASSERT_TRUE(LoadConfig(changed));
    EXPECT_EQ(ConnectorSettings.FTPUserName, "user one");
    EXPECT_EQ(ConnectorSettings.FTPPassword, "pass word");
    EXPECT_EQ(ConnectorSettings.MerchantID, "AcmeStore1");
    // The log level is the file's, kept by a change of other keys (the
    // command runs no logger of its own).
    ASSERT_EQ(Run({"-set", "loglevel=4"}).Code, 0);
    ASSERT_EQ(Run({"-set", "merchantid=AcmeStore2"}).Code, 0);
    EXPECT_NE(Run({"-settings"}).Out.find("\nloglevel=4\n"), std::string::npos);
}

// Configuration management runs the same -set again and again: when every
// value is what the file holds, the file is left alone (same inode, same
// time, same bytes) and the output says "unchanged"; otherwise it names the
// keys that changed and never a password.
TEST_F(SettingsCommand, TheSameSetAgainLeavesTheFileAndSaysSo) {
    const std::string path = ConfigFilePath();
    const std::string changed = "VarnelRPro9Service: changed ";
    const std::string unchanged =
        "VarnelRPro9Service: unchanged: " + path + " holds these values already\n";
    const std::vector<std::string> task{"-set",          "merchantid=AcmeStore1",
                                        "ftpusername=acme", "ftppassword=-",
                                        "Included=1.1=N|1.2=Y", "scanscheduling=0",
                                        "scaninterval=3600000", "sleepbegin=",
                                        "sundaytime1=6:30am"};
    std::vector<std::string> otherMerchant = task;
    otherMerchant[1] = "merchantid=AcmeStore2";
    struct TStep {
        std::vector<std::string> Args;
        std::string Password;
        std::string Out; // the whole standard output
    };
    const TStep steps[] = {
        // A new file: what was named and differs from no line at all.
        {task, "pa55-One",
         changed + "Included, merchantid, scanscheduling, scaninterval, sundaytime1, "
                   "ftpusername, ftppassword; saved in " + path + " (a new file)\n"},
        {task, "pa55-One", unchanged},
        {otherMerchant, "pa55-One", changed + "merchantid; saved in " + path + "\n"},
        {otherMerchant, "pa55-One", unchanged},
        {task, "pa55-Two", changed + "merchantid, ftppassword; saved in " + path + "\n"},
        {task, "pa55-Two", unchanged},
        // Keys in any case; the same values written another way.
        {{"-set", "MerchantID= AcmeStore1 ", "SundayTime1=06:30 AM", "included=1.1=n|1.2=y"},
         "", unchanged},
        // A password cleared explicitly (the built-in one applies), twice.
        {{"-set", "ftppassword="}, "", changed + "ftppassword; saved in " + path + "\n"},
        {{"-set", "ftppassword="}, "", unchanged},
    };
    for (const TStep &step : steps) {
        SCOPED_TRACE(::testing::PrintToString(step.Args) + " " + step.Password);
        const TFileState before = StateOf(path);
        const TProgramRun run = Run(step.Args, step.Password + "\n");
        EXPECT_EQ(run.Code, 0) << run.Err;
        EXPECT_EQ(run.Out, step.Out);
        EXPECT_EQ(run.Err, "");
        for (const char *secret : {"pa55-One", "pa55-Two"}) {
            EXPECT_EQ(run.Out.find(secret), std::string::npos);
            EXPECT_EQ(run.Err.find(secret), std::string::npos);
        }
        const TFileState after = StateOf(path);
        if (step.Out == unchanged)
            EXPECT_TRUE(Untouched(before, after)) << "the file was written again";
        else
            EXPECT_NE(after.Inode, before.Inode);
    }
    bool loaded = false;
    ASSERT_TRUE(LoadConfig(loaded));
    EXPECT_EQ(ConnectorSettings.MerchantID, "AcmeStore1");
    EXPECT_EQ(ConnectorSettings.FTPPassword, DefaultFTPPassword);
    EXPECT_EQ(ConnectorSettings.IncludedLocations, (std::vector<std::string>{"1.1=N", "1.2=Y"}));
}

// The store list is checked against the database the settings name; when
// that cannot be read, the list is saved with a warning.
TEST_F(SettingsCommand, StoresAreCheckedAgainstTheDatabaseWhenItCanBeRead) {
    ASSERT_EQ(Run({"-set", "merchantid=AcmeStore1"}).Code, 0);
    // Numbers as the scan reads them: 01.2 is store 1.2.
    TProgramRun run = Run({"-set", "Included=1.1=N|01.2=Y"});
    EXPECT_EQ(run.Code, 0) << run.Err;
    EXPECT_EQ(run.Err, "");

    const std::string db = Dir.Path() + "rpro9.db";
    std::filesystem::rename(db, db + ".away");
    run = Run({"-set", "Included=1.1=Y|9.9=Y"});
    std::filesystem::rename(db + ".away", db);
    EXPECT_EQ(run.Code, 0) << run.Err;
    EXPECT_EQ(run.Err.rfind("VarnelRPro9Service: WARNING: the stores are saved unchecked, the "
                            "database cannot be read: ",
                            0),
              0u)
        << run.Err;
    EXPECT_EQ(run.Out.rfind("VarnelRPro9Service: changed Included; saved in ", 0), 0u) << run.Out;
    bool loaded = false;
    ASSERT_TRUE(LoadConfig(loaded));
    EXPECT_EQ(ConnectorSettings.IncludedLocations, (std::vector<std::string>{"1.1=Y", "9.9=Y"}));
}

TEST_F(SettingsCommand, KeepsModeAndGroupAndWorksForAMemberOfTheGroup) {
    if (!SystemAccount::CanCreate())
        GTEST_SKIP() << "needs root to create an account and hand the folder to its group";
    SystemAccount member;
    const passwd *pw = ::getpwnam(member.Name().c_str());
    ASSERT_NE(pw, nullptr);
    const gid_t group = pw->pw_gid;
    ASSERT_EQ(Run({"-set", "merchantid=AcmeStore1"}).Code, 0);
    // The installation's folder and settings belong to the group, as the
    // package's data folder does; the account is a member, not the owner.
    ASSERT_EQ(::chown(Dir.Path().c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(Dir.Path().c_str(), 02770), 0);
    ASSERT_EQ(::chown(ConfigFilePath().c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(ConfigFilePath().c_str(), 0640), 0);
    const std::string before = SettingsBytes();
    const std::vector<std::string> asMember{"setpriv", "--reuid=" + std::to_string(pw->pw_uid),
                                            "--regid=" + std::to_string(group), "--init-groups"};
    ::chmod(Registry.c_str(), 0755);
    TProgramRun run = Run({"-settings"}, "", asMember);
    EXPECT_EQ(run.Code, 0) << run.Err;
    EXPECT_NE(run.Out.find("merchantid=AcmeStore1\n"), std::string::npos) << run.Out;
    EXPECT_EQ(SettingsBytes(), before);
    ASSERT_EQ(::chmod(ConfigFilePath().c_str(), 0660), 0);
    // The lock file root's first save made is handed over as the package's
    // folder would have it.
    ASSERT_EQ(::chown((ConfigFilePath() + ".lock").c_str(), 0, group), 0);
    run = Run({"-set", "merchantid=Other", "ftppassword=-"}, "pw\n", asMember);
    EXPECT_EQ(run.Code, 0) << run.Err;
    struct stat st {};
    ASSERT_EQ(::stat(ConfigFilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    run = Run({"-settings"}, "", asMember);
    EXPECT_NE(run.Out.find("merchantid=Other\n"), std::string::npos) << run.Out;
    // Root's change keeps the member's group and mode.
    ASSERT_EQ(::chmod(ConfigFilePath().c_str(), 0640), 0);
    ASSERT_EQ(Run({"-set", "merchantid=Third"}).Code, 0);
    ASSERT_EQ(::stat(ConfigFilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, group);
}

} // namespace
