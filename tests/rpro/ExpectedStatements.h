// The statement texts as the database receives them, kept apart from rpro/ so that
// any change to a statement shows up as a failing comparison.
#pragma once

// Version rows for component ids 0 and 1, in id order. The adjacent literals join into one string,
// so "order b" followed by "y" reads "order by".
inline const char *ExpectedVersion =
    "select v.component_type, v.version from version v where v.component_id in ( 0, 1 ) order b"
    "y v.component_id";

// The subsidiary and store numbers come from the controller row marked local, under lowercase
// aliases without underscores.
inline const char *ExpectedSbsAndStoreNo =
    "select sbs_no as sbsno, store_no as storeno from controller where is_local=1";

// The condition rownum=1 limits the result to at most one row, so only that the column can be read
// is at stake.
inline const char *ExpectedLocalUPCProbe =
    "select local_upc from invn_sbs where rownum=1";

// Active stores with their subsidiary's name, ordered by subsidiary number and then store number.
inline const char *ExpectedStores =
    "select st.sbs_no as sbs_no, st.store_no as store_no, st.store_code as store_code, st.store"
    "_name as store_name, sbs.sbs_name as sbs_name from store st join subsidiary sbs on sbs.sbs"
    "_no=st.sbs_no where st.active=1 order by st.sbs_no asc, st.store_no asc";

// On-hand quantity with two separate committed sums, each nvl'd to 0: open sales-order lines for
// the store, and transfer-order lines not held that go to other stores. Available is on-hand minus
// both, so 10 on hand, 3 on sales and 2 on transfers gives 5. Placeholders :sbs_no1, :sbs_no2 and
// :sbs_no3 are bound apart, as is :store_no.
inline const char *ExpectedFormA =
    "select item_sid, store_code, upc, local_upc, desc1, desc2, ohqty, (ord_committed + tord_co"
    "mmitted) as committedqty, (ohqty-(ord_committed+tord_committed)) as availqty from( select "
    "to_char(inv.item_sid) as item_sid, sto.store_code as store_code, inv.upc as upc, invsbs.lo"
    "cal_upc as local_upc, invsbs.description1 as desc1, invsbs.description2 as desc2, invqty.q"
    "ty as ohqty, nvl(( select sum(nvl(it.ord_qty, 0) - nvl(it.sent_qty, 0)) committed_qty from"
    " so_item it, so where it.so_sid = so.so_sid and so.so_type in (0, 1, 2) and nvl(cancel_dat"
    "e, sysdate) >= trunc(sysdate) and nvl(ord_qty, 0) <> nvl(sent_qty, 0) and BitAnd(1, so.Sta"
    "tus) = 0 and nvl(so.active, 0) = 1 and it.item_sid = inv.item_sid and so.store_no = invqty"
    ".store_no and so.sbs_no = :sbs_no1  ),0) ord_committed, nvl(( select sum(nvl(ord_qty, 0) -"
    " nvl(sent_qty, 0)) committed_qty from tord_qty tq, tord_item it, tord t where it.to_sid = "
    "t.to_sid and tq.to_sid = it.to_sid and tq.item_pos = it.item_pos and tq.store_no <> t.stor"
    "e_no and nvl(ord_qty, 0) <> nvl(sent_qty, 0) and nvl(t.held, 0) = 0 and nvl(t.active, 0) ="
    " 1 and it.item_sid = inv.item_sid and t.store_no = invqty.store_no and t.sbs_no = :sbs_no2"
    "  ),0) tord_committed from inventory inv join invn_sbs invsbs on invsbs.item_sid=inv.item_"
    "sid join invn_sbs_qty invqty on invqty.item_sid=inv.item_sid and invqty.sbs_no=invsbs.sbs_"
    "no join store sto on sto.sbs_no=invqty.sbs_no and sto.store_no=invqty.store_no where invsb"
    "s.sbs_no = :sbs_no3 and invqty.store_no = :store_no and invsbs.active=1 order by invsbs.ve"
    "nd_code asc, invsbs.local_upc asc )";

// The same figures, but the two committed sums are joined with union all and summed once under
// Nvl, giving a single committedqty. sum skips a branch that is null, so 3 on sales and no
// transfer rows gives 3, and 10 on hand then leaves 7 available.
inline const char *ExpectedFormB =
    "select item_sid, store_code, upc, local_upc, desc1, desc2, ohqty, committedqty, (ohqty-com"
    "mittedqty) as availqty from ( select to_char(inv.item_sid) as item_sid, sto.store_code as "
    "store_code, inv.upc as upc, invsbs.local_upc as local_upc, invsbs.description1 as desc1, i"
    "nvsbs.description2 as desc2, invqty.qty as ohqty, ( select Nvl(sum(committed_qty), 0) as t"
    "otal_commited_qty from ( select sum(nvl(it.ord_qty, 0) - nvl(it.sent_qty, 0)) committed_qt"
    "y from so_item it, so where it.so_sid = so.so_sid and so.so_type in (0, 1, 2) and nvl(canc"
    "el_date, sysdate) >= trunc(sysdate) and nvl(ord_qty, 0) <> nvl(sent_qty, 0) and BitAnd(1, "
    "so.Status) = 0 and nvl(so.active, 0) = 1 and it.item_sid = inv.item_sid and so.store_no = "
    "invqty.store_no and so.sbs_no = :sbs_no1 union all select sum(nvl(ord_qty, 0) - nvl(sent_q"
    "ty, 0)) committed_qty from tord_qty tq, tord_item it, tord t where it.to_sid = t.to_sid an"
    "d tq.to_sid = it.to_sid and tq.item_pos = it.item_pos and tq.store_no <> t.store_no and nv"
    "l(ord_qty, 0) <> nvl(sent_qty, 0) and nvl(t.held, 0) = 0 and nvl(t.active, 0) = 1 and it.i"
    "tem_sid = inv.item_sid and t.store_no = invqty.store_no and t.sbs_no = :sbs_no2 ) ) commit"
    "tedqty from inventory inv join invn_sbs invsbs on invsbs.item_sid=inv.item_sid join invn_s"
    "bs_qty invqty on invqty.item_sid=inv.item_sid and invqty.sbs_no=invsbs.sbs_no join store s"
    "to on sto.sbs_no=invqty.sbs_no and sto.store_no=invqty.store_no where invsbs.sbs_no = :sbs"
    "_no3 and invqty.store_no = :store_no and invsbs.active=1 order by invsbs.vend_code asc, in"
    "vsbs.local_upc asc )";

// The text of the second form except that local_upc is taken from inv.upc instead of
// invsbs.local_upc, while the rows are still ordered by invsbs.local_upc.
inline const char *ExpectedFormCAsWritten =
    "select item_sid, store_code, upc, local_upc, desc1, desc2, ohqty, committedqty, (ohqty-com"
    "mittedqty) as availqty from ( select to_char(inv.item_sid) as item_sid, sto.store_code as "
    "store_code, inv.upc as upc, inv.upc as local_upc, invsbs.description1 as desc1, invsbs.des"
    "cription2 as desc2, invqty.qty as ohqty, ( select Nvl(sum(committed_qty), 0) as total_comm"
    "ited_qty from ( select sum(nvl(it.ord_qty, 0) - nvl(it.sent_qty, 0)) committed_qty from so"
    "_item it, so where it.so_sid = so.so_sid and so.so_type in (0, 1, 2) and nvl(cancel_date, "
    "sysdate) >= trunc(sysdate) and nvl(ord_qty, 0) <> nvl(sent_qty, 0) and BitAnd(1, so.Status"
    ") = 0 and nvl(so.active, 0) = 1 and it.item_sid = inv.item_sid and so.store_no = invqty.st"
    "ore_no and so.sbs_no = :sbs_no1 union all select sum(nvl(ord_qty, 0) - nvl(sent_qty, 0)) c"
    "ommitted_qty from tord_qty tq, tord_item it, tord t where it.to_sid = t.to_sid and tq.to_s"
    "id = it.to_sid and tq.item_pos = it.item_pos and tq.store_no <> t.store_no and nvl(ord_qty"
    ", 0) <> nvl(sent_qty, 0) and nvl(t.held, 0) = 0 and nvl(t.active, 0) = 1 and it.item_sid ="
    " inv.item_sid and t.store_no = invqty.store_no and t.sbs_no = :sbs_no2 ) ) committedqty fr"
    "om inventory inv join invn_sbs invsbs on invsbs.item_sid=inv.item_sid join invn_sbs_qty in"
    "vqty on invqty.item_sid=inv.item_sid and invqty.sbs_no=invsbs.sbs_no join store sto on sto"
    ".sbs_no=invqty.sbs_no and sto.store_no=invqty.store_no where invsbs.sbs_no = :sbs_no3 and "
    "invqty.store_no = :store_no and invsbs.active=1 order by invsbs.vend_code asc, invsbs.loca"
    "l_upc asc )";

