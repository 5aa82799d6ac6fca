/*
 * Keeps one database connection per process, made by the first GetSession and freed by the
 * ReleaseSession that brings the shared count to zero, both under SessionLock. The query functions
 * run their statements on whatever connection the caller passes in. OpenQueryOnInventory and
 * OpenQueryOnStores first fill the cached schema and build versions through GetRProVersion. The
 * inventory form is then chosen from the build and from the flag DoesLocalUPCExist sets. That
 * cache sits under GStateLock, apart from the session lock, while the store list is opened by a
 * detached thread that clears an atomic flag the caller polls.
 */
#include "uVarnelRPro9ConnectorSQLs.h"

#include "uHVGeneral.h"
#include "uHVLogging.h"
#include "uHVOraUtils.h"
#include "uVarnelRPro9ConnectorCommon.h"

#include <QCoreApplication>

#include <chrono>
#include <mutex>
#include <thread>

namespace {

// Session state, guarded by SessionLock.
std::mutex SessionLock;
// Null until a connect succeeds; it is only assigned or reset while SessionLock is held.
std::unique_ptr<TVarnelConnection> GConnection;
// Raised only after a connection exists, whether it is new or shared, so a connect that throws
// leaves the count unchanged.
int GSessionRefCount = 0;

// Query unit state.
std::mutex GStateLock;
// Empty means not yet read, and EnsureVersion uses exactly that as its trigger; a database that
// returns no version row therefore gets the version statement again on every call.
std::string GSchemaVersion;
std::string GBuildVersion;
// Set only by DoesLocalUPCExist. OpenQueryOnInventory reads it but never probes, so until the
// probe has run, a build other than 9.3 gets form C.
bool GLocalUPCExists = false;
// Atomic rather than under GStateLock, because the detached TOpenThread writes it while the
// calling thread spins on it.
std::atomic<bool> GStoresOpening{false};

void Info(int level, const std::string &msg, std::string_view area) {
    LogMessage(level, msg, LogTagInfo, area);
}

// With a configured host, the string is built from service name, port and host. Without one, the
// tnsnames.ora entry for RPROODS is looked up and spliced in as the Data Source.
std::string ConnectionStringForSession() {
    const std::string host = ConnectorSettings.DBHostName;
    if (!host.empty()) {
        Info(1,
             "Using ConstructOracleADOConnectionString to assemble connection string (alternative: "
             "clear DBHost in configuration and allow this app to use connection information from "
             "TNSNames.ora)",
             "GetSession");
        return ConstructOracleADOConnectionString(RProServiceName, RProUserName, RProPassword,
                                                  RProPort, host);
    }
    Info(1,
         "Assembling connection string using TNS setting for RPROODS (alternative: specify DBHost "
         "in configuration)",
         "GetSession");
    return "Provider=OraOLEDB.Oracle;Data Source=" +
           TNSNamesConnectString(RProServiceName, "", "", "") + ";;User Id=" + RProUserName +
           ";Password=" + RProPassword + ";";
}

// A null value skips toInt, so ok stays false and the throw is reached. A non-numeric value fails
// toInt and throws too. Example: a null sbsno raises "Could not convert variant of type (Null)
// into type (Integer)".
int VariantToInt(const QVariant &value) {
    bool ok = false;
    const int result = value.isNull() ? 0 : value.toInt(&ok);
    if (!ok)
        throw EConvertError("Could not convert variant of type (" +
                            std::string(value.isNull() ? "Null" : value.typeName()) +
                            ") into type (Integer)");
    return result;
}

} // namespace

// ---------------------------------------------------------------------------
// Session

TVarnelConnection *RProConnection() {
    std::lock_guard lock(SessionLock);
    return GConnection.get();
}

int SessionRefCount() {
    std::lock_guard lock(SessionLock);
    return GSessionRefCount;
}

void GetSession() {
    LogEnter(9, "GetSession");
    {
        // The lock spans the whole connect, so a second thread calling GetSession waits for the
        // first connect instead of opening a connection of its own.
        std::lock_guard lock(SessionLock);
        try {
            if (GConnection) {
                Info(9, "Session already exists, exiting", "GetSession");
            } else {
                Info(9, "Instantiating session", "GetSession");
                auto connection = std::make_unique<TVarnelConnection>();
                Info(9, "Connecting session", "GetSession");
                connection->SetConnectionString(ConnectionStringForSession());
                connection->Open();
                // Kept only once connected: a failed connect leaves no
                // session behind, and the next GetSession starts over.
                GConnection = std::move(connection);
                Info(9, "Session connected", "GetSession");
            }
            Info(9, "Incrementing session reference counter", "GetSession");
            ++GSessionRefCount;
        } catch (const std::exception &e) {
            LogException(e, "GetSession");
            throw;
        }
    }
    LogExit(9, "GetSession");
}

void ReleaseSession() {
    LogEnter(9, "GetSession");
    {
        std::lock_guard lock(SessionLock);
        try {
            Info(9, "Decrementing session reference counter", "GetSession");
            --GSessionRefCount;
            if (GSessionRefCount <= 0) {
                Info(9, "Session reference counter is zero, freeing session...", "GetSession");
                // A release without a matching get must not leave the next
                // GetSession counting from below zero.
                GSessionRefCount = 0;
                GConnection.reset();
            } else {
                Info(9, "Session reference counter not zero, exiting...", "GetSession");
            }
        } catch (const std::exception &e) {
            LogException(e, "GetSession");
            throw;
        }
    }
    LogExit(9, "GetSession");
}

// ---------------------------------------------------------------------------
// Queries

std::string SchemaVersion() {
    std::lock_guard lock(GStateLock);
    return GSchemaVersion;
}

std::string BuildVersion() {
    std::lock_guard lock(GStateLock);
    return GBuildVersion;
}

bool LocalUPCExists() {
    std::lock_guard lock(GStateLock);
    return GLocalUPCExists;
}

bool StoresOpening() { return GStoresOpening.load(std::memory_order_acquire); }

// With the version emptied, the next EnsureVersion reads it from the database again.
void ResetRProQueryState() {
    std::lock_guard lock(GStateLock);
    GSchemaVersion.clear();
    GBuildVersion.clear();
    GLocalUPCExists = false;
    GStoresOpening.store(false, std::memory_order_release);
}

namespace {

// Reads the version into the unit state when it has none yet.
void EnsureVersion(TVarnelConnection &AConnection, bool logRetrieving, std::string_view area) {
    if (!SchemaVersion().empty())
        return;
    if (logRetrieving)
        Info(9, "Retrieving RPro version", area);
    std::string schema, build;
    GetRProVersion(AConnection, schema, build);
    std::lock_guard lock(GStateLock);
    GSchemaVersion = schema;
    GBuildVersion = build;
}

} // namespace

std::unique_ptr<TVarnelDataset> OpenQueryOnInventory(TVarnelConnection &AConnection, int ASbsNo,
                                                     int AStoreNo, TDateTime ASince) {
    constexpr std::string_view area = "OpenQueryOnInventory";
    std::unique_ptr<TVarnelDataset> qry;
    try {
        LogEnter(9, area);
        LogValue(9, "ASbsNo", std::to_string(ASbsNo), 20, LogTagInfo, area);
        LogValue(9, "AStoreNo", std::to_string(AStoreNo), 20, LogTagInfo, area);
        LogValue(9, "ASince", FormatDateTime("mm/dd/yyyy hh:nn:ss", ASince), 20, LogTagInfo, area);
        Info(9, "Instantiating Oracle dataset", area);
        qry = std::make_unique<TVarnelDataset>(AConnection);
        EnsureVersion(AConnection, true, area);
        const std::string build = BuildVersion();
        // compare on a shorter string compares only what exists, so an empty build (no version
        // row) is not "9.3" and falls to form B or C. Example: "9.30.112" picks form A; "9.20"
        // picks B when local UPCs exist, else C.
        if (build.compare(0, 3, "9.3") == 0)
            qry->SetSQL(SQLInventoryFormA);
        else if (LocalUPCExists())
            qry->SetSQL(SQLInventoryFormB);
        else
            qry->SetSQL(SQLInventoryFormC);
        // Each form names the subsidiary in three places under separate parameter names, so all
        // three get ASbsNo.
        qry->SetParam("sbs_no1", ASbsNo);
        qry->SetParam("sbs_no2", ASbsNo);
        qry->SetParam("sbs_no3", ASbsNo);
        qry->SetParam("store_no", AStoreNo);
        qry->SetName("the inventory statement");
        Info(9, "SQL: [" + qry->SQL() + "\r\n]", area);
        Info(9, "opening result set", area);
        // The scan asks for the count before the first row; where the
        // database allows, it is counted while the sorted result is made.
        qry->SetCountAlongside(true);
        qry->Open();
        Info(9, "result set open.", area);
        LogExit(9, area);
        return qry;
    } catch (const std::exception &e) {
        LogException(e, area);
        // qry is null only when make_unique threw; when EnsureVersion threw, the SQL is still
        // unset. Either way the logged SQL is empty.
        LogMessage(0, "SQL=[" + (qry ? qry->SQL() : std::string()) + "]", LogTagError, area);
        throw;
    }
}

void GetRProVersion(TVarnelConnection &AConnection, std::string &ASchemaVersion,
                    std::string &ABuildVersion) {
    constexpr std::string_view area = "GetRProVersion";
    try {
        LogEnter(9, area);
        TVarnelDataset qry(AConnection);
        qry.SetSQL(SQLVersion);
        qry.SetName("the version statement");
        qry.Open();
        ASchemaVersion.clear();
        ABuildVersion.clear();
        // Only the first row is read. The statement orders by component_id, so component 0 wins
        // over 1 when both exist.
        if (!qry.Eof()) {
            ASchemaVersion = qry.FieldByName("component_type").toString().toStdString();
            ABuildVersion = qry.FieldByName("version").toString().toStdString();
        }
        LogMessage(2, "Schema version = " + ASchemaVersion, LogTagInfo, "");
        LogMessage(2, "Build version  = " + ABuildVersion, LogTagInfo, "");
        qry.Close();
        LogExit(9, area);
    } catch (const std::exception &e) {
        LogException(e, area);
        throw;
    }
}

void GetSbsAndStoreNo(TVarnelConnection &AConnection, int &ASbsNo, int &AStoreNo) {
    constexpr std::string_view area = "GetSbsAndStoreNo";
    try {
        LogEnter(9, area);
        TVarnelDataset qry(AConnection);
        qry.SetSQL(SQLSbsAndStoreNo);
        qry.SetName("the local store statement");
        qry.Open();
        // Only the first row with is_local=1 is used; any further local rows are ignored.
        if (qry.Eof())
            throw EConvertError("No local subsidiary and store (no controller row with is_local=1)");
        const int sbs = VariantToInt(qry.FieldByName("sbsno"));
        const int store = VariantToInt(qry.FieldByName("storeno"));
        // Both values are converted before either output is written, so a failed conversion leaves
        // ASbsNo and AStoreNo as they were.
        ASbsNo = sbs;
        AStoreNo = store;
        qry.Close();
        LogExit(9, area);
    } catch (const std::exception &e) {
        LogException(e, area);
        throw;
    }
}

bool DoesLocalUPCExist(TVarnelConnection &AConnection) {
    constexpr std::string_view area = "DoesLocalUPCExist";
    LogEnter(9, area);
    bool result = false;
    {
        // Cleared before the probe, so an error that is raised leaves the flag false rather than a
        // stale true.
        std::lock_guard lock(GStateLock);
        GLocalUPCExists = false;
    }
    try {
        TVarnelDataset qry(AConnection);
        qry.SetSQL(SQLLocalUPCProbe);
        qry.SetName("the local UPC probe");
        qry.Open();
        // Opening is enough and no row is read, so an empty invn_sbs still counts as having the
        // column.
        result = true;
    } catch (const EDatabaseError &e) {
        // Only the database's answer that the column does not exist says
        // the schema has no local UPCs; a failure that says anything else
        // (a lost connection, a time-out) tells nothing about the schema.
        if (!IsNoSuchColumn(e)) {
            LogException(e, area);
            LogExit(9, area);
            throw;
        }
    } catch (const std::exception &e) {
        LogException(e, area);
        LogExit(9, area);
        throw;
    }
    {
        std::lock_guard lock(GStateLock);
        GLocalUPCExists = result;
    }
    LogExit(9, area);
    return result;
}

std::unique_ptr<TVarnelDataset> OpenQueryOnStores(TVarnelConnection &AConnection) {
    constexpr std::string_view area = "OpenQueryOnStores";
    try {
        LogEnter(9, area);
        auto qry = std::make_unique<TVarnelDataset>(AConnection);
        EnsureVersion(AConnection, false, area);
        qry->SetSQL(SQLStores);
        qry->SetName("the store list statement");
        // A temporary: the constructor starts and detaches the thread, and the object is gone at
        // once. The flag, not the object, tracks the open, and qry outlives the thread because the
        // loop below does not return until the flag clears.
        TOpenThread{qry.get()};
        // processEvents keeps the caller's Qt events flowing while the open runs; the sleep limits
        // polling to about once per 10 ms.
        while (StoresOpening()) {
            std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            QCoreApplication::processEvents();
        }
        LogExit(9, area);
        return qry;
    } catch (const std::exception &e) {
        LogException(e, area);
        throw;
    }
}

TOpenThread::TOpenThread(TVarnelDataset *AQry) {
    // Set before the thread starts, so the wait loop cannot see false before the open has begun.
    // If std::thread throws, the flag is cleared again so a waiting loop would end at once.
    GStoresOpening.store(true, std::memory_order_release);
    try {
        std::thread(&TOpenThread::Execute, AQry).detach();
    } catch (...) {
        GStoresOpening.store(false, std::memory_order_release);
        throw;
    }
}

void TOpenThread::Execute(TVarnelDataset *AQry) {
    try {
        // The catch-all also absorbs exceptions not derived from std::exception, so the flag is
        // still cleared. An exception escaping a thread function would call std::terminate.
        AQry->OpenOnOwnConnection();
    } catch (const std::exception &e) {
        LogException(e, "TOpenThread.Execute");
    } catch (...) {
    }
    // The release store pairs with the acquire load in StoresOpening, so the caller sees
    // everything the open wrote to the dataset.
    GStoresOpening.store(false, std::memory_order_release);
}
