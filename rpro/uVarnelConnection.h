// Our provider in place of ADO with the Oracle OLE DB provider: a
// connection built from an ADO-style connection string, over Qt SQL.
//
// The connection string is "Provider=<name>;Data Source=<descriptor>;
// User Id=<user>;Password=<password>;" (keys in any case, empty entries and
// other keys ignored). The provider name selects a backend through its
// registration in our registry (see uVarnelProviders.h):
//   - ODBC (Qt's QODBC over unixODBC): the Oracle database of a real
//     installation through an Oracle ODBC driver; statements are passed as
//     they stand;
//   - SQLite (Qt's QSQLITE): the embedded database of demos, tests and
//     benchmarks, opened read-only; statements go through the
//     Oracle-dialect adapter (uVarnelOraDialect.h).
//
// Threads: Qt SQL ties a connection to the thread that opened it. A
// TVarnelConnection and the datasets opened on it are used by that thread
// only; another thread makes its own connection with CloneForThisThread, or
// opens a dataset with TVarnelDataset::OpenOnOwnConnection. A process needs
// a QCoreApplication (or QApplication) before the first Open, because Qt
// loads its SQL drivers as plugins.
//
// Failures raise EDatabaseError with the provider's message.
#pragma once

#include "uVarnelDBError.h"

#include <memory>
#include <mutex>
#include <string>

struct TConnectionCore;

// The parts of a connection string.
struct TConnectionParams {
    std::string Provider;
    std::string DataSource;
    std::string UserId;
    std::string Password;
};

// Splits "key=value;..." at ";" (each value up to the next ";", split from
// its key at the first "="). Raises EDatabaseError when no provider is
// named.
TConnectionParams ParseConnectionString(const std::string &AConnectionString);

// What a connection shares with the datasets made on it: the string, and
// the open Qt connection while connected.
struct TConnectionState {
    std::mutex Lock;
    std::string ConnectionString;
    std::shared_ptr<TConnectionCore> Core; // empty while closed
};

class TVarnelConnection {
public:
    TVarnelConnection();
    // Closes the connection. Datasets that are still open keep their
    // result readable until they are closed.
    ~TVarnelConnection();
    TVarnelConnection(const TVarnelConnection &) = delete;
    TVarnelConnection &operator=(const TVarnelConnection &) = delete;

    std::string ConnectionString() const;
    // Takes effect at the next Open.
    void SetConnectionString(const std::string &AValue);

    // Connects (nothing when already connected). Raises EDatabaseError for
    // an unknown provider, a missing database, a refused login, or when no
    // QCoreApplication exists.
    void Open();
    void Close();
    bool Connected() const;

    // A new connection with the same string, opened on the calling thread.
    std::unique_ptr<TVarnelConnection> CloneForThisThread() const;

    // For TVarnelDataset.
    const std::shared_ptr<TConnectionState> &State() const { return FState; }

private:
    std::shared_ptr<TConnectionState> FState;
};
