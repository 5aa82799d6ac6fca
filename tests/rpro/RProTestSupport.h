// Shared pieces of the rpro tests: a Qt application for the SQL drivers, a
// temporary registry root, a fixed clock, a log file to read back, and
// plain SQLite access for building fixtures.
#pragma once

#include "EnvGuard.h"
#include "LogLines.h"
#include "TempDir.h"
#include "uHVDateTime.h"
#include "uHVLogging.h"
#include "uHVRegistry.h"
#include "uVarnelDemoDb.h"
#include "uVarnelRPro9ConnectorCommon.h"
#include "uVarnelRPro9ConnectorSQLs.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Qt loads its SQL drivers only with an application object. It lives until
// the process ends and is never destroyed: at exit Qt's own globals go
// first, and destroying the application after them crashes.
inline void EnsureQtApp() {
    static int argc = 1;
    static char name[] = "rpro-test";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}

// Runs SQL on a database file with the plain SQLite library (fixtures).
inline void SqliteExec(const std::string &file, const std::string &sql) {
    sqlite3 *db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("cannot open " + file);
    char *err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error("sqlite: " + msg);
}

// The first column of the first row of a query, as an integer (fixtures).
inline int SqliteCount(const std::string &file, const std::string &sql) {
    sqlite3 *db = nullptr;
    sqlite3_stmt *st = nullptr;
    int result = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        result = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (result < 0)
        throw std::runtime_error("sqlite: cannot count with " + sql);
    return result;
}

inline void RegisterProvider(const std::string &provider,
                             const std::vector<std::pair<std::string, std::string>> &values) {
    TRegistry reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    reg.DeleteKey(std::string("\\SOFTWARE\\HolvardSoftware\\Varnel\\Providers\\") + provider);
    ASSERT_TRUE(reg.OpenKey(std::string("\\SOFTWARE\\HolvardSoftware\\Varnel\\Providers\\") + provider,
                            true));
    for (const auto &[name, value] : values)
        reg.WriteString(name, value);
}

// A temporary registry root, a fixed clock (2024-03-05 14:07:09), logging
// at level 9 into the temporary folder, a clean session and query state,
// and no Oracle client in the environment (TNS_ADMIN and ORACLE_HOME
// unset while the test runs).
class RProFixture : public ::testing::Test {
protected:
    static TDateTime FixedNow() { return EncodeDateTime(2024, 3, 5, 14, 7, 9); }

    void SetUp() override {
        EnsureQtApp();
        SetRegistryRoot(FDir.File("registry"));
        SetNowForTesting(FixedNow());
        SetLogDir(FDir.File("logs") + "/");
        InitLogging("rprotest", false);
        ApplyLogLevel(9);
        ConnectorSettings.DBHostName.clear();
        ResetRProQueryState();
    }
    void TearDown() override {
        while (SessionRefCount() > 0)
            ReleaseSession();
        DoneLogging();
        SetNowForTesting(std::nullopt);
        SetRegistryRoot("");
        ConnectorSettings.DBHostName.clear();
        ResetRProQueryState();
    }

    // The messages logged so far under an area, "*" for all (ends logging;
    // call once, at the end of a test).
    std::vector<std::string> LoggedMessages(const std::string &area) {
        DoneLogging();
        std::vector<std::string> out;
        for (const TLogLine &line : ReadLogLines(FDir.File("logs/rprotest_20240305.log")))
            if (area == "*" || line.Area == area)
                out.push_back(line.Message);
        return out;
    }

    // A demo root in the temporary folder, the registry pointed at it.
    void MakeDemoRoot(const TDemoOptions &options = {}) {
        WriteDemoRoot(FDir.File("demo"), options);
    }

    TempDir FDir;
    EnvGuard FNoTnsAdmin{"TNS_ADMIN", std::nullopt};
    EnvGuard FNoOracleHome{"ORACLE_HOME", std::nullopt};
};
