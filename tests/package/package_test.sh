#!/usr/bin/env bash
# The Debian package, installed for real on this machine (as root; exit code
# 77 = skipped). Every step is checked; whatever happens, the machine is
# left as it was: package purged, accounts and folders removed.
#
#   package_test.sh BUILD_DIR SOURCE_DIR PACKAGE_PROBE DEMO_DB DEMO_CONFIG
set -euo pipefail

build=$1 source=$2 probe_src=$3 demo_db_src=$4 demo_config_src=$5
pkg=varnel-connector
programs=/opt/varnel-connector
data=/var/opt/varnel-connector
registry=/var/lib/varnel/registry
admin=varneltestadm   # a second account, in the group
outsider=varneltestout # an account outside the group

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo; echo "=== $*"; }

[ "$(id -u)" -eq 0 ] || skip "needs root: the test installs and purges the package with dpkg"
# One package test at a time on this machine (several checkouts may run
# their suites at once): a lock on /opt, which leaves no file behind.
exec 9</opt
flock -w 900 9 || skip "another package test has held the machine for 15 minutes"
for tool in lintian dpkg-deb cpack systemd-analyze runuser setpriv useradd; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (tools/install-deps.sh)"
done
/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null || skip "python3-pyftpdlib is not installed"
# Never touch an installation or account that was here before.
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'installed'; then
    skip "$pkg is installed on this machine"
fi
for name in varnel "$admin" "$outsider"; do
    getent passwd "$name" >/dev/null && skip "the account $name exists on this machine"
    getent group "$name" >/dev/null && skip "the group $name exists on this machine"
done
for path in "$programs" "$data" /var/lib/varnel /etc/default/varnel-connector; do
    [ -e "$path" ] && skip "$path exists on this machine"
done

# What the machine looks like before; compared after the purge.
# (Only what concerns us: other tests of this machine may add accounts meanwhile.)
snapshot() {
    getent passwd | cut -d: -f1 | grep -i varnel | sort || true
    getent group | cut -d: -f1 | grep -i varnel | sort || true
    find /tmp -maxdepth 1 -name 'runtime-varnel*' | sort
    find /opt /var/opt /var/lib /etc/systemd /etc/default /usr/share/polkit-1 \
        /usr/share/applications -maxdepth 3 2>/dev/null | grep -i varnel | sort || true
    find /var/lib/systemd -maxdepth 2 -name '*varnel*' 2>/dev/null | sort || true
}
before=$(snapshot)
var_opt_existed=no
[ -d /var/opt ] && var_opt_existed=yes
# Qt's runtime folders of our accounts, when a program of theirs asks for one.
runtime_dirs=()
for name in varnel "$admin" "$outsider"; do
    [ -e "/tmp/runtime-$name" ] || runtime_dirs+=("/tmp/runtime-$name")
done

work=$(mktemp -d /tmp/varnel-package-XXXXXX)
chmod 0755 "$work"
ftp_pid= service_pid=
cleanup() {
    set +e
    [ -n "$service_pid" ] && kill -TERM "$service_pid" 2>/dev/null && sleep 1 &&
        kill -KILL "$service_pid" 2>/dev/null
    [ -n "$ftp_pid" ] && kill "$ftp_pid" 2>/dev/null
    if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install\|config-files'; then
        dpkg --purge "$pkg" >/dev/null 2>&1
    fi
    for name in "$admin" "$outsider" varnel; do
        getent passwd "$name" >/dev/null && userdel "$name" 2>/dev/null
        getent group "$name" >/dev/null && groupdel "$name" 2>/dev/null
    done
    rm -rf "$programs" "$data" /var/lib/varnel /etc/default/varnel-connector
    [ "$var_opt_existed" = no ] && rmdir /var/opt 2>/dev/null
    rm -rf "${runtime_dirs[@]}"
    rm -rf "$work"
}
trap cleanup EXIT

# Helper programs where every account may run them.
install -m 0755 "$probe_src" "$work/package_probe"
install -m 0755 "$demo_db_src" "$work/varnel_demo_db"
install -m 0755 "$demo_config_src" "$work/varnel_demo_config"
probe=$work/package_probe

mode_of() { stat -c '%a %U %G' "$1"; }
expect_mode() { # path "mode owner group"
    local got
    got=$(mode_of "$1")
    [ "$got" = "$2" ] || fail "$1 is \"$got\", expected \"$2\""
    echo "ok: $1 $got"
}
as() { local who=$1; shift; runuser -u "$who" -- "$@"; }

step "build the package and check it with lintian"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
version=$(sed -n 's/^project(VarnelConnector VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
deb=$work/pkg/${pkg}_${version}_amd64.deb
[ -f "$deb" ] || fail "no $deb"
dpkg-deb -f "$deb" Depends | grep -q 'libqt6core6' || fail "the library dependencies are missing"
lintian --fail-on error "$deb" || fail "lintian found errors"

step "install"
dpkg -i "$deb"
getent passwd varnel | grep -q ':/usr/sbin/nologin$' || fail "varnel is not a system account without login"
[ "$(id -u varnel)" -lt 1000 ] || fail "varnel is not a system account"
expect_mode "$programs" "755 root root"
expect_mode "$programs/VarnelRPro9Service" "755 root root"
expect_mode "$programs/VarnelRPro9Configurator" "755 root root"
for dir in "$data" "$data/Batch" "$data/logs" "$registry"; do
    expect_mode "$dir" "2770 varnel varnel"
done
for name in Varnelconnector.cfg Batch logs runhistory.jsonl known_hosts; do
    [ "$(readlink "$programs/$name")" = "$data/$name" ] || fail "$programs/$name is no link into $data"
done
as varnel test -w "$programs" && fail "the service account may write the program folder"
grep -q '"ServiceDirectory"' "$registry/HKEY_LOCAL_MACHINE.reg" || fail "no service folder registered"
grep -q "\"$programs/\"" "$registry/HKEY_LOCAL_MACHINE.reg" || fail "the registered folder is not $programs/"
grep -q '"varnel-connector.service"' "$registry/HKEY_LOCAL_MACHINE.reg" ||
    fail "the packaged unit is not recorded"

step "systemd-analyze verify"
verify=$(systemd-analyze verify /lib/systemd/system/varnel-connector.service 2>&1) ||
    fail "systemd-analyze verify: $verify"
echo "$verify" | grep -q 'varnel-connector' && fail "systemd-analyze verify: $verify"
echo "ok: the unit verifies"

step "a demo database and the local FTP server"
"$work/varnel_demo_db" --root "$work/demo" --items 300 >/dev/null
chmod -R a+rX "$work/demo"
mkdir -p "$work/ftp-home"
coproc FTP { exec /usr/bin/python3 "$source/tools/test_ftp_server.py" --user demo \
    --password demo-pass --home "$work/ftp-home" --keep-line-ends; }
ftp_pid=$FTP_PID
read -r -t 60 port <&"${FTP[0]}" || fail "the FTP server did not start"
# The settings, written by the service account into the data folder.
as varnel "$work/varnel_demo_config" --dir "$programs/" --merchant StoreServer1 \
    --ftp "127.0.0.1:$port" --user demo --password demo-pass --locations "1.1=Y|1.2=Y" >/dev/null
expect_mode "$data/Varnelconnector.cfg" "660 varnel varnel"

step "-once as the service account"
as varnel "$programs/VarnelRPro9Service" -once -registryroot="$work/demo/registry" ||
    fail "-once as the service account"
[ -s "$work/ftp-home/StoreServer1.csv" ] || fail "no batch delivered"
expect_mode "$data/Varnelconnector.cfg" "660 varnel varnel"
ls "$data/Batch/Archive/Varnel/"*.csv >/dev/null || fail "no archived batch"
[ "$(stat -c %a "$data/logs")" = 2770 ] || fail "logs/ lost its mode"

if grep -q 'FindCmdLineSwitch("check")' "$source"/service/*.cpp 2>/dev/null; then
    step "-check as the service account"
    as varnel "$programs/VarnelRPro9Service" -check -registryroot="$work/demo/registry" ||
        fail "-check as the service account"
fi

step "the configurator of a second account in the group saves the settings"
useradd --no-create-home --no-user-group --gid users --groups varnel --shell /usr/sbin/nologin "$admin"
install -d -o "$admin" -m 0700 "$work/runtime-$admin"
as "$admin" env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/runtime-$admin" "$probe" save "$programs/" "$work/demo/registry" 37 ||
    fail "the configurator of $admin could not save"
got=$(stat -c '%a %G' "$data/Varnelconnector.cfg")
[ "$got" = "660 varnel" ] || fail "after the administrator's save the settings are \"$got\""
[ "$(as varnel "$probe" interval "$programs/")" = 37 ] || fail "the service account does not read the saved settings"
rm -f "$work/ftp-home/"*.csv
as varnel "$programs/VarnelRPro9Service" -once -registryroot="$work/demo/registry" ||
    fail "-once after the administrator's save"
[ -s "$work/ftp-home/StoreServer1.csv" ] || fail "no batch delivered after the administrator's save"
got=$(stat -c '%a %G' "$data/Varnelconnector.cfg")
[ "$got" = "660 varnel" ] || fail "after the service's save the settings are \"$got\""

step "the running service: the group controls it, others neither read nor control"
useradd --no-create-home --no-user-group --gid users --shell /usr/sbin/nologin "$outsider"
setpriv --reuid=varnel --regid=varnel --init-groups "$programs/VarnelRPro9Service" -settle=0 &
service_pid=$!
for _ in $(seq 1 600); do
    "$probe" control query >/dev/null 2>&1 && break
    sleep 0.1
done
"$probe" control query | grep -q '^0 .* state 4$' || fail "the service does not run"
expect_mode "$registry/run" "2770 varnel varnel"
expect_mode "$registry/run/varnelrpro9connector.sock" "660 varnel varnel"
as "$outsider" cat "$programs/Varnelconnector.cfg" >/dev/null 2>&1 && fail "$outsider reads the settings"
as "$outsider" ls "$data/Batch" >/dev/null 2>&1 && fail "$outsider lists the batches"
for file in "$data"/Batch/Archive/Varnel/*.csv "$data"/logs/*.log; do
    as "$outsider" cat "$file" >/dev/null 2>&1 && fail "$outsider reads $file"
done
rc=0
as "$outsider" "$probe" control stop || rc=$?
[ "$rc" -eq 5 ] || fail "$outsider's stop request gave $rc, not access denied (5)"
"$probe" control query | grep -q '^0 .* state 4$' || fail "the service stopped for $outsider"
as "$admin" "$probe" control stop || fail "$admin could not stop the service"
wait "$service_pid" || fail "the service ended with an error"
service_pid=

step "remove keeps the settings, batches and logs; a new installation uses them"
settings=$(md5sum <"$data/Varnelconnector.cfg")
dpkg -r "$pkg"
[ -e "$programs/VarnelRPro9Service" ] && fail "the programs are still there after remove"
[ "$(md5sum <"$data/Varnelconnector.cfg")" = "$settings" ] || fail "remove changed the settings"
ls "$data/Batch/Archive/Varnel/"*.csv >/dev/null || fail "remove deleted the batches"
ls "$data/logs/"*.log >/dev/null || fail "remove deleted the logs"
getent passwd varnel >/dev/null || fail "remove deleted the account"
dpkg -i "$deb"
[ "$(md5sum <"$data/Varnelconnector.cfg")" = "$settings" ] || fail "the new installation changed the settings"
expect_mode "$data/Varnelconnector.cfg" "660 varnel varnel"
[ "$(as varnel "$probe" interval "$programs/")" = 37 ] || fail "the settings were not kept"

step "purge leaves the machine as it was"
dpkg --purge "$pkg"
rm -rf "${runtime_dirs[@]}"
for name in "$admin" "$outsider"; do userdel "$name"; done
for path in "$programs" "$data" /var/lib/varnel /etc/default/varnel-connector \
    /lib/systemd/system/varnel-connector.service; do
    [ -e "$path" ] && fail "$path is still there after purge"
done
getent passwd varnel >/dev/null && fail "the account varnel is still there after purge"
getent group varnel >/dev/null && fail "the group varnel is still there after purge"
after=$(snapshot)
[ "$before" = "$after" ] || { diff <(echo "$before") <(echo "$after"); fail "the machine differs after purge"; }
echo
echo "PASSED"
