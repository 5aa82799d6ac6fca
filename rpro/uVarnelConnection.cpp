/*
 * Turns an ADO-style connection string into a backend connection and keeps both in a
 * TConnectionState behind a shared pointer, so datasets made on the connection can hold the same
 * state. Every read or write of the string or the core goes through the state's mutex, but the
 * connect itself runs without it.
 */
#include "uVarnelConnection.h"

#include "uHVGeneral.h"
#include "uVarnelBackend.h"

TConnectionParams ParseConnectionString(const std::string &AConnectionString) {
    TConnectionParams params;
    std::string_view rest = AConnectionString;
    // Entries are split at ";" and each entry at its first "=", so a password may contain "="; an
    // entry with no "=" is skipped, and a later duplicate key overwrites an earlier one.
    while (!rest.empty()) {
        const auto semi = rest.find(';');
        const std::string_view entry = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string key = Trim(entry.substr(0, eq));
        const std::string value(entry.substr(eq + 1));
        // Example: " Data Source = db " yields the key "Data Source" and the value "db". Provider
        // and Data Source values are trimmed, while user and password values keep their spaces.
        if (SameText(key, "Provider"))
            params.Provider = Trim(value);
        else if (SameText(key, "Data Source"))
            params.DataSource = Trim(value);
        else if (SameText(key, "User Id") || SameText(key, "User ID"))
            params.UserId = value;
        else if (SameText(key, "Password"))
            params.Password = value;
    }
    if (params.Provider.empty())
        throw EDatabaseError("The connection string names no provider");
    return params;
}

TVarnelConnection::TVarnelConnection() : FState(std::make_shared<TConnectionState>()) {}

TVarnelConnection::~TVarnelConnection() { Close(); }

std::string TVarnelConnection::ConnectionString() const {
    std::lock_guard lock(FState->Lock);
    return FState->ConnectionString;
}

void TVarnelConnection::SetConnectionString(const std::string &AValue) {
    std::lock_guard lock(FState->Lock);
    FState->ConnectionString = AValue;
}

void TVarnelConnection::Open() {
    if (Connected())
        return;
    // ConnectionString takes the lock itself and the mutex is not recursive, so the connect runs
    // before the lock is taken here.
    auto core = OpenConnectionCore(ParseConnectionString(ConnectionString()));
    std::lock_guard lock(FState->Lock);
    FState->Core = std::move(core);
}

void TVarnelConnection::Close() {
    std::shared_ptr<TConnectionCore> core;
    {
        std::lock_guard lock(FState->Lock);
        // The core is moved out under the lock, and this reference is dropped only when core
        // leaves scope, after the lock is released.
        core.swap(FState->Core);
    }
    // The Qt connection goes with the last dataset that still reads it.
}

bool TVarnelConnection::Connected() const {
    std::lock_guard lock(FState->Lock);
    return FState->Core != nullptr;
}

std::unique_ptr<TVarnelConnection> TVarnelConnection::CloneForThisThread() const {
    auto clone = std::make_unique<TVarnelConnection>();
    clone->SetConnectionString(ConnectionString());
    clone->Open();
    return clone;
}
