// The Retail Pro session and every statement the system runs on the Retail
// Pro 9 database.
//
// Session: one connection per process (RProConnection), shared by
// reference count. Every GetSession is paired with one ReleaseSession;
// the first GetSession connects, the ReleaseSession that brings the count
// to zero closes and frees the connection. The connection string comes
// from the configured DBHostName (ConnectorSettings) or, without one, from
// the "RPROODS" entry of the Oracle client's tnsnames.ora. A connect that
// fails frees the new connection again, so the next GetSession connects
// anew. GetSession and ReleaseSession may be called from any thread (they
// hold SessionLock); the connection itself is used by the thread that made
// the first GetSession (see uVarnelConnection.h).
//
// Queries: each operation opens its statement in a TVarnelDataset on the
// connection given; datasets returned are owned by the caller, who frees
// them before ReleaseSession. The statement texts below are what the log
// shows and what Oracle runs; the embedded SQLite backend runs them through
// its dialect adapter. Failures are logged with LogException under the
// operation's name and raised again (EDatabaseError, EOracleConfigError),
// except where an operation says otherwise.
//
// Unit state (SchemaVersion, BuildVersion, LocalUPCExists) belongs to the
// program's main thread; StoresOpening is shared with TOpenThread.
#pragma once

#include "uHVDateTime.h"
#include "uVarnelConnection.h"
#include "uVarnelDataset.h"

#include <atomic>
#include <memory>
#include <string>

// ---------------------------------------------------------------------------
// Statements

// Version row: component_type (schema version) and version (build version).
inline constexpr const char *SQLVersion =
    "select v.component_type, v.version from version v where v.component_id in ( 0, 1 )"
    " order by v.component_id";

// Subsidiary and store of the local installation.
inline constexpr const char *SQLSbsAndStoreNo =
    "select sbs_no as sbsno, store_no as storeno from controller where is_local=1";

// Fails exactly when invn_sbs has no column local_upc.
inline constexpr const char *SQLLocalUPCProbe =
    "select local_upc from invn_sbs where rownum=1";

// Active stores with their subsidiary names, by subsidiary and store.
inline constexpr const char *SQLStores =
    "select st.sbs_no as sbs_no, st.store_no as store_no, st.store_code as store_code,"
    " st.store_name as store_name, sbs.sbs_name as sbs_name from store st join subsidiary"
    " sbs on sbs.sbs_no=st.sbs_no where st.active=1 order by st.sbs_no asc, st.store_no"
    " asc";

// Inventory of one location for builds 9.3x.
inline constexpr const char *SQLInventoryFormA =
    "select item_sid, store_code, upc, local_upc, desc1, desc2, ohqty, (ord_committed +"
    " tord_committed) as committedqty, (ohqty-(ord_committed+tord_committed)) as availqty"
    " from( select to_char(inv.item_sid) as item_sid, sto.store_code as store_code,"
    " inv.upc as upc, invsbs.local_upc as local_upc, invsbs.description1 as desc1,"
    " invsbs.description2 as desc2, invqty.qty as ohqty, nvl(( select sum(nvl(it.ord_qty,"
    " 0) - nvl(it.sent_qty, 0)) committed_qty from so_item it, so where it.so_sid ="
    " so.so_sid and so.so_type in (0, 1, 2) and nvl(cancel_date, sysdate) >="
    " trunc(sysdate) and nvl(ord_qty, 0) <> nvl(sent_qty, 0) and BitAnd(1, so.Status) = 0"
    " and nvl(so.active, 0) = 1 and it.item_sid = inv.item_sid and so.store_no ="
    " invqty.store_no and so.sbs_no = :sbs_no1  ),0) ord_committed, nvl(( select"
    " sum(nvl(ord_qty, 0) - nvl(sent_qty, 0)) committed_qty from tord_qty tq, tord_item"
    " it, tord t where it.to_sid = t.to_sid and tq.to_sid = it.to_sid and tq.item_pos ="
    " it.item_pos and tq.store_no <> t.store_no and nvl(ord_qty, 0) <> nvl(sent_qty, 0)"
    " and nvl(t.held, 0) = 0 and nvl(t.active, 0) = 1 and it.item_sid = inv.item_sid and"
    " t.store_no = invqty.store_no and t.sbs_no = :sbs_no2  ),0) tord_committed from"
    " inventory inv join invn_sbs invsbs on invsbs.item_sid=inv.item_sid join"
    " invn_sbs_qty invqty on invqty.item_sid=inv.item_sid and invqty.sbs_no=invsbs.sbs_no"
    " join store sto on sto.sbs_no=invqty.sbs_no and sto.store_no=invqty.store_no where"
    " invsbs.sbs_no = :sbs_no3 and invqty.store_no = :store_no and invsbs.active=1 order"
    " by invsbs.vend_code asc, invsbs.local_upc asc )";

// Inventory of one location for other builds with local UPCs.
inline constexpr const char *SQLInventoryFormB =
    "select item_sid, store_code, upc, local_upc, desc1, desc2, ohqty, committedqty,"
    " (ohqty-committedqty) as availqty from ( select to_char(inv.item_sid) as item_sid,"
    " sto.store_code as store_code, inv.upc as upc, invsbs.local_upc as local_upc,"
    " invsbs.description1 as desc1, invsbs.description2 as desc2, invqty.qty as ohqty, ("
    " select Nvl(sum(committed_qty), 0) as total_commited_qty from ( select"
    " sum(nvl(it.ord_qty, 0) - nvl(it.sent_qty, 0)) committed_qty from so_item it, so"
    " where it.so_sid = so.so_sid and so.so_type in (0, 1, 2) and nvl(cancel_date,"
    " sysdate) >= trunc(sysdate) and nvl(ord_qty, 0) <> nvl(sent_qty, 0) and BitAnd(1,"
    " so.Status) = 0 and nvl(so.active, 0) = 1 and it.item_sid = inv.item_sid and"
    " so.store_no = invqty.store_no and so.sbs_no = :sbs_no1 union all select"
    " sum(nvl(ord_qty, 0) - nvl(sent_qty, 0)) committed_qty from tord_qty tq, tord_item"
    " it, tord t where it.to_sid = t.to_sid and tq.to_sid = it.to_sid and tq.item_pos ="
    " it.item_pos and tq.store_no <> t.store_no and nvl(ord_qty, 0) <> nvl(sent_qty, 0)"
    " and nvl(t.held, 0) = 0 and nvl(t.active, 0) = 1 and it.item_sid = inv.item_sid and"
    " t.store_no = invqty.store_no and t.sbs_no = :sbs_no2 ) ) committedqty from"
    " inventory inv join invn_sbs invsbs on invsbs.item_sid=inv.item_sid join"
    " invn_sbs_qty invqty on invqty.item_sid=inv.item_sid and invqty.sbs_no=invsbs.sbs_no"
    " join store sto on sto.sbs_no=invqty.sbs_no and sto.store_no=invqty.store_no where"
    " invsbs.sbs_no = :sbs_no3 and invqty.store_no = :store_no and invsbs.active=1 order"
    " by invsbs.vend_code asc, invsbs.local_upc asc )";

// Inventory of one location for a schema without local UPCs: form B with
// the UPC in place of the local UPC, in the column list and in the order.
// (Ordering by invsbs.local_upc, as form B does, cannot run on a schema
// that lacks the column, which is the only schema this form is for.)
inline constexpr const char *SQLInventoryFormC =
    "select item_sid, store_code, upc, local_upc, desc1, desc2, ohqty, committedqty,"
    " (ohqty-committedqty) as availqty from ( select to_char(inv.item_sid) as item_sid,"
    " sto.store_code as store_code, inv.upc as upc, inv.upc as local_upc,"
    " invsbs.description1 as desc1, invsbs.description2 as desc2, invqty.qty as ohqty, ("
    " select Nvl(sum(committed_qty), 0) as total_commited_qty from ( select"
    " sum(nvl(it.ord_qty, 0) - nvl(it.sent_qty, 0)) committed_qty from so_item it, so"
    " where it.so_sid = so.so_sid and so.so_type in (0, 1, 2) and nvl(cancel_date,"
    " sysdate) >= trunc(sysdate) and nvl(ord_qty, 0) <> nvl(sent_qty, 0) and BitAnd(1,"
    " so.Status) = 0 and nvl(so.active, 0) = 1 and it.item_sid = inv.item_sid and"
    " so.store_no = invqty.store_no and so.sbs_no = :sbs_no1 union all select"
    " sum(nvl(ord_qty, 0) - nvl(sent_qty, 0)) committed_qty from tord_qty tq, tord_item"
    " it, tord t where it.to_sid = t.to_sid and tq.to_sid = it.to_sid and tq.item_pos ="
    " it.item_pos and tq.store_no <> t.store_no and nvl(ord_qty, 0) <> nvl(sent_qty, 0)"
    " and nvl(t.held, 0) = 0 and nvl(t.active, 0) = 1 and it.item_sid = inv.item_sid and"
    " t.store_no = invqty.store_no and t.sbs_no = :sbs_no2 ) ) committedqty from"
    " inventory inv join invn_sbs invsbs on invsbs.item_sid=inv.item_sid join"
    " invn_sbs_qty invqty on invqty.item_sid=inv.item_sid and invqty.sbs_no=invsbs.sbs_no"
    " join store sto on sto.sbs_no=invqty.sbs_no and sto.store_no=invqty.store_no where"
    " invsbs.sbs_no = :sbs_no3 and invqty.store_no = :store_no and invsbs.active=1 order"
    " by invsbs.vend_code asc, inv.upc asc )";

// ---------------------------------------------------------------------------
// Session

// The tnsnames.ora alias and, with a configured host, the service name.
inline constexpr const char *RProServiceName = "RPROODS";
inline constexpr int RProPort = 1521;
// The database account of every connection.
inline constexpr const char *RProUserName = "reason";
inline constexpr const char *RProPassword = "reason";

// The shared connection while a session is held, else nullptr. Owned by
// the session: valid until the ReleaseSession that matches the caller's
// GetSession.
TVarnelConnection *RProConnection();
// GetSession calls not yet matched by ReleaseSession.
int SessionRefCount();

// Takes (or shares) the session. Raises what the Oracle lookup or the
// connect raised; the count is then unchanged and no connection is kept.
void GetSession();
// Gives the session back; at zero the connection is closed and freed.
void ReleaseSession();

// ---------------------------------------------------------------------------
// Queries

// Unit state. SchemaVersion and BuildVersion are read once per process by
// the first OpenQueryOnInventory or OpenQueryOnStores.
std::string SchemaVersion();
std::string BuildVersion();
bool LocalUPCExists();
bool StoresOpening();
// Back to the start values (tests).
void ResetRProQueryState();

// Opens the inventory of one location: SQLInventoryFormA when BuildVersion
// starts with "9.3", else form B when LocalUPCExists, else form C; the
// parameters sbs_no1..3 get ASbsNo, store_no gets AStoreNo. ASince is only
// logged. The dataset counts its rows alongside where the backend allows
// (TVarnelDataset::SetCountAlongside). Service thread.
std::unique_ptr<TVarnelDataset> OpenQueryOnInventory(TVarnelConnection &AConnection, int ASbsNo,
                                                     int AStoreNo, TDateTime ASince);

// Schema and build version of the first version row; empty texts when
// there is none or a value is null.
void GetRProVersion(TVarnelConnection &AConnection, std::string &ASchemaVersion,
                    std::string &ABuildVersion);

// Subsidiary and store of the local installation; raises EConvertError
// when there is no local row or a value is null.
void GetSbsAndStoreNo(TVarnelConnection &AConnection, int &ASbsNo, int &AStoreNo);

// Whether invn_sbs has local UPCs (the probe statement opens); also sets
// LocalUPCExists. False only when the database answers that the column
// does not exist (IsNoSuchColumn); any other failure is logged and raised
// (LocalUPCExists stays false), since it says nothing about the schema.
bool DoesLocalUPCExist(TVarnelConnection &AConnection);

// The store list for the configurator, opened by a TOpenThread while the
// calling thread waits and keeps processing its Qt events (every 10 ms).
// The dataset comes back open, or closed when the open failed (the thread
// logged why); asking a closed dataset for its record count raises.
// Call from the thread that owns AConnection (the configurator's main
// thread).
std::unique_ptr<TVarnelDataset> OpenQueryOnStores(TVarnelConnection &AConnection);

// Opens a dataset on a thread of its own, on a connection of that thread
// (TVarnelDataset::OpenOnOwnConnection). The constructor sets
// StoresOpening, starts the thread and lets it go (the thread frees what it
// holds when it ends); the thread clears StoresOpening when the open has
// ended, whatever happened. A failed open is logged under
// "TOpenThread.Execute" and goes no further. The dataset, not owned, must
// live until StoresOpening is false.
class TOpenThread {
public:
    explicit TOpenThread(TVarnelDataset *AQry);

private:
    static void Execute(TVarnelDataset *AQry);
};
