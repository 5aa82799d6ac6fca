// Oracle client lookup: tnsnames.ora entries, the registry's Oracle home,
// and the connection string with a configured host.
#include "RProTestSupport.h"
#include "uHVOraUtils.h"
#include <vector>

namespace {

const std::string Desc =
    "(DESCRIPTION = (ADDRESS_LIST = (ADDRESS = (PROTOCOL = TCP)(HOST = db1)(PORT = 1521))) "
    "(CONNECT_DATA = (SERVICE_NAME = RPROODS)))";

struct TnsCase {
    const char *name;
    std::string file;
    std::string expected; // empty: no entry matches
};

class TNSNamesTest : public RProFixture {};

TEST_F(TNSNamesTest, FindsTheEntryOrReportsNoMatch) {
    const std::vector<TnsCase> cases = {
        {"only entry, multi-line",
         "RPROODS =\r\n  (DESCRIPTION =\r\n    (ADDRESS_LIST =\r\n      (ADDRESS = (PROTOCOL = "
         "TCP)(HOST = db1)(PORT = 1521)))\r\n    (CONNECT_DATA = (SERVICE_NAME = RPROODS)))\r\n",
         "(DESCRIPTION =    (ADDRESS_LIST =      (ADDRESS = (PROTOCOL = TCP)(HOST = db1)(PORT = "
         "1521)))    (CONNECT_DATA = (SERVICE_NAME = RPROODS)))"},
        {"after other entries",
         "OTHER = (DESCRIPTION = (ADDRESS = (HOST = x)))\r\nSECOND = (DESCRIPTION = (A = (B = "
         "c)))\r\nRPROODS = " +
             Desc + "\r\n",
         Desc},
        {"after comment lines",
         "# tnsnames.ora\r\n# RPROODS = (DESCRIPTION = (WRONG))\r\n\r\nRPROODS = " + Desc + "\r\n",
         Desc},
        {"lower-case name", "rproods = " + Desc + "\r\n", Desc},
        {"name with blanks around it", "   RProOds    = " + Desc, Desc},
        {"last in the file keeps its closing parenthesis", "X = (A = (B))\r\nRPROODS = " + Desc,
         Desc},
        {"unix line ends", "# c\nOTHER = (D = (E))\nRPROODS =\n  " + Desc + "\n", Desc},
        {"'=(' loses its parenthesis; the walk starts at the next one",
         "RPROODS=(DESCRIPTION=(ADDRESS=(HOST=h))(CONNECT_DATA=(SID=s)))", "(ADDRESS=(HOST=h))"},
        {"no entry of that name", "OTHER = (D = (E))\r\nRPROODSX = (D = (F))\r\n", ""},
        {"no '=' at all", "just some text (with parentheses)", ""},
        {"only comments", "# one\r\n# two\r\n#", ""},
        {"matching name without descriptor", "RPROODS = nothing here", ""},
        {"unclosed descriptor ends at the end of the text", "RPROODS = (DESCRIPTION = (A = b)",
         "(DESCRIPTION = (A = b)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = FDir.File("tnsnames.ora");
        WriteWholeFile(path, c.file);
        if (c.expected.empty()) {
            try {
                TNSNamesConnectString("RPROODS", path, "", "");
                ADD_FAILURE() << "no exception";
            } catch (const EOracleConfigError &e) {
                EXPECT_EQ(std::string(e.what()), "Alias \"RPROODS\" not found in \"" + path +
                                                     "\" in call to TNSNamesConnectString");
            }
        } else {
            EXPECT_EQ(TNSNamesConnectString(" rproods ", path, "", ""), c.expected);
        }
    }
}

TEST_F(TNSNamesTest, DecodesByteOrderMarksAndTheAnsiCodePage) {
    const std::string ascii = "RPROODS = (D = (HOST = caf\xC3\xA9))\r\n"; // UTF-8 é
    std::string utf16le = "\xFF\xFE", utf16be = "\xFE\xFF";
    for (unsigned char ch : std::string("RPROODS = (D = (HOST = caf\xE9))")) {
        utf16le += static_cast<char>(ch), utf16le += '\0';
        utf16be += '\0', utf16be += static_cast<char>(ch);
    }
    const std::vector<std::pair<const char *, std::string>> files = {
        {"utf-8 with mark", "\xEF\xBB\xBF" + ascii},
        {"utf-16 le", utf16le},
        {"utf-16 be", utf16be},
        {"windows-1252", "RPROODS = (D = (HOST = caf\xE9))"},
    };
    for (const auto &[name, bytes] : files) {
        SCOPED_TRACE(name);
        WriteWholeFile(FDir.File("t.ora"), bytes);
        EXPECT_EQ(TNSNamesConnectString("RPROODS", FDir.File("t.ora"), "", ""),
                  "(D = (HOST = caf\xC3\xA9))");
    }
}

TEST_F(TNSNamesTest, ReportsBadAliasesAndMissingFiles) {
    const std::string missing = FDir.File("nope.ora");
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[] { TNSNamesConnectString("   ", "", "", ""); },
         "Invalid alias passed to TNSNamesConnectString"},
        {[&] { TNSNamesConnectString("RPROODS", missing, "", ""); },
         "\"" + missing + "\" not found in call to TNSNamesConnectString using configured path"},
        {[&] { TNSNamesConnectString("RPROODS", "", FDir.File("base"), "Home1"); },
         "\"" + FDir.File("base") +
             "/Home1/NETWORK/ADMIN/tnsnames.ora\" not found in call to TNSNamesConnectString "
             "using OracleBase=\"" +
             FDir.File("base") + "\" and Version=\"Home1\""},
    };
    for (const auto &[call, message] : cases) {
        SCOPED_TRACE(message);
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const EOracleConfigError &e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// Registry layouts of the Oracle client and what GetOracleBase makes of them.
struct OracleKey {
    std::string path; // under HKLM
    std::vector<std::pair<std::string, std::string>> values;
};

class OracleBaseTest : public RProFixture {
protected:
    void Write(const std::vector<OracleKey> &keys) {
        TRegistry reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        for (const auto &k : keys) {
            ASSERT_TRUE(reg.OpenKey("\\" + k.path, true));
            for (const auto &[n, v] : k.values)
                reg.WriteString(n, v);
        }
    }
};

TEST_F(OracleBaseTest, FindsTheHomeOrSaysWhatIsMissing) {
    struct Case {
        const char *name;
        std::vector<OracleKey> keys;
        std::string base, home, error;
    };
    const std::vector<Case> cases = {
        {"base value",
         {{"SOFTWARE\\ORACLE\\KEY_Home1", {{"ORACLE_BASE", "/opt/ora"}}}},
         "/opt/ora",
         "Home1",
         ""},
        {"home value only: its parent directory",
         {{"SOFTWARE\\ORACLE\\KEY_Home1", {{"ORACLE_HOME", "/opt/ora/Home1/"}}}},
         "/opt/ora",
         "Home1",
         ""},
        {"WOW6432Node",
         {{"SOFTWARE\\WOW6432Node\\ORACLE\\KEY_H32", {{"ORACLE_BASE", "/w"}}}},
         "/w",
         "H32",
         ""},
        {"last KEY_ subkey wins; other names and case are ignored",
         {{"SOFTWARE\\ORACLE\\KEY_A", {{"ORACLE_BASE", "/a"}}},
          {"SOFTWARE\\ORACLE\\KEY_B", {{"ORACLE_BASE", "/b"}}},
          {"SOFTWARE\\ORACLE\\key_c", {{"ORACLE_BASE", "/c"}}},
          {"SOFTWARE\\ORACLE\\ODP.NET", {{"x", "y"}}}},
         "/b",
         "B",
         ""},
        {"no ORACLE key",
         {{"SOFTWARE\\Other", {{"x", "y"}}}},
         "",
         "",
         "Registry key \"ORACLE\" could not be found in GetOracleBase"},
        {"no KEY_ subkey",
         {{"SOFTWARE\\ORACLE\\ODP.NET", {{"x", "y"}}}},
         "",
         "",
         "Oracle key could not be determined in call to GetOracleBase"},
        {"neither value",
         {{"SOFTWARE\\ORACLE\\KEY_H", {{"NLS_LANG", "AMERICAN"}}}},
         "",
         "",
         "Neither ORACLE_HOME nor ORACLE_BASE were found in the registry in GetOracleBase"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TRegistry reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        reg.DeleteKey("\\SOFTWARE");
        Write(c.keys);
        std::string base = "?", home = "?";
        if (c.error.empty()) {
            GetOracleBase(base, home);
            EXPECT_EQ(base, c.base);
            EXPECT_EQ(home, c.home);
        } else {
            try {
                GetOracleBase(base, home);
                ADD_FAILURE() << "no exception";
            } catch (const EOracleConfigError &e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
    const auto logged = LoggedMessages("GetOracleBase");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front(),
              "Determined that Oracle version \"Home1\" is located at \"/opt/ora\"");
}

TEST_F(OracleBaseTest, TnsnamesIsFoundThroughTheRegistryWhenNoPathIsGiven) {
    const std::string home = FDir.File("oracle/Home1");
    Write({{"SOFTWARE\\ORACLE\\KEY_Home1", {{"ORACLE_HOME", home}}}});
    std::filesystem::create_directories(home + "/NETWORK/ADMIN");
    WriteWholeFile(home + "/NETWORK/ADMIN/tnsnames.ora", "RPROODS = " + Desc);
    EXPECT_EQ(GetTNSNamesPath("", "ignored"), home + "/NETWORK/ADMIN/tnsnames.ora");
    EXPECT_EQ(GetTNSNamesPath("/given", "Home9"), "/given/Home9/NETWORK/ADMIN/tnsnames.ora");
    EXPECT_EQ(TNSNamesConnectString("RPROODS", "", "", ""), Desc);
}

// Without Oracle keys in our registry, tnsnames.ora is found as a Linux
// Oracle client finds it: $TNS_ADMIN, then $ORACLE_HOME/network/admin. The
// registry's keys, when there are any, win.
TEST_F(OracleBaseTest, RegistryThenTnsAdminThenOracleHome) {
    enum class Reg { None, Home, HomeWithoutFile, OracleKeyOnly, Incomplete };
    enum class Env { Unset, WithFile, WithoutFile };
    struct Case {
        Reg reg;
        Env tnsAdmin, oracleHome;
        std::string host;  // HOST of the descriptor used, or empty
        std::string error; // or the message raised
    };
    const std::string regHome = FDir.File("reg/Home1");
    const std::string tnsWith = FDir.File("tns"), tnsWithout = FDir.File("tns-empty");
    const std::string homeWith = FDir.File("client"), homeWithout = FDir.File("client-upper");
    const auto entry = [](const std::string &host) {
        return "RPROODS = (D = (HOST = " + host + "))";
    };
    for (const std::string &dir : {regHome + "/NETWORK/ADMIN", tnsWith, tnsWithout,
                                   homeWith + "/network/admin", homeWithout + "/NETWORK/ADMIN"})
        std::filesystem::create_directories(dir);
    WriteWholeFile(regHome + "/NETWORK/ADMIN/tnsnames.ora", entry("registry"));
    WriteWholeFile(tnsWith + "/tnsnames.ora", entry("tnsadmin"));
    WriteWholeFile(homeWith + "/network/admin/tnsnames.ora", entry("oraclehome"));
    // The Windows layout in upper case is not where a Linux client looks.
    WriteWholeFile(homeWithout + "/NETWORK/ADMIN/tnsnames.ora", entry("uppercase"));

    const std::string noRegistry = "Registry key \"ORACLE\" could not be found in GetOracleBase";
    const std::vector<Case> cases = {
        {Reg::Home, Env::Unset, Env::Unset, "registry", ""},
        {Reg::Home, Env::WithFile, Env::Unset, "registry", ""},
        {Reg::Home, Env::Unset, Env::WithFile, "registry", ""},
        {Reg::Home, Env::WithFile, Env::WithFile, "registry", ""},
        {Reg::HomeWithoutFile, Env::WithFile, Env::WithFile, "",
         "\"" + FDir.File("gone/Home1/NETWORK/ADMIN/tnsnames.ora") +
             "\" not found in call to TNSNamesConnectString using OracleBase=\"\" and "
             "Version=\"\""},
        {Reg::Incomplete, Env::WithFile, Env::Unset, "",
         "Neither ORACLE_HOME nor ORACLE_BASE were found in the registry in GetOracleBase"},
        {Reg::None, Env::WithFile, Env::WithFile, "tnsadmin", ""},
        {Reg::None, Env::WithFile, Env::Unset, "tnsadmin", ""},
        {Reg::OracleKeyOnly, Env::WithFile, Env::Unset, "tnsadmin", ""},
        {Reg::None, Env::Unset, Env::WithFile, "oraclehome", ""},
        {Reg::None, Env::WithoutFile, Env::WithFile, "oraclehome", ""},
        {Reg::None, Env::Unset, Env::Unset, "", noRegistry},
        {Reg::OracleKeyOnly, Env::Unset, Env::Unset, "",
         "Oracle key could not be determined in call to GetOracleBase"},
        {Reg::None, Env::WithoutFile, Env::Unset, "",
         "\"" + tnsWithout +
             "/tnsnames.ora\" not found in call to TNSNamesConnectString using "
             "TNS_ADMIN=\"" +
             tnsWithout + "\""},
        {Reg::None, Env::WithoutFile, Env::WithoutFile, "",
         "\"" + tnsWithout + "/tnsnames.ora\" and \"" + homeWithout +
             "/network/admin/tnsnames.ora\" not found in call to TNSNamesConnectString using "
             "TNS_ADMIN=\"" +
             tnsWithout + "\" and ORACLE_HOME=\"" + homeWithout + "\""},
    };
    std::vector<std::string> expectedLog;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        TRegistry reg;
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        reg.DeleteKey("\\SOFTWARE");
        if (c.reg == Reg::Home)
            Write({{"SOFTWARE\\ORACLE\\KEY_Home1", {{"ORACLE_HOME", regHome}}}});
        else if (c.reg == Reg::HomeWithoutFile)
            Write({{"SOFTWARE\\ORACLE\\KEY_Home1", {{"ORACLE_HOME", FDir.File("gone/Home1")}}}});
        else if (c.reg == Reg::OracleKeyOnly)
            Write({{"SOFTWARE\\ORACLE\\ODP.NET", {{"x", "y"}}}});
        else if (c.reg == Reg::Incomplete)
            Write({{"SOFTWARE\\ORACLE\\KEY_Home1", {{"NLS_LANG", "AMERICAN"}}}});
        const auto value = [](Env env, const std::string &with, const std::string &without) {
            return env == Env::Unset
                       ? std::nullopt
                       : std::optional<std::string>(env == Env::WithFile ? with : without);
        };
        EnvGuard tnsAdmin("TNS_ADMIN", value(c.tnsAdmin, tnsWith, tnsWithout));
        EnvGuard oracleHome("ORACLE_HOME", value(c.oracleHome, homeWith, homeWithout));
        if (c.error.empty()) {
            EXPECT_EQ(TNSNamesConnectString("RPROODS", "", "", ""),
                      "(D = (HOST = " + c.host + "))");
            const TTNSNamesLocation where = LocateTNSNames();
            EXPECT_EQ(GetTNSNamesPath("", ""), where.Path);
            expectedLog.push_back("Using alias \"RPROODS\" of \"" + where.Path + "\" (" +
                                  where.Origin + ")");
        } else {
            try {
                TNSNamesConnectString("RPROODS", "", "", "");
                ADD_FAILURE() << "no exception";
            } catch (const EOracleConfigError &e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
    // The log names the alias, the file and how the file was found.
    ASSERT_EQ(expectedLog.size(), 9u);
    EXPECT_EQ(expectedLog[0],
              "Using alias \"RPROODS\" of \"" + regHome +
                  "/NETWORK/ADMIN/tnsnames.ora\" (Oracle home \"Home1\" in the registry)");
    EXPECT_EQ(expectedLog[4],
              "Using alias \"RPROODS\" of \"" + tnsWith + "/tnsnames.ora\" ($TNS_ADMIN)");
    EXPECT_EQ(expectedLog[7], "Using alias \"RPROODS\" of \"" + homeWith +
                                  "/network/admin/tnsnames.ora\" ($ORACLE_HOME/network/admin)");
    EXPECT_EQ(LoggedMessages("TNSNamesConnectString"), expectedLog);
}

TEST(ConnectionStringTemplate, KeepsEveryBlankAndSemicolon) {
    EXPECT_EQ(
        ConstructOracleADOConnectionString("RPROODS", "reason", "pw1234", 1521, "dbhost.local"),
        "Provider=OraOLEDB.Oracle;Data Source=(DESCRIPTION=(ADDRESS_LIST=(ADDRESS= "
        "(PROTOCOL=TCP)(HOST=dbhost.local)(PORT = 1521)))(CONNECT_DATA=(SERVICE_NAME="
        "RPROODS)));;User Id=reason;Password=pw1234;");
}

// A host text is pasted into the connection string: anything that could end
// its element or add a key is refused, while names and addresses pass.
TEST(ConnectionStringTemplate, RefusesHostsThatAreNoHostNames) {
    for (const char *host : {"db-1.store_a.local", "10.0.0.5", "[fe80::1%eth0]"})
        EXPECT_NO_THROW(ConstructOracleADOConnectionString("RPROODS", "u", "p", 1521, host))
            << host;
    for (const std::string &host :
         std::vector<std::string>{"h)));Provider=Nope;x=(", "db host", "db;x", "db=x", "db(",
                                  "db\nhost", "db\thost", ""}) {
        try {
            ConstructOracleADOConnectionString("RPROODS", "u", "p", 1521, host);
            ADD_FAILURE() << "accepted " << host;
        } catch (const EOracleConfigError &e) {
            EXPECT_NE(std::string(e.what()).find("is not a host name"), std::string::npos);
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
        }
    }
}

} // namespace
