// A Retail Pro database built row by row for the scan tests, the demo
// registration that lets GetSession find it, an FTP server and a support
// endpoint on loopback.
#pragma once

#include "ServiceTestSupport.h"

#include "FtpServer.h"
#include "LocalHttpServer.h"
#include "SupportTestSupport.h"
#include "TestResponse.h"
#include "uHVLogRequest.h"
#include "uHVNotifySupport.h"
#include "uHVRegistry.h"
#include "uVarnelFTP.h"
#include "uVarnelDemoDb.h"
#include "uVarnelRPro9ConnectorSQLs.h"

#include <QCoreApplication>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>

// What a support server answers when it took the notification.
inline THttpAnswer SupportSuccess() {
    TTestResponse response;
    response.SetResponseType(rsSuccess);
    return THttpAnswer{200, response.GetAsString()};
}

// A notification as the support server received it: the request read back,
// and the texts of both "ClientID" elements (the reader keeps only the
// first, the notifier fills the second).
struct TPostedNotification {
    TLogRequest Request;
    std::vector<std::string> ClientIDs;
};

inline TPostedNotification ReadNotification(const THttpRequest &posted) {
    TPostedNotification result;
    result.Request.SetAsString(posted.Body);
    pugi::xml_document doc;
    doc.load_string(DecryptEnvelope(posted.Body).c_str());
    for (const pugi::xml_node id : doc.child("REQUEST").children("ClientID"))
        result.ClientIDs.push_back(id.child_value());
    return result;
}

// Runs the thread's events until `done` or about 60 s have passed.
inline bool RunEventsUntil(const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// One item of one location: null values are std::nullopt.
struct TItemRow {
    int Sid;
    std::optional<std::string> Upc, LocalUpc, Desc1, Desc2;
    double Qty;
};

class RProFile {
public:
    explicit RProFile(const std::string &path) : FPath(path) {
        CreateRProSchema(path, true);
        if (sqlite3_open(path.c_str(), &FDb) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path);
        Exec("insert into version values (0, '9.30', '9.30.2.187');"
             "insert into controller values (1, 1, 1, 1);"
             "insert into subsidiary values (1, 'Main');"
             "insert into store values (1, 1, 'S11', 'Store 1', 1);"
             "insert into store values (1, 2, 'S12', 'Store 2', 1);");
    }
    ~RProFile() { sqlite3_close(FDb); }
    RProFile(const RProFile &) = delete;
    RProFile &operator=(const RProFile &) = delete;

    void Exec(const std::string &sql) {
        char *error = nullptr;
        if (sqlite3_exec(FDb, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string text = error ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(text);
        }
    }
    // Adds `count` plain items (UPC "U<n>", quantity 1) to store 2 in one
    // transaction, item SIDs from `firstSid`.
    void AddItems(int count, int firstSid = 100) {
        Exec("begin");
        for (int i = 0; i < count; ++i)
            AddItem(2, {firstSid + i, "U" + std::to_string(i), std::nullopt, "Item", std::nullopt, 1});
        Exec("commit");
    }
    // Adds an item to subsidiary 1, store `store`; items are read in the
    // order they are added.
    void AddItem(int store, const TItemRow &row) {
        sqlite3_stmt *st = nullptr;
        const auto bind = [&](int i, const std::optional<std::string> &v) {
            if (v)
                sqlite3_bind_text(st, i, v->c_str(), -1, SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(st, i);
        };
        Prepare(&st, "insert into inventory (item_sid, upc) values (?, ?)");
        sqlite3_bind_int(st, 1, row.Sid);
        bind(2, row.Upc);
        Step(st);
        Prepare(&st, "insert into invn_sbs (item_sid, sbs_no, local_upc, description1,"
                     " description2, active, vend_code) values (?, 1, ?, ?, ?, 1, ?)");
        sqlite3_bind_int(st, 1, row.Sid);
        bind(2, row.LocalUpc);
        bind(3, row.Desc1);
        bind(4, row.Desc2);
        char vend[16];
        std::snprintf(vend, sizeof vend, "V%06d", ++FOrder);
        sqlite3_bind_text(st, 5, vend, -1, SQLITE_TRANSIENT);
        Step(st);
        Prepare(&st, "insert into invn_sbs_qty values (?, 1, ?, ?)");
        sqlite3_bind_int(st, 1, row.Sid);
        sqlite3_bind_int(st, 2, store);
        sqlite3_bind_double(st, 3, row.Qty);
        Step(st);
    }

private:
    void Prepare(sqlite3_stmt **st, const char *sql) {
        if (sqlite3_prepare_v2(FDb, sql, -1, st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(FDb));
    }
    void Step(sqlite3_stmt *st) {
        const int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE)
            throw std::runtime_error(sqlite3_errmsg(FDb));
    }

    std::string FPath;
    sqlite3 *FDb = nullptr;
    int FOrder = 0;
};

// A program folder with a database, its registration, an FTP server and a
// closed support port; the settings point at them.
class ScanFixture : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        SettleSeconds = 0;
        Db.emplace(Dir.Path() + "rpro9.db");
        WriteDemoRegistration(Dir.Path() + "demo", Dir.Path() + "rpro9.db");
        ResetRProQueryState();
        SetSupportEndpoint("127.0.0.1", std::to_string(Closed.Port()));
        ConnectorSettings.MerchantID = "Acme Store #1";
        ConnectorSettings.IncludedLocations = {"1.2=Y"};
        ConnectorSettings.ScanScheduling = ScanSchedulingIntervals;
        ConnectorSettings.DBConnectDelay = 0;
    }
    void TearDown() override {
        ServiceFixture::TearDown();
        ResetSupportEndpoint();
        ConnectorFTPTimeouts = TFTPTimeouts{};
        SetRegistryRoot("");
    }
    // Points the settings at `ftp`, saves them and makes the logic object
    // ready to run (enabled, timers stopped).
    void Ready(const FtpServer &ftp) {
        ConnectorSettings.FTPHost = ftp.HostPort();
        ConnectorSettings.FTPUserName = ftp.User();
        ConnectorSettings.FTPPassword = ftp.Password();
        SaveConfig();
        CreateLogic();
        Logic->Enable();
        Logic->tmIdle.stop();
        Logic->tmProcess.stop();
    }
    std::string ArchiveDir() const { return Dir.Path() + "Batch/Archive/Varnel/"; }
    std::vector<std::string> Archived() const {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(ArchiveDir()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::optional<RProFile> Db;
    RefusingPort Closed;
};
