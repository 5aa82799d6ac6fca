// What root and the service do in an installation whose folders others may
// write: root becomes the installation's account, no link on a path in such
// a folder is followed, and nothing read from such a folder names a library
// to load, a program to run or a folder to work in. Run as root (the tests
// that need it skip without it), with a real account standing for a member
// of the installation's group.
#include "ScanTestSupport.h"

#include "ProgramRun.h"
#include "SystemAccount.h"
#include "uHVRegistry.h"
#include "uHVServiceHost.h"
#include "uHVServiceStatus.h"

#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class InstallationTrust : public ScanFixture {
protected:
    void SetUp() override {
        ScanFixture::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: root's own behaviour in others' folders is tested";
        Program = Dir.Path() + "VarnelRPro9Service";
        fs::copy_file(VARNEL_SERVICE_PROGRAM, Program);
        ::chmod(Program.c_str(), 0755);
        Registry = Dir.Path() + "demo/registry";
        for (int i = 0; i < 120; ++i)
            Db->AddItem(2, {100 + i, "U" + std::to_string(i), std::nullopt, "Item", std::nullopt, 4});
        SetNowForTesting(std::nullopt);
        ConnectorSettings.FTPHost = "127.0.0.1:" + std::to_string(Closed.Port());
        SaveConfig();
        ::chmod(Dir.Path().c_str(), 0755);
        // A folder everyone may write, for what the programs report back.
        ::chmod(Outside.Path().c_str(), 01777);
    }
    // Hands the whole installation to `account`.
    void GiveTo(const SystemAccount &account) {
        ASSERT_EQ(RunCommand({"/bin/chown", "-R", "-h", account.Name() + ":" + account.Name(), Dir.Path()}), 0);
    }
    TProgramRun Run(const std::vector<std::string> &args, const std::string &env = "") {
        std::vector<std::string> all{"timeout", "-s", "KILL", "60", Program};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("-registryroot=" + Registry);
        return RunProgramApart(Outside, all, "", env);
    }
    // A folder of root's that nobody else may enter, with nothing in it.
    std::string RootOnlyFolder(const std::string &name) {
        const std::string path = Outside.File(name);
        fs::create_directory(path);
        ::chmod(path.c_str(), 0700);
        return path;
    }
    static bool Empty(const std::string &folder) { return fs::is_empty(folder); }

    std::string Program;
    std::string Registry;
    TempDir Outside;
};

unsigned UidOf(const SystemAccount &account) { return ::getpwnam(account.Name().c_str())->pw_uid; }

// A provider whose ODBC driver is given as a library path: loaded only from
// a registry that nobody but root and the account that reads it can change,
// and never by root in an installation of another account.
TEST_F(InstallationTrust, ADriverPathIsLoadedOnlyFromARegistryNobodyElseWrites) {
    std::optional<SystemAccount> member;
    if (SystemAccount::CanCreate())
        member.emplace();
    const struct {
        const char *Name;
        bool MemberOwns;
        unsigned RegistryMode;
        // Expected: the uid the library reports, or -1 for not loaded.
        int LoadedAs;
    } cases[] = {
        {"root's own installation", false, 0755, 0},
        {"root's installation, registry the group writes", false, 02770, -1},
        {"a member's installation, registry the group writes", true, 02770, -1},
        {"a member's installation, registry only the member writes", true, 0755, 1},
    };
    // The database by host name: no Oracle home is looked up, the driver is
    // the first thing the connection needs.
    ConnectorSettings.DBHostName = "127.0.0.1";
    SaveConfig();
    {
        TRegistry reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        reg.DeleteKey("\\SOFTWARE\\ORACLE");
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.MemberOwns && !member)
            continue; // needs useradd
        {
            TRegistry reg;
            reg.SetRootKey(HKEY_LOCAL_MACHINE);
            ASSERT_TRUE(reg.OpenKey(std::string("\\SOFTWARE\\HolvardSoftware\\Varnel\\Providers\\") +
                                        DemoProviderName,
                                    true));
            reg.WriteString("Backend", "ODBC");
            reg.WriteString("Driver", VARNEL_UID_PROBE_LIBRARY);
        }
        ::chmod(Registry.c_str(), c.RegistryMode);
        if (c.MemberOwns)
            GiveTo(*member);
        const std::string probe = Outside.File("loaded-by");
        fs::remove(probe);
        const TProgramRun run = Run({"-stores"}, "VARNEL_UID_PROBE=" + ShellQuote(probe));
        const std::string loaded = ReadWholeFile(probe);
        if (c.LoadedAs < 0) {
            EXPECT_EQ(loaded, "") << "the library was loaded";
            EXPECT_NE(run.Err.find("Driver=\"" VARNEL_UID_PROBE_LIBRARY "\""), std::string::npos)
                << run.Err;
            EXPECT_NE(run.Err.find("is refused"), std::string::npos) << run.Err;
        } else {
            const unsigned expected = c.LoadedAs == 0 ? 0 : UidOf(*member);
            EXPECT_EQ(loaded, std::to_string(expected) + "\n");
        }
        EXPECT_EQ(loaded.find("0\n") == 0, c.LoadedAs == 0) << "loaded by root: " << loaded;
        ASSERT_EQ(RunCommand({"/bin/chown", "-R", "-h", "root:root", Dir.Path()}), 0);
    }
}

// Batch/, logs/ and the metrics folder replaced by links to a folder of
// root's: a run and a check by root create nothing there, whether root stays root (its own
// installation in a folder the group writes) or becomes a member's account.
TEST_F(InstallationTrust, RootCreatesNothingThroughALinkedFolder) {
    std::optional<SystemAccount> member;
    if (SystemAccount::CanCreate())
        member.emplace();
    for (const bool memberOwns : {false, true}) {
        SCOPED_TRACE(memberOwns ? "a member's installation" : "root's, the group writes it");
        if (memberOwns && !member)
            continue;
        const std::string batchTarget = RootOnlyFolder(memberOwns ? "batch-m" : "batch-r");
        const std::string logTarget = RootOnlyFolder(memberOwns ? "logs-m" : "logs-r");
        const std::string metricsTarget = RootOnlyFolder(memberOwns ? "metrics-m" : "metrics-r");
        fs::remove_all(Dir.Path() + "Batch");
        fs::remove_all(Dir.Path() + "logs");
        fs::remove_all(Dir.Path() + "metrics");
        fs::create_directory_symlink(batchTarget, Dir.Path() + "Batch");
        fs::create_directory_symlink(logTarget, Dir.Path() + "logs");
        fs::create_directory_symlink(metricsTarget, Dir.Path() + "metrics");
        ::chmod(Dir.Path().c_str(), 02770);
        if (memberOwns)
            GiveTo(*member);
        for (const char *mode : {"-once", "-check"}) {
            SCOPED_TRACE(mode);
            const TProgramRun run =
                Run({mode}, "VARNEL_METRICS_DIR=" + ShellQuote(Dir.Path() + "metrics"));
            EXPECT_NE(run.Code, 0) << run.Out << run.Err;
            EXPECT_TRUE(Empty(batchTarget)) << "created in the linked batch folder";
            EXPECT_TRUE(Empty(logTarget)) << "created in the linked log folder";
            EXPECT_TRUE(Empty(metricsTarget)) << "created in the linked metrics folder";
        }
        ASSERT_EQ(RunCommand({"/bin/chown", "-R", "-h", "root:root", Dir.Path()}), 0);
    }
}

// The registry's run folder replaced by a link: the service neither makes
// its lock, state nor socket in the folder the link names.
TEST_F(InstallationTrust, TheServiceCreatesNothingThroughALinkedRunFolder) {
    const std::string target = RootOnlyFolder("run-target");
    fs::remove_all(Registry + "/run");
    fs::create_directory_symlink(target, Registry + "/run");
    ::chmod(Registry.c_str(), 02770);
    std::vector<std::string> all{"timeout", "-s", "TERM", "5", Program,
                                 "-registryroot=" + Registry, "-settle=0"};
    const TProgramRun run = RunProgramApart(Outside, all);
    EXPECT_TRUE(Empty(target)) << run.Out << run.Err;
    EXPECT_TRUE(fs::is_symlink(Registry + "/run"));
}

// A command line, or a service folder, read from a registry that others
// could have written: only the installed program, only the program's own
// folder; anything else is refused with the file, the value and the reason.
TEST_F(InstallationTrust, ValuesNamingAProgramOrAFolderComeOnlyFromATrustedRegistry) {
    const std::string script = Outside.File("script.sh");
    std::ofstream(script) << "#!/bin/sh\ntouch " << Outside.File("ran") << "\n";
    ::chmod(script.c_str(), 0755);
    const std::string elsewhere = RootOnlyFolder("elsewhere");
    {
        TRegistry reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(ServiceRegistryKey("VarnelTrustTest"), true));
        reg.WriteString("ImagePath", script);
        ASSERT_TRUE(reg.OpenKey(std::string("\\SOFTWARE\\HolvardSoftware\\Varnel\\") + VarnelServiceName,
                                true));
        reg.WriteString("ServiceDirectory", elsewhere + "/");
    }
    for (const unsigned mode : {02770u, 0755u}) {
        SCOPED_TRACE(mode == 0755 ? "registry only root writes" : "registry the group writes");
        ::chmod(Registry.c_str(), mode);
        const bool trusted = mode == 0755;
        if (trusted) {
            EXPECT_EQ(ServiceImagePath("VarnelTrustTest").value_or(""), script);
        } else {
            try {
                ServiceImagePath("VarnelTrustTest");
                ADD_FAILURE() << "the script was taken as the service's command line";
            } catch (const ERegistryException &e) {
                EXPECT_NE(std::string(e.what()).find("ImagePath=\"" + script + "\""), std::string::npos)
                    << e.what();
                EXPECT_NE(std::string(e.what()).find(RegistryStoreFile(HKEY_LOCAL_MACHINE)),
                          std::string::npos)
                    << e.what();
            }
        }
        const TProgramRun set = Run({"-set", "merchantid=Elsewhere"});
        EXPECT_EQ(set.Code, trusted ? 0 : 1) << set.Out << set.Err;
        EXPECT_EQ(fs::exists(elsewhere + "/Varnelconnector.cfg"), trusted);
        if (!trusted) {
            EXPECT_NE(set.Err.find("ServiceDirectory=\"" + elsewhere + "/\""), std::string::npos)
                << set.Err;
            // -check reports the refusal as a failed check, not a crash.
            const TProgramRun check = Run({"-check"});
            EXPECT_EQ(check.Code, 1) << check.Out << check.Err;
            EXPECT_NE(check.Out.find("FAIL Service folder: The value ServiceDirectory="),
                      std::string::npos)
                << check.Out;
        }
    }
    EXPECT_FALSE(fs::exists(Outside.File("ran")));
}

} // namespace
