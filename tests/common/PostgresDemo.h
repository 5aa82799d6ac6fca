// The demo database twice: as the generator's SQLite file and loaded into a
// PostgreSQL 15 server (database "rpro", owned by the login role "reason"
// with the password "reason"), for tests that read the same data through
// psqlODBC and from the file. Starting one takes seconds: a test program
// makes one for a whole suite.
#pragma once

#include "PostgresServer.h"
#include "uVarnelDemoDb.h"

class PostgresDemo {
public:
    // Whether the server and psqlODBC are installed.
    static bool Available() { return PostgresServer::Installed() && PsqlOdbcInst::Installed(); }

    // AListen: as PostgresServer's.
    explicit PostgresDemo(const TDemoOptions &AOptions, const std::string &AListen = "127.0.0.1")
        : Server(AListen) {
        GenerateDemoDatabase(SQLiteFile(), AOptions);
        Server.CreateDatabase("rpro", "reason", "reason");
        Server.LoadSQLite(SQLiteFile(), "rpro", "reason");
    }

    std::string SQLiteFile() const { return FDir.File("demo.db"); }
    // A further database of the server, ADatabase, from another demo.
    void AddDatabase(const std::string &ADatabase, const TDemoOptions &AOptions) {
        const std::string file = FDir.File(ADatabase + ".db");
        GenerateDemoDatabase(file, AOptions);
        Server.Psql("create database " + ADatabase + " owner reason;\n");
        Server.LoadSQLite(file, ADatabase, "reason");
    }

private:
    TempDir FDir;

public:
    PostgresServer Server;
};
