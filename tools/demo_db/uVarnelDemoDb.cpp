/*
 * Builds a SQLite database of fixed tables filled with pseudo-random rows that depend only on the
 * options, then writes registry keys and a tnsnames.ora file that lead to it. GenerateDemoDatabase
 * creates the tables in a temporary file, fills them in one transaction, adds indexes and
 * statistics, and renames the file into place; WriteDemoRegistration then records it. TDb owns the
 * connection and TInsert owns one prepared statement reused for every row. One TRandom is drawn
 * from in a fixed order, so equal options give equal rows.
 */
#include "uVarnelDemoDb.h"

#include "uHVRegistry.h"

#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// splitmix64: the same numbers for a seed on every platform and compiler
// (the standard distributions are not portable).
class TRandom {
public:
    explicit TRandom(std::uint64_t seed) : FState(seed) {}
    // Adds a fixed constant to the state and scrambles the sum with shifts and multiplications.
    // Unsigned arithmetic wraps by definition, so a seed gives one sequence everywhere.
    std::uint64_t Next() {
        std::uint64_t z = (FState += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // 0 .. n-1
    int Below(int n) { return static_cast<int>(Next() % static_cast<std::uint64_t>(n)); }
    // Inclusive at both ends: Between(1, 12) is 1 + Below(12), so 1 to 12; hi must not be below
    // lo.
    int Between(int lo, int hi) { return lo + Below(hi - lo + 1); }
    bool Percent(int p) { return Below(100) < p; }

private:
    std::uint64_t FState;
};

class TDb {
public:
    // sqlite3_open can hand back a connection even on failure, so its message is read before
    // closing; no connection means allocation failed.
    explicit TDb(const std::string &file) {
        if (sqlite3_open(file.c_str(), &FDb) != SQLITE_OK) {
            std::string msg = FDb ? sqlite3_errmsg(FDb) : "out of memory";
            sqlite3_close(FDb);
            throw std::runtime_error("Cannot create \"" + file + "\": " + msg);
        }
    }
    ~TDb() { sqlite3_close(FDb); }
    TDb(const TDb &) = delete;
    TDb &operator=(const TDb &) = delete;

    // Runs one or more statements; on error the message is freed before throwing, together with
    // the first 200 characters of the SQL.
    void Exec(const std::string &sql) {
        char *err = nullptr;
        if (sqlite3_exec(FDb, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "unknown error";
            sqlite3_free(err);
            throw std::runtime_error("SQLite: " + msg + " in: " + sql.substr(0, 200));
        }
    }
    sqlite3 *Handle() const { return FDb; }

private:
    sqlite3 *FDb = nullptr;
};

// One prepared insert; values are bound by position from 1.
class TInsert {
public:
    // Holds a reference to the TDb, which must outlive it; in Fill each TInsert is a local
    // destroyed before the caller closes the TDb.
    TInsert(TDb &db, const std::string &sql) : FDb(db) {
        if (sqlite3_prepare_v2(db.Handle(), sql.c_str(), -1, &FStmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db.Handle()));
    }
    ~TInsert() { sqlite3_finalize(FStmt); }
    TInsert(const TInsert &) = delete;
    TInsert &operator=(const TInsert &) = delete;

    TInsert &Int(int i, long long v) {
        sqlite3_bind_int64(FStmt, i, v);
        return *this;
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries such as std::to_string results
    // may die right after the call.
    TInsert &Text(int i, std::string_view v) {
        sqlite3_bind_text(FStmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    TInsert &Null(int i) {
        sqlite3_bind_null(FStmt, i);
        return *this;
    }
    // An insert yields no rows, so anything but SQLITE_DONE is an error. Clearing the bindings
    // afterwards means a position left unbound in the next row inserts NULL, not the previous
    // row's value.
    void Run() {
        if (sqlite3_step(FStmt) != SQLITE_DONE)
            throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(FDb.Handle()));
        sqlite3_reset(FStmt);
        sqlite3_clear_bindings(FStmt);
    }

private:
    TDb &FDb;
    sqlite3_stmt *FStmt = nullptr;
};

// Fill binds by position, so column order matters; local_upc, when present, is the third column of
// invn_sbs and shifts every column after it.
void CreateTables(TDb &db, bool localUPC) {
    db.Exec("create table version (component_id integer not null, component_type varchar(30),"
            " version varchar(30));"
            "create table controller (controller_no integer primary key, sbs_no integer,"
            " store_no integer, is_local integer);"
            "create table subsidiary (sbs_no integer primary key, sbs_name varchar(40));"
            "create table store (sbs_no integer not null, store_no integer not null,"
            " store_code varchar(5), store_name varchar(40), active integer,"
            " primary key (sbs_no, store_no));"
            "create table inventory (item_sid integer primary key, upc varchar(20),"
            " alu varchar(20));");
    db.Exec(std::string("create table invn_sbs (item_sid integer not null, sbs_no integer not null,") +
            (localUPC ? " local_upc varchar(20)," : "") +
            " description1 varchar(30), description2 varchar(30), active integer,"
            " vend_code varchar(6), cost number, price number, primary key (item_sid, sbs_no));"
            "create table invn_sbs_qty (item_sid integer not null, sbs_no integer not null,"
            " store_no integer not null, qty number, primary key (item_sid, sbs_no, store_no));"
            "create table so (so_sid integer primary key, so_type integer, Status integer,"
            " active integer, store_no integer, sbs_no integer, cancel_date date,"
            " created_date date);"
            "create table so_item (so_sid integer not null, item_pos integer not null,"
            " item_sid integer, ord_qty number, sent_qty number, primary key (so_sid, item_pos));"
            "create table tord (to_sid integer primary key, store_no integer, sbs_no integer,"
            " held integer, active integer);"
            "create table tord_item (to_sid integer not null, item_pos integer not null,"
            " item_sid integer, primary key (to_sid, item_pos));"
            "create table tord_qty (to_sid integer not null, item_pos integer not null,"
            " store_no integer not null, ord_qty number, sent_qty number,"
            " primary key (to_sid, item_pos, store_no));");
}

// Kept apart so GenerateDemoDatabase can build the indexes after the bulk load.
void CreateIndexes(TDb &db, bool localUPC) {
    db.Exec(std::string("create index invn_sbs_vend on invn_sbs (sbs_no, vend_code") +
            (localUPC ? ", local_upc" : "") + ");" +
            "create index so_item_item on so_item (item_sid);"
            "create index tord_item_item on tord_item (item_sid);"
            "create index invn_sbs_qty_store on invn_sbs_qty (sbs_no, store_no);");
}

// Pads the body to 11 digits and appends the UPC-A check digit. For body 40000000000, the digits
// at even indexes sum to 4 and the rest to 0, so 4*3 + 0 = 12 and the check is (10 - 2) % 10 = 8,
// giving 400000000008. The outer % 10 maps 10 to 0.
std::string UPCWithCheckDigit(std::uint64_t body11) {
    char digits[13];
    std::snprintf(digits, sizeof digits, "%011llu", static_cast<unsigned long long>(body11));
    int odd = 0, even = 0;
    for (int i = 0; i < 11; ++i)
        (i % 2 == 0 ? odd : even) += digits[i] - '0';
    const int check = (10 - (odd * 3 + even) % 10) % 10;
    return std::string(digits, 11) + static_cast<char>('0' + check);
}

constexpr std::array<const char *, 12> Colours = {"BLUE",  "RED",   "NAVY",  "BLACK",
                                                  "WHITE", "KHAKI", "OLIVE", "GREY",
                                                  "TAN",   "PINK",  "CORAL", "TEAL"};
constexpr std::array<const char *, 12> Things = {
    "OXFORD SHIRT", "Men's polo",       "CHINO, SLIM", "Kids' tee",  "12\" RULER",
    "SCARF",        "Women's cardigan", "BELT, LEATHER", "SOCKS 3PK", "O'NEILL CAP",
    "JACKET",       "\"VINTAGE\" JEANS"};
constexpr std::array<const char *, 6> Sizes = {"S", "M", "L", "XL", "32x34", "ONE SIZE"};

// Day stops at 28 so every month is valid; seconds are always 00, as in 2015-03-07 14:05:00.
std::string Date(TRandom &rnd, int fromYear, int toYear) {
    // One draw per statement: the order of function arguments is unspecified.
    const int year = rnd.Between(fromYear, toYear);
    const int month = rnd.Between(1, 12);
    const int day = rnd.Between(1, 28);
    const int hour = rnd.Between(0, 23);
    const int minute = rnd.Between(0, 59);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:00", year, month, day, hour, minute);
    return buf;
}

// Uses one generator in a fixed order, so adding, removing or reordering any draw changes every
// later value for the same seed.
void Fill(TDb &db, const TDemoOptions &o) {
    TRandom rnd(o.Seed);
    TInsert version(db, "insert into version values (?, ?, ?)");
    version.Int(1, 0).Text(2, o.SchemaVersion).Text(3, o.BuildVersion).Run();
    version.Int(1, 1).Text(2, "POS").Text(3, o.BuildVersion).Run();
    version.Int(1, 5).Text(2, "RPRO_SERVER").Text(3, "9.30.0.1").Run();

    TInsert sbs(db, "insert into subsidiary values (?, ?)");
    TInsert store(db, "insert into store values (?, ?, ?, ?, ?)");
    TInsert controller(db, "insert into controller values (?, ?, ?, ?)");
    static constexpr std::array<const char *, 6> Towns = {"Main Street", "O'Hare Plaza",
                                                          "Riverside, East", "Harbour \"Outlet\"",
                                                          "Mill Lane", "St. John's"};
    // Counts across all subsidiaries, one controller per store including the inactive one: 2
    // subsidiaries of 5 stores give controllers 1 to 12.
    int controllerNo = 0;
    for (int s = 1; s <= o.Subsidiaries; ++s) {
        sbs.Int(1, s).Text(2, s == 1 ? "Varnel Retail" : "Varnel Retail " + std::to_string(s)).Run();
        for (int st = 1; st <= o.Stores + 1; ++st) {
            char code[16];
            // Subsidiary letter, wrapping after 26, plus store number: subsidiary 1 store 3 gives
            // A03, and subsidiary 27 starts with A again.
            std::snprintf(code, sizeof code, "%c%02d", 'A' + (s - 1) % 26, st);
            const bool active = st <= o.Stores;
            store.Int(1, s).Int(2, st).Text(3, code)
                .Text(4, std::string(Towns[(s + st) % Towns.size()]) + (active ? "" : " (closed)"))
                .Int(5, active ? 1 : 0)
                .Run();
            controller.Int(1, ++controllerNo).Int(2, s).Int(3, st)
                .Int(4, s == 1 && st == 1 ? 1 : 0)
                .Run();
        }
    }

    // Items: the same item list in every subsidiary, as Retail Pro keeps it.
    TInsert inventory(db, "insert into inventory values (?, ?, ?)");
    // The parameter count must match the layout CreateTables made for the same LocalUPC flag.
    TInsert invnSbs(db, o.LocalUPC ? "insert into invn_sbs values (?, ?, ?, ?, ?, ?, ?, ?, ?)"
                                   : "insert into invn_sbs values (?, ?, ?, ?, ?, ?, ?, ?)");
    TInsert qty(db, "insert into invn_sbs_qty values (?, ?, ?, ?)");
    std::vector<long long> sids;
    sids.reserve(static_cast<std::size_t>(o.Items));
    const long long sidBase = 5000000000000000000LL;
    for (int i = 0; i < o.Items; ++i) {
        // Each sid lies in base + 7919*i plus 0..6999. Since 6999 < 7919 the ranges never overlap,
        // so sids are unique and rising. Even 50000000 items add under 4e11 to the base, far below
        // the 64-bit limit.
        const long long sid = sidBase + static_cast<long long>(i) * 7919 + rnd.Below(7000);
        sids.push_back(sid);
        // Drawn once per item and reused in every subsidiary's local UPC choice.
        const int kind = rnd.Below(100);
        // 0-2 null UPC, 3-4 blank UPC, the rest a real one.
        inventory.Int(1, sid);
        if (kind < 3)
            inventory.Null(2);
        else if (kind < 5)
            inventory.Text(2, "  ");
        else
            inventory.Text(2, UPCWithCheckDigit(40000000000ULL + static_cast<std::uint64_t>(i) * 13));
        inventory.Text(3, "ALU" + std::to_string(100000 + i)).Run();

        for (int s = 1; s <= o.Subsidiaries; ++s) {
            // c tracks the parameter position. After sid and sbs_no it is 3, where local_upc sits
            // when present, so the later columns follow either layout.
            int c = 1;
            invnSbs.Int(c, sid);
            invnSbs.Int(++c, s);
            ++c;
            // An item without a real UPC gets L700000+i four times in five, and one with a real
            // UPC gets a single space one time in ten; otherwise the column is NULL.
            if (o.LocalUPC) {
                // Items without a UPC mostly carry a local one; some carry none.
                if (kind < 5 && rnd.Below(5) != 0)
                    invnSbs.Text(c++, "L" + std::to_string(700000 + i));
                else if (kind >= 5 && rnd.Percent(10))
                    invnSbs.Text(c++, " ");
                else
                    invnSbs.Null(c++);
            }
            // 0-1 leaves both descriptions NULL, 2-3 only description2, and 4-99 neither.
            const int desc = rnd.Below(100);
            if (desc < 2)
                invnSbs.Null(c++);
            else {
                const char *colour = Colours[rnd.Below(Colours.size())];
                const char *thing = Things[rnd.Below(Things.size())];
                invnSbs.Text(c++, std::string(colour) + " " + thing);
            }
            if (desc < 4)
                invnSbs.Null(c++);
            else
                invnSbs.Text(c++, Sizes[rnd.Below(Sizes.size())]);
            invnSbs.Int(c++, rnd.Percent(97) ? 1 : 0);
            char vend[8];
            std::snprintf(vend, sizeof vend, "V%03d", rnd.Below(250));
            // vend_code, cost and price are the last three columns, bound at c, c+1 and c+2.
            invnSbs.Text(c, vend);
            invnSbs.Int(c + 1, rnd.Between(100, 9000));
            invnSbs.Int(c + 2, rnd.Between(500, 20000));
            invnSbs.Run();

            // Includes the inactive store; about 8 in 100 store rows are skipped.
            for (int st = 1; st <= o.Stores + 1; ++st) {
                if (!rnd.Percent(92))
                    continue; // no quantity row for this store
                // q 0-24 gives 0, 25-29 gives -1 to -5, and 30-99 gives 1 to 60.
                const int q = rnd.Below(100);
                qty.Int(1, sid).Int(2, s).Int(3, st)
                    .Int(4, q < 25 ? 0 : q < 30 ? -rnd.Between(1, 5) : rnd.Between(1, 60))
                    .Run();
            }
        }
    }

    // Sales orders: types 0-3, every status, active or not, no cancel date,
    // a past one or a future one; lines fully sent, partly sent or open.
    TInsert so(db, "insert into so values (?, ?, ?, ?, ?, ?, ?, ?)");
    TInsert soItem(db, "insert into so_item values (?, ?, ?, ?, ?)");
    // Incremented before use, so the first order is base + 1; order, transfer and item sids start
    // far enough apart not to collide.
    long long soSid = 7000000000000000000LL;
    // Items / 25, at least 2: the default 3000 items give 120 orders per active store.
    const int ordersPerStore = std::max(2, o.Items / 25);
    for (int s = 1; s <= o.Subsidiaries; ++s)
        for (int st = 1; st <= o.Stores; ++st)
            for (int n = 0; n < ordersPerStore; ++n) {
                ++soSid;
                so.Int(1, soSid).Int(2, rnd.Below(4)).Int(3, rnd.Below(4))
                    .Int(4, rnd.Percent(85) ? 1 : 0).Int(5, st).Int(6, s);
                // 0-5 leave the cancel date NULL, 6-7 give a past date, and 8-9 a future one.
                const int cancel = rnd.Below(10);
                if (cancel < 6)
                    so.Null(7);
                else
                    so.Text(7, cancel < 8 ? Date(rnd, 2001, 2010) : Date(rnd, 2090, 2099));
                so.Text(8, Date(rnd, 2011, 2020)).Run();
                const int lines = rnd.Between(1, 4);
                for (int l = 1; l <= lines; ++l) {
                    const int ord = rnd.Between(1, 6);
                    const int kind = rnd.Below(10);
                    soItem.Int(1, soSid).Int(2, l).Int(3, sids[rnd.Below(o.Items)]);
                    // kind 0 leaves ord_qty NULL and kind 1 leaves sent_qty NULL; 2-3 send the
                    // full order, 4-6 send nothing, and 7-9 send a random 0 to ord.
                    if (kind == 0)
                        soItem.Null(4);
                    else
                        soItem.Int(4, ord);
                    if (kind == 1)
                        soItem.Null(5);
                    else
                        soItem.Int(5, kind < 4 ? ord : kind < 7 ? 0 : rnd.Between(0, ord));
                    soItem.Run();
                }
            }

    // Transfer orders from a store to others of the subsidiary; a few rows
    // for the sending store itself.
    TInsert tord(db, "insert into tord values (?, ?, ?, ?, ?)");
    TInsert tordItem(db, "insert into tord_item values (?, ?, ?)");
    TInsert tordQty(db, "insert into tord_qty values (?, ?, ?, ?, ?)");
    long long toSid = 8000000000000000000LL;
    const int transfersPerStore = std::max(2, o.Items / 50);
    for (int s = 1; s <= o.Subsidiaries; ++s)
        for (int st = 1; st <= o.Stores; ++st)
            for (int n = 0; n < transfersPerStore; ++n) {
                ++toSid;
                tord.Int(1, toSid).Int(2, st).Int(3, s).Int(4, rnd.Percent(20) ? 1 : 0)
                    .Int(5, rnd.Percent(85) ? 1 : 0).Run();
                const int lines = rnd.Between(1, 3);
                for (int l = 1; l <= lines; ++l) {
                    tordItem.Int(1, toSid).Int(2, l).Int(3, sids[rnd.Below(o.Items)]).Run();
                    // Adding 0..Stores-2 to st and wrapping never lands on st: with 5 stores and
                    // st 5, a draw of 0 gives store 1 and a draw of 3 gives store 4. A single
                    // store sends to st + 100, which has no store row.
                    const int dest = o.Stores > 1 ? 1 + (st + rnd.Below(o.Stores - 1)) % o.Stores
                                                  : st + 100;
                    const int ord = rnd.Between(1, 8);
                    tordQty.Int(1, toSid).Int(2, l).Int(3, dest).Int(4, ord)
                        .Int(5, rnd.Percent(30) ? ord : rnd.Between(0, ord)).Run();
                    // About 15 in 100 lines add an unsent row for the sending store; dest is never
                    // st, so the primary key cannot clash.
                    if (rnd.Percent(15))
                        tordQty.Int(1, toSid).Int(2, l).Int(3, st).Int(4, ord).Int(5, 0).Run();
                }
            }
}

// Binary mode writes the CRLF line ends unchanged, and the stream is checked after close so a
// failed write or flush throws.
void WriteText(const fs::path &file, const std::string &text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out)
        throw std::runtime_error("Cannot write \"" + file.string() + "\"");
}

} // namespace

void CreateRProSchema(const std::string &AFile, bool ALocalUPC) {
    std::error_code ec;
    // The error_code overload does not throw, so a missing file is fine and the schema starts in a
    // fresh file.
    fs::remove(AFile, ec);
    TDb db(AFile);
    CreateTables(db, ALocalUPC);
    CreateIndexes(db, ALocalUPC);
}

void GenerateDemoDatabase(const std::string &AFile, const TDemoOptions &AOptions) {
    // Fill needs a positive count for Below(Items); this check runs before any file is touched.
    if (AOptions.Subsidiaries < 1 || AOptions.Stores < 1 || AOptions.Items < 1)
        throw std::runtime_error("Subsidiaries, stores and items must be at least 1");
    // Readers of AFile never see a half-built database; on an exception the temporary file is left
    // behind and AFile is untouched.
    const std::string temp = AFile + ".tmp";
    std::error_code ec;
    fs::remove(temp, ec);
    {
        TDb db(temp);
        // No journal, no syncs and a 64 MiB cache (negative sizes are in KiB) speed up the load; a
        // crash costs only the temporary file.
        db.Exec("pragma journal_mode=off; pragma synchronous=off; pragma cache_size=-65536;");
        CreateTables(db, AOptions.LocalUPC);
        db.Exec("begin");
        Fill(db, AOptions);
        db.Exec("commit");
        // Indexes are built once over the loaded rows instead of on every insert; analyze then
        // stores statistics for the query planner.
        CreateIndexes(db, AOptions.LocalUPC);
        db.Exec("analyze");
    }
    fs::rename(temp, AFile);
}

void WriteDemoRegistration(const std::string &ARoot, const std::string &ADatabase) {
    // Absolute paths keep the stored values valid from any working directory.
    const fs::path root = fs::absolute(ARoot);
    const fs::path oracleBase = root / "oracle";
    const fs::path home = oracleBase / DemoOracleHomeName;
    fs::create_directories(root / "registry");
    SetRegistryRoot((root / "registry").string());

    TRegistry reg(KEY_ALL_ACCESS);
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    // A false return from OpenKey ends the run with an exception.
    if (!reg.OpenKey(std::string("\\SOFTWARE\\ORACLE\\KEY_") + DemoOracleHomeName, true))
        throw std::runtime_error("Cannot create the Oracle home key");
    reg.WriteString("ORACLE_HOME", home.string());
    reg.WriteString("ORACLE_BASE", oracleBase.string());
    reg.WriteString("ORACLE_HOME_NAME", DemoOracleHomeName);
    if (!reg.OpenKey(std::string("\\SOFTWARE\\HolvardSoftware\\Varnel\\Providers\\") +
                         DemoProviderName,
                     true))
        throw std::runtime_error("Cannot create the provider key");
    reg.WriteString("Backend", "SQLite");
    reg.WriteString("Database", fs::absolute(ADatabase).string());
    reg.CloseKey();

    WriteText(home / "NETWORK" / "ADMIN" / "tnsnames.ora",
              "# tnsnames.ora Network Configuration File: " + (home / "NETWORK" / "ADMIN").string() +
                  "/tnsnames.ora\r\n"
                  "# Generated by the Varnel demo database generator.\r\n"
                  "\r\n"
                  "RPROTEST =\r\n"
                  "  (DESCRIPTION =\r\n"
                  "    (ADDRESS_LIST =\r\n"
                  "      (ADDRESS = (PROTOCOL = TCP)(HOST = rpro-test)(PORT = 1521))\r\n"
                  "    )\r\n"
                  "    (CONNECT_DATA = (SERVICE_NAME = RPROTEST))\r\n"
                  "  )\r\n"
                  "\r\n"
                  "# The Retail Pro 9 database\r\n"
                  "RPROODS =\r\n"
                  "  (DESCRIPTION =\r\n"
                  "    (ADDRESS_LIST =\r\n"
                  "      (ADDRESS = (PROTOCOL = TCP)(HOST = localhost)(PORT = 1521))\r\n"
                  "    )\r\n"
                  "    (CONNECT_DATA =\r\n"
                  "      (SERVICE_NAME = RPROODS)\r\n"
                  "    )\r\n"
                  "  )\r\n");
}

// The root must exist first, since the temporary database file is written inside it.
void WriteDemoRoot(const std::string &ARoot, const TDemoOptions &AOptions) {
    const fs::path root = fs::absolute(ARoot);
    fs::create_directories(root);
    const std::string db = (root / DemoDatabaseName).string();
    GenerateDemoDatabase(db, AOptions);
    WriteDemoRegistration(root.string(), db);
}
