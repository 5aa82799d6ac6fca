// The setup check ("-check") of the service program, run as a child
// process from a copy in a temporary program folder, against a Retail Pro
// database, the local FTP test server and a local support endpoint.
#include "ScanTestSupport.h"

#include "uVarnelSetupCheck.h"

#include <fcntl.h>
#include <functional>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// RunCheck's result. Code is the exit status, or 128 plus the signal number when a signal ended
// the child (a segmentation fault, signal 11, gives 139). Lines is standard output split at
// newlines; it is read only after the child is gone.
struct TCheckRun {
    int Code = -1; // -1: killed because it did not end in time
    std::vector<std::string> Lines;
};

// Runs the program with `args`, its standard output into a file; the exit
// code and the output lines.
TCheckRun RunCheck(const std::string &program, const std::vector<std::string> &args,
                   const std::string &outputFile) {
    // The child sends its standard output to the file and replaces itself with the program. It
    // leaves with _exit, which skips atexit handlers and stdio flushing, so a failed child never
    // runs the test framework's teardown. It exits with 126 when the file cannot be opened or
    // duplicated, and with 127 when execv fails.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // O_TRUNC matters because every Check call reuses one file name; without it, a shorter
        // output would keep the tail of the run before it.
        const int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0)
            ::_exit(126);
        // argv[0] is the program path. The const_cast only fits execv's signature, and the strings
        // live in the child's copy of the parent's memory until the exec.
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    TCheckRun run;
    int status = 0;
    // Generous: it only proves that the check does not hang.
    for (int waited = 0; waited < 1800 && run.Code == -1; ++waited) {
        // With WNOHANG, waitpid returns 0 while the child still runs. After 100 ms sleeps, 1800
        // polls bound the wait at about three minutes. Once the child is reaped, Code is no longer
        // -1 and the loop ends.
        if (::waitpid(pid, &status, WNOHANG) == pid)
            run.Code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        else
            ::usleep(100000);
    }
    // On timeout the child is killed and then reaped, so it does not linger as a zombie. Code
    // stays -1, and the output written so far is still read so a failure message can show it.
    if (run.Code == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // getline drops each newline and keeps a last line that has none; an empty file gives no
    // lines.
    std::istringstream in(ReadWholeFile(outputFile));
    for (std::string line; std::getline(in, line);)
        run.Lines.push_back(line);
    return run;
}

// Each test gets its own program copy, settings, registry root and database under Dir, so nothing
// carries over between tests.
class SetupCheck : public ScanFixture {
protected:
    void SetUp() override {
        ScanFixture::SetUp();
        // The program runs from a copy inside the temporary folder, which the check's lines treat
        // as the program folder (its settings file, Batch/ and logs/ appear under Dir).
        Program = Dir.Path() + "VarnelRPro9Service";
        std::filesystem::copy_file(VARNEL_SERVICE_PROGRAM, Program);
        std::filesystem::permissions(Program, std::filesystem::perms::owner_all);
        // Batch/ is created beforehand because the check only reports whether the folder is
        // writable.
        std::filesystem::create_directories(Dir.Path() + "Batch");
        // These counts, 3 and 5, are the item counts the passing test expects for locations 1.1
        // and 1.2.
        for (int i = 0; i < 3; ++i)
            Db->AddItem(1, {100 + i, "A" + std::to_string(i), std::nullopt, "Item", std::nullopt, 2});
        for (int i = 0; i < 5; ++i)
            Db->AddItem(2, {200 + i, "B" + std::to_string(i), std::nullopt, "Item", std::nullopt, 4});
        SetNowForTesting(std::nullopt); // the program runs on real time
    }
    // Good settings pointing at `ftp`, saved.
    void Configure(const FtpServer &ftp) {
        // The merchant ID holds a space and a '#' so the passing check must echo it exactly. 2.1=N
        // must not be listed, which gives "2 included: 1.1, 1.2".
        ConnectorSettings.MerchantID = "Acme Store #1";
        ConnectorSettings.IncludedLocations = {"1.1=Y", "1.2=Y", "2.1=N"};
        ConnectorSettings.FTPHost = ftp.HostPort();
        ConnectorSettings.FTPUserName = ftp.User();
        ConnectorSettings.FTPPassword = ftp.Password();
        // Each fault case calls this first and then changes and saves again, so every case starts
        // from these values.
        SaveConfig();
    }
    TCheckRun Check(int supportPort) {
        // The registry root and the loopback support port are switches on the command line. The
        // output file sits in Dir, but its name matches none of WrittenByTheCheck's patterns.
        return RunCheck(Program,
                        {"-check", "-registryroot=" + Dir.Path() + "demo/registry",
                         "-supportendpoint=127.0.0.1:" + std::to_string(supportPort)},
                        Dir.Path() + "check-output.txt");
    }
    // Files in the program folder tree that the check could have left:
    // batches, probe files.
    std::vector<std::string> WrittenByTheCheck() const {
        std::vector<std::string> found;
        // An entry is counted when its name starts with ".varnel-check", when it lies directly
        // inside a folder named Batch, or when it has a .csv extension anywhere in the tree. The
        // Batch folder itself matches none of these.
        for (const auto &e : std::filesystem::recursive_directory_iterator(Dir.Path())) {
            const std::string name = e.path().filename().string();
            if (name.rfind(".varnel-check", 0) == 0 || e.path().parent_path().filename() == "Batch" ||
                e.path().extension() == ".csv")
                found.push_back(e.path().string());
        }
        return found;
    }
    static bool Stored(const FtpServer &ftp) {
        // The FTP server's command log is searched for an upload, meaning any command starting
        // with STOR.
        for (const std::string &c : ftp.Commands())
            if (c.rfind("STOR", 0) == 0)
                return true;
        return false;
    }

    std::string Program;
};

TEST_F(SetupCheck, EveryCheckPassesAndNothingIsWritten) {
    FtpServer ftp;
    LocalHttpServer support([](const THttpRequest &) { return THttpAnswer{}; });
    Configure(ftp);
    // The settings are taken byte for byte before the check, to prove afterwards that the check
    // did not write to them.
    const std::string settings = ReadWholeFile(ConfigFilePath());

    const TCheckRun run = Check(support.Port());
    const std::string dir = Dir.Path();
    const std::vector<std::string> expected = {
        "OK   Settings file: " + dir + "Varnelconnector.cfg can be read and written",
        "OK   Merchant ID: Acme Store #1",
        "OK   Stores: 2 included: 1.1, 1.2",
        "OK   Batch folder: " + dir + "Batch/ is writable",
        "OK   Log folder: " + dir + "logs/ is writable",
        "OK   Oracle client: alias \"RPROODS\" in " + dir +
            "demo/oracle/OraClient11g_home1/NETWORK/ADMIN/tnsnames.ora (found through Oracle home "
            "\"OraClient11g_home1\" in the registry)",
        "OK   Database: session opened (Retail Pro build 9.30.2.187)",
        "OK   Location 1.1: 3 items",
        "OK   Location 1.2: 5 items",
        "OK   FTP account: logged in to " + ftp.HostPort() + " as " + ftp.User(),
        "OK   Support endpoint: http://127.0.0.1:" + std::to_string(support.Port()) + " answers",
    };
    // The comparison is of whole vectors, so the order of the checks and the absence of any extra
    // line are both part of the expectation.
    EXPECT_EQ(run.Lines, expected);
    EXPECT_EQ(run.Code, 0);

    EXPECT_EQ(ReadWholeFile(ConfigFilePath()), settings) << "the settings file changed";
    EXPECT_EQ(WrittenByTheCheck(), std::vector<std::string>{});
    EXPECT_FALSE(Stored(ftp));
    // The FTP home is empty: logging in alone must leave no file on the server.
    EXPECT_TRUE(std::filesystem::is_empty(ftp.Home()));
    const auto requests = support.Requests();
    // The support endpoint was contacted exactly once, with an empty body.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Body, "") << "the check reports nothing to support";
}

// Each fault gives its FAIL line (the support endpoint only a warning) and
// the exit code; the check goes on to the end and writes nothing.
TEST_F(SetupCheck, EachFaultIsNamedAndNothingIsWritten) {
    FtpServer ftp;
    LocalHttpServer support([](const THttpRequest &) { return THttpAnswer{}; });
    const std::string cfg = Dir.Path() + "Varnelconnector.cfg";
    const std::string db = Dir.Path() + "rpro9.db";
    struct Case {
        const char *name;
        std::function<void()> fault;
        std::string line; // the start of the line expected
        int code;
        // A value of 0 selects the answering local server (see the Check call below); any other
        // value is the port to use.
        int supportPort = 0; // 0: the answering endpoint
    };
    const std::vector<Case> cases = {
        {"no settings file", [&] { std::filesystem::remove(cfg); },
         "FAIL Settings file: " + cfg + " does not exist", 1},
        {"wrong FTP password",
         [] {
             // The wrong password is saved over the settings Configure just wrote.
             ConnectorSettings.FTPPassword = "wrong";
             SaveConfig();
         },
         "FAIL FTP account: FTP connect to " + ftp.HostPort() + " as " + ftp.User() +
             " failed: Login denied",
         1},
        {"database missing", [&] { std::filesystem::rename(db, db + ".away"); },
         "FAIL Database: Database file \"" + db + "\" of provider \"OraOLEDB.Oracle\" does not exist",
         1},
        {"no stores",
         [] {
             ConnectorSettings.IncludedLocations = {"1.1=N", "1.2=N"};
             SaveConfig();
         },
         "FAIL Stores: no store is included", 1},
        // A typo in the store list: the check must not call it 0 items.
        {"a store the database lacks",
         [] {
             // 9.9 is absent from the database. The expected line must name the store rather than
             // report 0 items for it.
             ConnectorSettings.IncludedLocations = {"1.1=Y", "9.9=Y"};
             SaveConfig();
         },
         "FAIL Location 9.9: the database has no store 9.9 (its stores: 1.1, 1.2;", 1},
        {"support endpoint closed", [] {}, "WARN Support endpoint: ", 0, Closed.Port()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The database rename from the "database missing" case persists, so it is undone here;
        // otherwise every later case would fail on the database too.
        if (std::filesystem::exists(db + ".away"))
            std::filesystem::rename(db + ".away", db);
        // Configure saves the settings again, which also recreates the file that the "no settings
        // file" case removed.
        Configure(ftp);
        c.fault();
        // Whether the file exists is recorded, because for the "no settings file" case the check
        // must not create one.
        const bool hadSettings = std::filesystem::exists(cfg);
        const std::string settings = ReadWholeFile(cfg);

        const TCheckRun run = Check(c.supportPort ? c.supportPort : support.Port());
        EXPECT_EQ(run.Code, c.code);
        int matching = 0, failed = 0;
        for (const std::string &line : run.Lines) {
            // Exactly one line may start with the expected text. FAIL lines are counted as well,
            // but only the warning-only case, with exit code 0, requires none.
            matching += line.rfind(c.line, 0) == 0;
            failed += line.rfind("FAIL ", 0) == 0;
        }
        EXPECT_EQ(matching, 1) << ::testing::PrintToString(run.Lines);
        if (c.code == 0) {
            EXPECT_EQ(failed, 0);
        }
        // The last check is always reached.
        ASSERT_FALSE(run.Lines.empty());
        // The last line is always the support endpoint check (OK or WARN), which shows the check
        // keeps going after an earlier failure.
        EXPECT_NE(run.Lines.back().find(" Support endpoint: "), std::string::npos);

        EXPECT_EQ(std::filesystem::exists(cfg), hadSettings);
        EXPECT_EQ(ReadWholeFile(cfg), settings) << "the settings file changed";
        EXPECT_EQ(WrittenByTheCheck(), std::vector<std::string>{});
        EXPECT_FALSE(Stored(ftp));
    }
}

} // namespace
