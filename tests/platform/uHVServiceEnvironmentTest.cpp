// The service's environment file for programs run by hand: which values are
// taken, when the file is refused, and LD_LIBRARY_PATH reaching the dynamic
// loader through the program's new start.
#include "uHVServiceEnvironment.h"
#include "ChildProcess.h"
#include "EnvGuard.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const Variables[] = {"ORACLE_HOME", "TNS_ADMIN", "LD_LIBRARY_PATH", "ODBCSYSINI",
                                 "VARNEL_ENVIRONMENT_FROM_FILE"};

std::string Env(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "(unset)";
}

void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

const char *const Sample = "# The Oracle client\n"
                           "  ORACLE_HOME = \"/opt/oracle/ic\"  \n"
                           "; another comment\n"
                           "TNS_ADMIN='/opt/oracle/ic/network/admin'\n"
                           "ODBCSYSINI=/etc/first\n"
                           "ODBCSYSINI=/etc/second\n"
                           "VARNEL_METRICS_DIR=/var/lib/varnel/metrics\n"
                           "PATH=/tmp/evil\n"
                           "not a line\n";

// Needs root: only a file of root's is trusted, and only root makes one.
TEST(ServiceEnvironment, TakesRootsFileForWhatTheEnvironmentLacks) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the file must be owned by root";
    struct TCase {
        const char *Name;
        mode_t Mode;
        uid_t Owner;
        std::optional<std::string> OracleHomeBefore;
        bool Refused;
        std::vector<std::string> Taken;
        std::string OracleHome, TnsAdmin, OdbcSysIni;
    };
    const std::vector<std::string> all = {"ORACLE_HOME", "TNS_ADMIN", "ODBCSYSINI"};
    const std::string home = "/opt/oracle/ic", tns = home + "/network/admin", odbc = "/etc/second";
    const std::string unset = "(unset)";
    const TCase cases[] = {
        {"root's, 0644", 0644, 0, std::nullopt, false, all, home, tns, odbc},
        {"root's, 0600", 0600, 0, std::nullopt, false, all, home, tns, odbc},
        {"a value set before wins",
         0644,
         0,
         std::string("/mine"),
         false,
         {"TNS_ADMIN", "ODBCSYSINI"},
         "/mine",
         tns,
         odbc},
        {"group-writable", 0664, 0, std::nullopt, true, {}, unset, unset, unset},
        {"others-writable", 0646, 0, std::nullopt, true, {}, unset, unset, unset},
        {"another owner", 0644, 65534, std::nullopt, true, {}, unset, unset, unset},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::unique_ptr<EnvGuard>> guards;
        for (const char *name : Variables)
            guards.push_back(std::make_unique<EnvGuard>(name, std::nullopt));
        guards.push_back(std::make_unique<EnvGuard>("PATH", Env("PATH")));
        if (c.OracleHomeBefore)
            ::setenv("ORACLE_HOME", c.OracleHomeBefore->c_str(), 1);
        TempDir dir;
        const std::string file = dir.Path() + "varnel-connector";
        WriteFile(file, Sample);
        ASSERT_EQ(::chmod(file.c_str(), c.Mode), 0);
        ASSERT_EQ(::chown(file.c_str(), c.Owner, 0), 0);
        std::string refusal;
        const std::vector<std::string> taken = LoadServiceEnvironment(file, refusal);
        EXPECT_EQ(!refusal.empty(), c.Refused) << refusal;
        EXPECT_EQ(taken, c.Taken);
        EXPECT_EQ(Env("ORACLE_HOME"), c.OracleHome);
        EXPECT_EQ(Env("TNS_ADMIN"), c.TnsAdmin);
        EXPECT_EQ(Env("ODBCSYSINI"), c.OdbcSysIni);
        EXPECT_EQ(Env("LD_LIBRARY_PATH"), "(unset)");
        EXPECT_NE(Env("PATH"), "/tmp/evil") << "only the Oracle client's variables are read";
        EXPECT_EQ(Env("VARNEL_METRICS_DIR"), "(unset)");
    }
}

TEST(ServiceEnvironment, AMissingFileSetsNothingAndIsNoRefusal) {
    TempDir dir;
    std::string refusal = "left from before";
    EXPECT_TRUE(LoadServiceEnvironment(dir.Path() + "absent", refusal).empty());
    EXPECT_EQ(refusal, "");
}

// A library only the file's LD_LIBRARY_PATH leads to: the program finds it
// after its new start, and says where each variable came from.
TEST(ServiceEnvironment, LibraryPathFromTheFileReachesTheLoader) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the file must be owned by root";
    TempDir dir;
    const std::string libs = dir.Path() + "oracle-libs";
    std::filesystem::create_directory(libs);
    std::filesystem::copy_file(VARNEL_PROBE_LIBRARY, libs + "/libvarnelprobe.so");
    const std::string file = dir.Path() + "varnel-connector";
    WriteFile(file, "LD_LIBRARY_PATH=" + libs + "\nORACLE_HOME=/opt/oracle/ic\n");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    std::vector<std::unique_ptr<EnvGuard>> guards;
    for (const char *name : Variables)
        guards.push_back(std::make_unique<EnvGuard>(name, std::nullopt));
    guards.push_back(std::make_unique<EnvGuard>("TNS_ADMIN", std::string("/mine")));

    const std::string out = dir.Path() + "out";
    ASSERT_EQ(RunCommand({VARNEL_ENVIRONMENT_PROBE, file, "libvarnelprobe.so"}, "", out), 0);
    const std::string expected = "ORACLE_HOME=/opt/oracle/ic from-file\n"
                                 "TNS_ADMIN=/mine from-environment\n"
                                 "LD_LIBRARY_PATH=" +
                                 libs +
                                 " from-file\n"
                                 "ODBCSYSINI unset\n"
                                 "library loaded\n";
    EXPECT_EQ(ReadWholeFile(out), expected);

    // Refused, the file changes nothing: the library stays out of reach.
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    ASSERT_EQ(RunCommand({VARNEL_ENVIRONMENT_PROBE, file, "libvarnelprobe.so"}, "", out), 0);
    EXPECT_EQ(ReadWholeFile(out), "ORACLE_HOME unset\nTNS_ADMIN=/mine from-environment\n"
                                  "LD_LIBRARY_PATH unset\nODBCSYSINI unset\n"
                                  "library not found\n");
}

} // namespace
