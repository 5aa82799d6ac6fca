// A real PostgreSQL 15 server for tests, and a fault proxy in front of it.
//
// PostgresServer: Debian's initdb and postgres (/usr/lib/postgresql/15/bin)
// on a fresh data folder, listening on a free port of 127.0.0.1 and on a
// socket in the same folder. The tests often run as root, which PostgreSQL
// refuses: the server then runs as the account "nobody" (the folder is
// given to it). Logins over TCP need the password (scram-sha-256); the
// superuser "postgres" logs in through the socket without one.
// LoadSQLite copies the tables, rows and indexes of a SQLite database
// (the demo database's generator) into a database of the server, so a test
// can read the same data through both.
//
// FaultProxy: tools/fault_proxy.py between a client and the server, told on
// its control port to forward, pause, cut, delay or black-hole (see the
// script).
//
// Both end with the object: the server is asked to stop fast and killed if
// it has not within 10 s; the proxy is killed. Neither outlives a test
// process that crashed (each receives SIGKILL when its parent ends).
//
// A test target that uses the proxy defines VARNEL_TEST_FAULT_PROXY as the
// path of tools/fault_proxy.py. Not thread-safe; one test thread owns each
// object.
#pragma once

#include "ChildProcess.h"
#include "PrivateOdbcInst.h"
#include "TempDir.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#ifndef VARNEL_TEST_PYTHON
#define VARNEL_TEST_PYTHON "/usr/bin/python3"
#endif

class PostgresServer {
public:
    static constexpr const char *BinDir = "/usr/lib/postgresql/15/bin/";
    // Whether Debian's PostgreSQL 15 server is installed.
    static bool Installed() { return access((std::string(BinDir) + "postgres").c_str(), X_OK) == 0; }

    // AListen: the addresses it listens on besides its socket (one of them
    // must be 127.0.0.1, where the start is watched).
    explicit PostgresServer(const std::string &AListen = "127.0.0.1") : FPort(FreeLoopbackPort()) {
        FData = FDir.File("data");
        std::filesystem::create_directory(FData);
        if (geteuid() == 0) {
            // The whole folder goes to the server's account, which must
            // reach the data folder and write its socket and log.
            if (chown(FDir.Path().c_str(), NobodyId, NobodyId) != 0 ||
                chown(FData.c_str(), NobodyId, NobodyId) != 0)
                throw std::runtime_error("PostgresServer: cannot give the folder to nobody");
        }
        WriteWholeFile(FDir.File("pw"), "");
        if (RunCommand(AsServerAccount({std::string(BinDir) + "initdb", "-D", FData, "-U", "postgres",
                                        "-E", "UTF8", "--locale=C", "--no-sync",
                                        "--auth-local=trust", "--auth-host=scram-sha-256"}),
                       "", FDir.File("initdb.log")) != 0)
            throw std::runtime_error("initdb failed; see " + FDir.File("initdb.log"));
        // Logins from the networks the server is on (a test's own network
        // namespace too), with the password.
        {
            std::ofstream hba(FData + "/pg_hba.conf", std::ios::app);
            hba << "host all all samenet scram-sha-256\n";
        }
        const std::string log = FDir.File("server.log");
        FServer = std::make_unique<ChildProcess>(
            AsServerAccount({std::string(BinDir) + "postgres", "-D", FData, "-p",
                             std::to_string(FPort), "-k", FDir.Path(), "-c",
                             "listen_addresses=" + AListen, "-c", "fsync=off", "-c",
                             "full_page_writes=off", "-c", "synchronous_commit=off"}),
            log, FPort);
    }
    ~PostgresServer() {
        if (FServer)
            FServer->Stop(SIGINT, std::chrono::seconds(10));
    }
    PostgresServer(const PostgresServer &) = delete;
    PostgresServer &operator=(const PostgresServer &) = delete;

    int Port() const { return FPort; }

    // Runs SQL through psql as the superuser on ADatabase; raises with
    // psql's output when a statement fails.
    void Psql(const std::string &ASQL, const std::string &ADatabase = "postgres") const {
        const std::string out = FDir.File("psql.out");
        if (RunCommand({"/usr/bin/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", FDir.Path(),
                        "-p", std::to_string(FPort), "-U", "postgres", "-d", ADatabase, "-f", "-"},
                       ASQL, out) != 0)
            throw std::runtime_error("psql failed: " + ReadWholeFile(out));
    }

    // A login role with a password and a database it owns.
    void CreateDatabase(const std::string &ADatabase, const std::string &AUser,
                        const std::string &APassword) const {
        Psql("create role " + AUser + " login password '" + APassword + "';\ncreate database " +
             ADatabase + " owner " + AUser + ";\n");
    }

    // Copies every table of the SQLite file ASQLiteFile, with its rows and
    // indexes, into ADatabase, owned by AOwner. SQLite's declared types map
    // to PostgreSQL's ("number" to numeric, "integer" to bigint, as SQLite's
    // integers have 64 bits, "date" to a timestamp in seconds); texts keep their bytes, nulls stay null.
    void LoadSQLite(const std::string &ASQLiteFile, const std::string &ADatabase,
                    const std::string &AOwner) const {
        std::string script = "set role " + AOwner + ";\n";
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(ASQLiteFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            throw std::runtime_error("cannot open " + ASQLiteFile);
        }
        std::vector<std::string> indexes;
        for (const auto &[type, name, sql] : Rows(db, "select type, name, sql from sqlite_master"
                                                      " where sql is not null and name not like 'sqlite_%'"
                                                      " order by rowid")) {
            if (type == "index") {
                indexes.push_back(sql);
                continue;
            }
            if (type != "table")
                continue;
            script += PostgresTypes(sql) + ";\n";
            script += "copy " + name + " from stdin with (format csv);\n";
            script += CsvRows(db, name);
            script += "\\.\n";
        }
        sqlite3_close(db);
        for (const std::string &index : indexes)
            script += index + ";\n";
        script += "analyze;\n";
        Psql(script, ADatabase);
    }

    // Kills the server at once (a server that went away).
    void Kill() {
        if (FServer)
            FServer->Stop();
    }

private:
    static constexpr uid_t NobodyId = 65534;

    static std::vector<std::string> AsServerAccount(std::vector<std::string> AArgs) {
        if (geteuid() != 0)
            return AArgs;
        std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups", "--pdeathsig", "KILL", "--"};
        args.insert(args.end(), AArgs.begin(), AArgs.end());
        return args;
    }

    static std::vector<std::tuple<std::string, std::string, std::string>> Rows(sqlite3 *ADb,
                                                                               const char *ASQL) {
        std::vector<std::tuple<std::string, std::string, std::string>> rows;
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(ADb, ASQL, -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(ADb));
        const auto text = [&](int i) {
            const auto *p = sqlite3_column_text(st, i);
            return p ? std::string(reinterpret_cast<const char *>(p)) : std::string();
        };
        while (sqlite3_step(st) == SQLITE_ROW)
            rows.emplace_back(text(0), text(1), text(2));
        sqlite3_finalize(st);
        return rows;
    }

    // The declared types of a CREATE TABLE text, as PostgreSQL names them.
    static std::string PostgresTypes(std::string ASQL) {
        for (const auto &[from, to] : {std::pair<std::string, std::string>{" number", " numeric"},
                                       {" integer", " bigint"},
                                       {" date", " timestamp(0)"}})
            for (std::size_t at = 0; (at = ASQL.find(from, at)) != std::string::npos;) {
                const char next = at + from.size() < ASQL.size() ? ASQL[at + from.size()] : ',';
                if (next == ',' || next == ')' || next == ' ') {
                    ASQL.replace(at, from.size(), to);
                    at += to.size();
                } else {
                    at += from.size();
                }
            }
        return ASQL;
    }

    // The rows of ATable as CSV: a null is an empty field, every value is
    // quoted (so an empty text stays one).
    static std::string CsvRows(sqlite3 *ADb, const std::string &ATable) {
        std::string out;
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(ADb, ("select * from " + ATable + " order by rowid").c_str(), -1, &st,
                               nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(ADb));
        const int columns = sqlite3_column_count(st);
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int i = 0; i < columns; ++i) {
                if (i)
                    out += ',';
                if (sqlite3_column_type(st, i) == SQLITE_NULL)
                    continue;
                const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(st, i));
                out += '"';
                for (const char *c = p; *c; ++c)
                    out.append(*c == '"' ? 2 : 1, *c);
                out += '"';
            }
            out += '\n';
        }
        sqlite3_finalize(st);
        return out;
    }

    TempDir FDir;
    int FPort;
    std::string FData;
    std::unique_ptr<ChildProcess> FServer;
};

// psqlODBC registered as "PostgreSQL" in a private odbcinst.ini (a global
// of the test program, see PrivateOdbcInst.h), with `AMore` stanzas after it.
class PsqlOdbcInst : public PrivateOdbcInst {
public:
    static constexpr const char *DriverFile = "/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so";
    static constexpr const char *DriverName = "PostgreSQL";
    explicit PsqlOdbcInst(const std::string &AMore = "")
        : PrivateOdbcInst(OdbcDriverStanza(DriverName, DriverFile) + AMore) {}
    static bool Installed() { return access(DriverFile, R_OK) == 0; }
};

#ifdef VARNEL_TEST_FAULT_PROXY
class FaultProxy {
public:
    explicit FaultProxy(int ATargetPort)
        : FPort(FreeLoopbackPort()), FControlPort(FreeLoopbackPort()) {
        // The proxy ends when its input closes.
        std::tie(FPid, FStdin) =
            SpawnWithInput({VARNEL_TEST_PYTHON, VARNEL_TEST_FAULT_PROXY, std::to_string(FPort),
                            std::to_string(FControlPort), "127.0.0.1", std::to_string(ATargetPort)},
                           FDir.File("proxy.log"));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((FControl = ConnectLoopback(FControlPort)) < 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                Stop();
                throw std::runtime_error("the fault proxy does not listen; see " + FDir.File("proxy.log"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~FaultProxy() { Stop(); }
    FaultProxy(const FaultProxy &) = delete;
    FaultProxy &operator=(const FaultProxy &) = delete;

    int Port() const { return FPort; }

    // Sends one command line and returns the proxy's answer ("ok ...");
    // raises when the proxy does not answer within 10 s.
    std::string Command(const std::string &ALine) {
        const std::string line = ALine + "\n";
        if (::send(FControl, line.data(), line.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(line.size()))
            throw std::runtime_error("fault proxy: cannot send " + ALine);
        std::string answer;
        for (;;) {
            pollfd p{FControl, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                throw std::runtime_error("fault proxy: no answer to " + ALine);
            char c;
            if (::recv(FControl, &c, 1, 0) != 1)
                throw std::runtime_error("fault proxy: closed at " + ALine);
            if (c == '\n')
                break;
            answer += c;
        }
        if (answer.rfind("ok", 0) != 0)
            throw std::runtime_error("fault proxy: " + answer);
        return answer;
    }
    // The number that the commands "accepted" and "sent" answer.
    long long Count(const std::string &ACommand) { return std::stoll(Command(ACommand).substr(3)); }

    void Stop() {
        if (FControl >= 0)
            close(FControl);
        FControl = -1;
        if (FStdin >= 0)
            close(FStdin);
        FStdin = -1;
        if (FPid > 0) {
            kill(FPid, SIGKILL);
            child_process_detail::Reap(FPid);
            FPid = -1;
        }
    }

private:
    static int ConnectLoopback(int APort) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(APort));
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            return fd;
        close(fd);
        return -1;
    }

    TempDir FDir;
    int FPort;
    int FControlPort;
    pid_t FPid = -1;
    int FStdin = -1;
    int FControl = -1;
};
#endif
