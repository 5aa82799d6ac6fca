#!/usr/bin/env bash
# The Debian packages on a clean Debian 12 server with systemd as PID 1: a
# minimal root file system (tests/package/test_root.sh, cached) booted with
# systemd-nspawn on a throw-away overlay. Inside, the service package is
# installed with apt as an administrator does, following the README's
# section "Install on a store server" command by command (what it brings is
# measured: at most 100 MB, nothing of X11, GTK or OpenGL), then the desktop
# package, and run, controlled, upgraded, removed and purged through
# systemd; after the purge apt still installs packages. Needs root (exit code 77 =
# skipped); the machine is stopped and the overlay removed whatever happens.
#
#   container_test.sh BUILD_DIR SOURCE_DIR PACKAGE_PROBE DEMO_DB DEMO_CONFIG UID_PROBE
set -euo pipefail

build=$1 source=$2 probe_src=$3 demo_db_src=$4 demo_config_src=$5 uid_probe_src=$6
pkg=varnel-connector
unit=varnel-connector.service
programs=/opt/varnel-connector
service=$programs/VarnelRPro9Service
data=/var/opt/varnel-connector
registry=/var/lib/varnel/registry
vt=/srv/varnel-test # the test's own files inside

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
step() { echo; echo "=== $* ($(date +%T))"; }
ok() { echo "ok: $*"; }

[ "$(id -u)" -eq 0 ] || skip "needs root: the test builds a root file system and boots it with systemd-nspawn"
for tool in debootstrap systemd-nspawn nsenter cpack lintian dpkg-deb systemd-analyze flock; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (tools/install-deps.sh)"
done
grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null ||
    fail "the kernel has no overlay file system"

started=$(date +%s)
work=$(mktemp -d /var/tmp/varnel-container-XXXXXX)
machine=varnel-test-${work##*-}
merged=$work/root
nspawn_pid= leader= background=()
cleanup() {
    local rc=$?
    set +e
    if [ "$rc" -ne 0 ] && [ -n "$leader" ] && kill -0 "$leader" 2>/dev/null; then
        echo "--- the service's journal and log in the machine:"
        in_machine journalctl -u "$unit" -n 30 --no-pager
        in_machine sh -c "tail -n 30 $data/logs/*.log"
    fi
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
        # systemd-nspawn powers the machine off on SIGTERM; the rest is killed.
        kill -TERM "$nspawn_pid"
        for _ in $(seq 1 150); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
        kill -KILL "$nspawn_pid" 2>/dev/null
        wait "$nspawn_pid" 2>/dev/null
    fi
    # The machine's init outlives systemd-nspawn when that was killed early;
    # the commands the test left running in it end with it.
    [ -n "$leader" ] && kill -KILL "$leader" 2>/dev/null
    for pid in "${background[@]}"; do
        kill -KILL $(ps -o pid= --ppid "$pid") "$pid" 2>/dev/null
    done
    mountpoint -q "$merged" && umount "$merged"
    mountpoint -q "$merged" && umount -l "$merged"
    rm -rf "$work"
    [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ] && echo "the container test failed after $(($(date +%s) - started)) s" >&2
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

step "build the package and check it with lintian and systemd-analyze"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
version=$(sed -n 's/^project(VarnelConnector VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
deb_name=${pkg}_${version}_amd64.deb
deb=$work/pkg/$deb_name
desktop_name=${pkg}-desktop_${version}_amd64.deb
desktop_deb=$work/pkg/$desktop_name
[ -f "$deb" ] || fail "no $deb"
[ -f "$desktop_deb" ] || fail "no $desktop_deb"
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
for dep in libqt6core6 libqt6sql6-odbc; do
    echo "$depends" | grep -qw "$dep" || fail "Depends lacks $dep: $depends"
done
# The service package needs nothing of a desktop.
for dep in libqt6gui6 libqt6widgets6; do
    echo "$depends" | grep -qw "$dep" && fail "the service package depends on $dep: $depends"
done
echo "$recommends" | grep -qw libqt6sql6-sqlite || fail "Recommends lacks libqt6sql6-sqlite: $recommends"
desktop_depends=$(dpkg-deb -f "$desktop_deb" Depends)
echo "$desktop_depends" | grep -qF "$pkg (= $version)" ||
    fail "the desktop package does not depend on $pkg (= $version): $desktop_depends"
echo "$desktop_depends" | grep -qw libqt6widgets6 || fail "the desktop package lacks Qt Widgets: $desktop_depends"
dpkg-deb -c "$deb" | grep -E 'VarnelRPro9Configurator|ConsoleWindow' && fail "desktop parts in the service package"
lintian --fail-on error,warning "$deb" "$desktop_deb" || fail "lintian found errors or warnings"
dpkg-deb -x "$deb" "$work/unpacked"
packaged_unit=$work/unpacked/lib/systemd/system/$unit
# The rating of the unit's sandbox: at most 2.5 of 10.
systemd-analyze security --offline=true --threshold=25 "$packaged_unit" | tail -1 ||
    fail "systemd-analyze rates the unit above 2.5"

step "the root file system"
root=$(bash "$source/tests/package/test_root.sh")
ok "$root"

step "boot it on an overlay"
mkdir "$work/upper" "$work/overlay-work" "$merged"
mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/overlay-work" "$merged"
# The machine shares the host's network (apt's archive, the loopback FTP
# servers); no machine manager on the host is needed. The packages apt
# fetches in it are kept beside the cached root for the next run.
apt_archives=$(dirname "$root")/apt-archives
mkdir -p "$apt_archives"
systemd-nspawn --quiet --directory="$merged" --machine="$machine" --boot --register=no \
    --keep-unit --console=passive --bind="$apt_archives:/var/cache/apt/archives" \
    >"$work/nspawn.log" 2>&1 &
nspawn_pid=$!
for _ in $(seq 1 300); do
    # The machine's init: systemd-nspawn's child once it runs systemd.
    leader=$(ps --ppid "$nspawn_pid" -o pid=,comm= | awk '$2 == "systemd" { print $1; exit }') || true
    [ -n "$leader" ] && break
    kill -0 "$nspawn_pid" 2>/dev/null || { cat "$work/nspawn.log"; fail "systemd-nspawn ended"; }
    sleep 0.1
done
[ -n "$leader" ] || fail "the machine's init did not start"

# Runs a command in the machine as root, with a clean environment.
in_machine() {
    nsenter --target "$leader" --all --wd env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        LANG=C.UTF-8 HOME=/root TERM=dumb "$@"
}
# The same as another account of the machine.
as() { local who=$1; shift; in_machine runuser -u "$who" -- "$@"; }
# The manager's bus comes up a moment after its process.
booted=
for _ in $(seq 1 600); do
    booted=$(timeout 120 nsenter --target "$leader" --all systemctl is-system-running --wait 2>/dev/null) || true
    case "$booted" in running | degraded | maintenance | stopping) break ;; esac
    sleep 0.1
done
case "$booted" in
running | degraded) ok "the machine is $booted" ;;
*) in_machine systemctl --failed --no-pager || true; fail "the machine did not boot: \"$booted\"" ;;
esac
[ "$(in_machine readlink /proc/1/exe)" = /usr/lib/systemd/systemd ] || fail "PID 1 is not systemd"
for absent in libqt6core6 curl unixodbc libqt6sql6-odbc; do
    in_machine dpkg-query -W -f='${Status}' "$absent" 2>/dev/null | grep -q 'install ok' &&
        fail "the clean root already has $absent"
done

# Scaffolding: apt keeps what it fetched (in the bound cache), dpkg skips
# its syncs in this throw-away machine.
in_machine sh -c 'echo "Binary::apt::APT::Keep-Downloaded-Packages \"true\";" >/etc/apt/apt.conf.d/90varnel-test'
in_machine sh -c 'echo force-unsafe-io >/etc/dpkg/dpkg.cfg.d/90varnel-test'

# The test's files, where every account of the machine may run them.
install -d -m 0755 "$merged$vt"
install -m 0644 "$deb" "$merged$vt/$deb_name"
install -m 0644 "$desktop_deb" "$merged$vt/$desktop_name"
for file in "$probe_src" "$demo_db_src" "$demo_config_src"; do
    install -m 0755 "$file" "$merged$vt/"
done
install -m 0755 "$source/tools/test_ftp_server.py" "$merged$vt/"
# A library that writes who loaded it to $VARNEL_UID_PROBE: a member's
# "driver".
install -m 0755 "$uid_probe_src" "$merged$vt/"
uid_probe=$vt/$(basename "$uid_probe_src")
probe=$vt/$(basename "$probe_src")
demo_db=$vt/$(basename "$demo_db_src")
demo_config=$vt/$(basename "$demo_config_src")

# The accounts: an administrator (the README's "alice") and an outsider.
in_machine useradd --create-home --shell /bin/bash alice
in_machine useradd --create-home --shell /bin/bash outsider

# The machine as it is before the installation; compared after the purge.
# Left out: the package manager's and the logs' own records, and what
# changes on every boot.
snapshot() {
    in_machine find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run \
        -o -path /tmp -o -path /var/tmp -o -path /var/log -o -path /var/cache \
        -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/lib/systemd \
        -o -path "$vt" -o -path /home \) -prune -o \
        ! -path /etc/ld.so.cache ! -name '*-' -printf '%p %M %u %g\n' | sort
    in_machine sh -c 'getent passwd; getent group' | sort
}
in_machine apt-get update -qq
# The node exporter's textfile folder, as its package leaves it (the
# monitoring set-up below uses it).
textfiles=/var/lib/prometheus/node-exporter
in_machine install -d -m 0755 "$textfiles"
before=$(snapshot)
packages_before=$(in_machine dpkg-query -W -f '${Package}\n' | sort)

# The commands of the README's section "Install on a store server", each
# found there word for word: a command line of a code block (continued lines
# joined), or else a command in backquotes.
readme_command() { # the command's first words
    local found
    found=$(awk -v start="$1" '
        /^## / { inside = ($0 == "## Install on a store server"); next }
        !inside { next }
        {
            line = $0; sub(/^[ \t]+/, "", line)
            if (joining) { command = command " " line } else if (index(line, start) == 1) { command = line } else { next }
            joining = sub(/[ \t]*\\$/, "", command)
            if (!joining) { print command; command = "" }
        }' "$source/README.md" | sort -u)
    if [ -z "$found" ]; then
        found=$(awk '/^## / { inside = ($0 == "## Install on a store server"); next } inside' \
            "$source/README.md" | grep -o '`[^`]*`' | tr -d '`' | grep -F -x -- "$1" | sort -u)
    fi
    [ "$(echo "$found" | grep -c .)" -eq 1 ] || fail "the README's install section has no single \"$1\" command: \"$found\""
    echo "$found"
}
# Runs one of them in the machine, as root.
run_readme() { # command, with its <version> replaced
    local command=${1//<version>/$version}
    echo "# $command"
    in_machine sh -c "cd $vt && $command"
}

reinstall() {
    in_machine sh -c "cd $vt && apt-get install -y -qq --reinstall ./$deb_name" >"$work/reinstall.log" 2>&1 ||
        { cat "$work/reinstall.log"; fail "the reinstallation"; }
}
# The service started without systemd, as the service account; its pid in
# $unmanaged once its run file names it.
start_unmanaged() {
    in_machine runuser -u varnel -- "$service" -settle=0 >/dev/null 2>&1 &
    background+=($!)
    unmanaged=
    for _ in $(seq 1 300); do
        local pid
        pid=$(in_machine sed -n 's/^pid=//p' "$registry/run/varnelrpro9connector.state" 2>/dev/null) || true
        if [ -n "$pid" ] && [ "$pid" != "$(prop MainPID)" ] &&
            [ "$(in_machine readlink "/proc/$pid/exe")" = "$service" ]; then
            unmanaged=$pid
            break
        fi
        sleep 0.1
    done
    [ -n "$unmanaged" ] || fail "the unmanaged instance did not start"
}

step "install as the README says: what a server without a desktop gets"
# apt asks before it installs the dependencies: the administrator's yes.
install_command=$(readme_command "apt install ./varnel-connector_")
upper_before=$(du -sxk "$work/upper" | cut -f1)
output=$(run_readme "yes | $install_command" 2>&1) || { echo "$output"; fail "the installation"; }
echo "$output" | tail -n 12
# apt's own count ("After this operation, 61.2 MB of additional disk space
# will be used.", decimal units) and the overlay's growth.
apt_mb=$(echo "$output" | awk '/^After this operation, .* of additional disk space will be used/ {
    n = $4; gsub(",", "", n); f = $5 == "kB" ? 0.001 : $5 == "GB" ? 1000 : $5 == "B" ? 0.000001 : 1
    printf "%.1f", n * f }')
[ -n "$apt_mb" ] || fail "apt said nothing about the disk space"
grown_kb=$(($(du -sxk "$work/upper" | cut -f1) - upper_before))
new_packages=$(comm -13 <(echo "$packages_before") <(in_machine dpkg-query -W -f '${Package}\n' | sort))
echo "new packages ($(echo "$new_packages" | wc -l)): $(echo $new_packages)"
awk -v mb="$apt_mb" 'BEGIN { exit !(mb <= 100) }' || fail "the service package brings $apt_mb MB, more than 100"
desktop_libraries=$(echo "$new_packages" |
    grep -E '^(libx11|libxcb|libxext|libxrender|libxi6|libxkbcommon|libgtk|libgdk|libgl|libegl|libgles|libopengl|libvulkan|libwayland|libdrm|libqt6gui|libqt6widgets|libqt6opengl)' || true)
[ -z "$desktop_libraries" ] || fail "the service package brings desktop libraries: $(echo $desktop_libraries)"
in_machine sh -c 'ls /usr/lib/*-linux-gnu/ | grep -E "^lib(X11|xcb|gtk|gdk|GL|EGL|GLX|OpenGL)[.-]"' &&
    fail "X11, GTK or OpenGL libraries on the machine after the service package"
ok "the service package: $apt_mb MB by apt's count, the overlay grew by $((grown_kb / 1024)) MB," \
    "$(echo "$new_packages" | wc -l) new packages, none of X11, GTK or OpenGL"
for line in "Add the administrators to the group varnel" \
    "Set the Oracle client in /etc/default/varnel-connector" "-check"; do
    echo "$output" | grep -qF -- "$line" || fail "the installation does not print \"$line\""
done
# Depends and Recommends bring Qt's ODBC and SQLite drivers.
for driver in libqsqlodbc.so libqsqlite.so; do
    in_machine sh -c "ls /usr/lib/*/qt6/plugins/sqldrivers/$driver" >/dev/null ||
        fail "no $driver after the installation"
done
in_machine systemctl is-enabled "$unit" >/dev/null || fail "the unit is not enabled"
in_machine systemctl is-active "$unit" >/dev/null && fail "a first installation started the service"

# The README's table of files: owner and mode of each path it names.
mode_in() { in_machine stat -c '%a %U %G' "$1"; }
expect_mode() { # path "mode owner group"
    local got
    got=$(mode_in "$1")
    [ "$got" = "$2" ] || fail "$1 is \"$got\", expected \"$2\""
    ok "$1 $got"
}
expect_mode "$programs" "755 root root"
expect_mode "$service" "755 root root"
expect_mode "$programs/varnel-dbworker" "755 root root"
in_machine test -e "$programs/VarnelRPro9Configurator" && fail "the configurator came with the service package"
for dir in "$data" "$data/Batch" "$data/logs" "$registry/run"; do
    expect_mode "$dir" "2770 varnel varnel"
done
# The service database names programs, folders and drivers: the group only
# reads it.
expect_mode "$registry" "2750 varnel varnel"
for file in "$registry/HKEY_LOCAL_MACHINE.reg"; do
    expect_mode "$file" "640 varnel varnel"
done
for file in /etc/default/varnel-connector "/lib/systemd/system/$unit" \
    /usr/share/polkit-1/rules.d/60-varnel-connector.rules; do
    expect_mode "$file" "644 root root"
done
for name in Varnelconnector.cfg Batch logs runhistory.jsonl known_hosts; do
    [ "$(in_machine readlink "$programs/$name")" = "$data/$name" ] ||
        fail "$programs/$name is no link into $data"
done
in_machine getent passwd varnel | grep -q ':/usr/sbin/nologin$' || fail "varnel can log in"
as varnel test -w "$programs" && fail "the service account may write the program folder"

step "the group's administrator (adduser, as the README says)"
run_readme "$(readme_command "adduser alice varnel")"
as alice id -nG | grep -qw varnel || fail "alice is not in the group varnel"

step "links a member plants are not followed by a reinstallation"
in_machine sh -c 'umask 077; echo secret >/root/target-file; mkdir /root/target-dir'
target_before=$(in_machine stat -c '%a %U %G' /root/target-file /root/target-dir)
planted=("$data/Varnelconnector.cfg" "$data/logs")
for path in "${planted[@]}"; do
    as alice sh -c "[ ! -e '$path' ] || mv '$path' '$path.saved'"
done
as alice ln -s /root/target-file "$data/Varnelconnector.cfg"
as alice ln -s /root/target-dir "$data/logs"
# The registry is the account's alone: nothing can be planted there.
as alice ln -s /root/target-dir "$registry/run.planted" 2>/dev/null &&
    fail "a member planted a link in the registry"
as alice sh -c "echo >>$registry/HKEY_LOCAL_MACHINE.reg" 2>/dev/null &&
    fail "a member wrote the service database"
reinstall
grep "is a link" "$work/reinstall.log" || true
[ "$(in_machine stat -c '%a %U %G' /root/target-file /root/target-dir)" = "$target_before" ] ||
    fail "the reinstallation changed the targets of the planted links"
in_machine cat /root/target-file | grep -q secret || fail "the target file changed"
ok "the targets are untouched: $(echo $target_before)"
in_machine rm -r /root/target-file /root/target-dir
for path in "${planted[@]}"; do
    as alice rm "$path"
    as alice sh -c "[ ! -e '$path.saved' ] || mv '$path.saved' '$path'"
done
reinstall
expect_mode "$registry/run" "2770 varnel varnel"

step "a demo database and an FTP server in the machine"
# The demo's Oracle home and provider go into the service's own registry;
# its database lies in the data folder, which the service may read.
as varnel sh -c "mkdir $data/demo && ln -s $registry $data/demo/registry"
# 60,000 items a subsidiary: each location's sorted read is larger than
# SQLite's sort memory, so inside the unit's sandbox the scan also writes
# the sorter's temporary file (in the unit's private /var/tmp), starts the
# sorter's helper thread and counts on a second connection.
as varnel "$demo_db" --root "$data/demo" --items 60000 >/dev/null
as varnel rm "$data/demo/registry"
expect_mode "$registry/HKEY_LOCAL_MACHINE.reg" "640 varnel varnel"

# Starts a test FTP server in the machine; its port in $port.
start_ftp() { # home mode
    local fifo=$work/ftp-$2 input
    mkfifo "$fifo" "$fifo.in"
    # The server runs until its input ends (it holds it open itself: until
    # the machine stops).
    exec {input}<>"$fifo.in"
    in_machine install -d -m 0777 "$1"
    in_machine /usr/bin/python3 "$vt/test_ftp_server.py" --user demo --password demo-pass \
        --home "$1" --mode "$2" --command-log "$1.commands" --keep-line-ends <&"$input" >"$fifo" &
    background+=($!)
    read -r -t 60 port <"$fifo" || fail "the FTP server ($2) did not start"
}
start_ftp "$vt/ftp-home" normal
ftp_port=$port
step "configure without a desktop as the README says, as a member of the group"
# There is no settings file yet: the member's -set makes it from nothing.
set_command=$(readme_command "printf '%s")
as alice sh -c "cd $vt && export FTP_PASSWORD=partner-secret && $set_command" || fail "the member's -set"
stores_command=$(readme_command "VarnelRPro9Service -stores")
as alice sh -c "cd $vt && $(readme_command "VarnelRPro9Service -set 'Included=")" ||
    fail "the member's choice of stores"
stores=$(as alice sh -c "cd $vt && $stores_command") || fail "-stores"
echo "$stores"
echo "$stores" | grep -q '^1\.1[[:space:]].*[[:space:]]Y$' || fail "-stores does not show 1.1 included"
echo "$stores" | grep -q '^1\.2[[:space:]].*[[:space:]]N$' || fail "-stores does not show 1.2 left out"
settings=$(as alice VarnelRPro9Service -settings) || fail "-settings"
for line in merchantid=ACME0042 ftphost=sftp://ftp.partner.example 'ftppassword=********'; do
    echo "$settings" | grep -qixF -- "$line" || fail "-settings lacks \"$line\""
done
# The rest of the test configures the demo's own settings anew.
in_machine rm "$data/Varnelconnector.cfg"

# Runs every minute; "now" asks for a run at once as well.
configure() { # host:port password [now]
    as varnel "$demo_config" --dir "$programs/" --merchant StoreServer1 --ftp "$1" --user demo \
        --password "$2" --locations "1.1=Y|1.2=Y" --interval 1 --run-now "${3:+yes}" >/dev/null
}
configure "127.0.0.1:$ftp_port" demo-pass
expect_mode "$data/Varnelconnector.cfg" "660 varnel varnel"

step "-check as the README says: by hand, with the service's environment"
# A variable of the Oracle client in the service's environment file: the
# check run by hand takes it from there and says so.
in_machine sh -c "echo TNS_ADMIN=$vt/tns-admin >>/etc/default/varnel-connector"
check_output=$(run_readme "$(readme_command "runuser -u varnel -- /opt/varnel-connector/VarnelRPro9Service -check")") ||
    { echo "$check_output"; fail "-check failed"; }
echo "$check_output"
echo "$check_output" | grep -qF "TNS_ADMIN=$vt/tns-admin (from /etc/default/varnel-connector)" ||
    fail "-check does not say that TNS_ADMIN came from /etc/default/varnel-connector"

# The service starts its first run at once (the unit otherwise waits two
# minutes for Oracle to settle after a boot).
in_machine install -d /etc/systemd/system/$unit.d
in_machine sh -c "printf '[Service]\nExecStart=\nExecStart=$service -settle=0\n' >/etc/systemd/system/$unit.d/test.conf"
in_machine systemctl daemon-reload

runs() { in_machine sh -c "[ -f $data/runhistory.jsonl ] && wc -l <$data/runhistory.jsonl || echo 0"; }
last_run() { in_machine tail -n1 "$data/runhistory.jsonl"; }
wait_for_run_after() { # count
    for _ in $(seq 1 600); do
        [ "$(runs)" -gt "$1" ] && return 0
        sleep 0.2
    done
    fail "no run was recorded within 120 s"
}
prop() { in_machine systemctl show -P "$1" "$unit"; }

step "start as the README says: active once the service reported READY"
run_readme "$(readme_command "systemctl start varnel-connector")" || fail "the start failed"
[ "$(prop ActiveState)" = active ] || fail "not active after the start"
# Active means READY: the service answers on its control socket at once.
in_machine "$service" -status >"$work/status" 2>&1 || true
grep -qi "running" "$work/status" || { cat "$work/status"; fail "-status does not say running right after the start"; }
main_pid=$(prop MainPID)
wait_for_run_after 0
last_run | grep -q '"delivered":true' || fail "the run did not deliver: $(last_run)"
in_machine sh -c "ls $vt/ftp-home/*.csv" >/dev/null || fail "nothing on the FTP server"
# One line per run in the journal (at priority info, not in the log files)
# and the unit's status text, each with the next run.
journal_line() { # pattern since
    for _ in $(seq 1 100); do
        in_machine journalctl -u "$unit" -p info --since "$2" -o cat --no-pager | grep -E "$1" && return 0
        sleep 0.2
    done
    return 1
}
journal_line '^Run delivered: [0-9]+ items, [0-9]+ bytes in [0-9.]+ s; next run [0-9]{4}-' "-1h" ||
    fail "no journal line of the delivered run"
status_text=$(prop StatusText)
echo "$status_text" | grep -qE '^Last run .* delivered: [0-9]+ items, .*; next run [0-9]{4}-' ||
    fail "the unit's status text does not say the last run and the next: \"$status_text\""
ok "status text: $status_text"
in_machine sh -c "grep -h 'Run delivered' $data/logs/*.log" && fail "the journal's run line is in the log file"
in_machine sh -c "ls $data/Batch/Archive/Varnel/*.csv" >/dev/null || fail "no archived batch"
for file in $(in_machine sh -c "ls $data/Batch/Archive/Varnel/*.csv $data/logs/*.log"); do
    as outsider cat "$file" >/dev/null 2>&1 && fail "the outsider reads $file"
done
as outsider cat "$programs/Varnelconnector.cfg" >/dev/null 2>&1 && fail "the outsider reads the settings"
ok "delivered and archived: $(last_run | cut -c1-120)"

step "the README's look at the logs"
run_readme "$(readme_command "journalctl -u varnel-connector")" >/dev/null || fail "journalctl"
run_readme "$(readme_command "systemctl status varnel-connector")" >/dev/null || fail "systemctl status"

step "killed, the service comes back"
in_machine systemctl kill -s KILL "$unit"
for _ in $(seq 1 300); do
    [ "$(prop NRestarts)" -ge 1 ] && [ "$(prop ActiveState)" = active ] && break
    sleep 0.1
done
[ "$(prop NRestarts)" -ge 1 ] && [ "$(prop ActiveState)" = active ] ||
    fail "no restart after the kill: $(prop ActiveState), $(prop NRestarts) restarts"
[ "$(prop MainPID)" != "$main_pid" ] || fail "the same process after the kill"
ok "restarted as $(prop MainPID)"

step "a service that no longer makes progress is restarted by its watchdog"
[ "$(prop WatchdogUSec)" = 5min ] || fail "the unit's watchdog is \"$(prop WatchdogUSec)\", not 5min"
# Shorter here: fed all along while it works, then a stopped process.
in_machine sh -c "printf '[Service]\nWatchdogSec=8s\nTimeoutAbortSec=5s\n' >/etc/systemd/system/$unit.d/watchdog.conf"
in_machine systemctl daemon-reload
in_machine systemctl restart "$unit"
restarts=$(prop NRestarts) watched=$(prop MainPID)
sleep 20 # two and a half periods of the watchdog
[ "$(prop NRestarts)" = "$restarts" ] && [ "$(prop MainPID)" = "$watched" ] ||
    fail "the watchdog ended a service that works"
in_machine systemctl kill --kill-whom=main -s STOP "$unit"
for _ in $(seq 1 300); do
    [ "$(prop NRestarts)" -gt "$restarts" ] && [ "$(prop ActiveState)" = active ] && break
    sleep 0.2
done
[ "$(prop NRestarts)" -gt "$restarts" ] && [ "$(prop MainPID)" != "$watched" ] ||
    fail "the stopped service was not restarted by the watchdog"
in_machine journalctl -u "$unit" --no-pager | grep -qi "watchdog timeout" || fail "no watchdog timeout in the journal"
in_machine rm "/etc/systemd/system/$unit.d/watchdog.conf"
in_machine systemctl daemon-reload
in_machine systemctl restart "$unit"
ok "fed for 20 s, restarted as $(prop MainPID) once stopped"

step "the group controls the unit through polkit, others do not"
for verb in stop start restart; do
    as alice systemctl --no-ask-password "$verb" "$unit" || fail "alice could not $verb the unit"
done
[ "$(prop ActiveState)" = active ] || fail "not active after alice's restart"
as alice systemctl --no-ask-password disable "$unit" 2>/dev/null && fail "alice disabled the unit"
as alice systemctl --no-ask-password restart systemd-journald.service 2>/dev/null &&
    fail "alice restarted another unit"
as outsider systemctl --no-ask-password stop "$unit" 2>/dev/null && fail "the outsider stopped the unit"
[ "$(prop ActiveState)" = active ] || fail "the unit stopped for the outsider"
ok "alice: start, stop, restart; refused: disable, other units, the outsider"

step "the desktop package, as the README says"
desktop_command=$(readme_command "apt install ./varnel-connector-desktop_")
run_readme "yes | $desktop_command" >"$work/desktop.log" 2>&1 || { cat "$work/desktop.log"; fail "the desktop package"; }
expect_mode "$programs/VarnelRPro9Configurator" "755 root root"
expect_mode "$programs/VarnelRPro9ConsoleWindow.so" "644 root root"

step "a save by the group's administrator reaches the service"
in_machine install -d -o alice -m 0700 /tmp/runtime-alice
as alice env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/tmp/runtime-alice "$probe" save "$programs/" "$registry" 37 ||
    fail "alice's configurator could not save"
[ "$(in_machine stat -c '%a %G' "$data/Varnelconnector.cfg")" = "660 varnel" ] ||
    fail "alice's save changed the settings' group or mode"
[ "$(as varnel "$probe" interval "$programs/")" = 37 ] || fail "the service account does not read alice's save"

step "a failed run: its ERROR line in the journal"
count=$(runs)
since=$(in_machine date '+%Y-%m-%d %H:%M:%S')
configure "127.0.0.1:$ftp_port" wrong-password now
wait_for_run_after "$count"
last_run | grep -q '"delivered":false' || fail "the run with a wrong password delivered: $(last_run)"
in_machine journalctl -u varnel-connector -p warning --since "$since" --no-pager >"$work/journal" || true
grep -q ERROR "$work/journal" || { cat "$work/journal"; fail "journalctl -p warning does not show the failed run's ERROR line"; }
journal_line '^Run not delivered \(.*\): [0-9]+ items, [0-9]+ bytes in [0-9.]+ s; next run ' "$since" ||
    fail "no journal line of the failed run"
ok "$(grep ERROR "$work/journal" | head -n1 | cut -c1-160)"

step "a stop during a stalled upload"
start_ftp "$vt/ftp-stall" stall-data
stall_port=$port
count=$(runs)
configure "127.0.0.1:$stall_port" demo-pass now
for _ in $(seq 1 600); do
    in_machine grep -q '^STOR\|^APPE' "$vt/ftp-stall.commands" 2>/dev/null && break
    sleep 0.2
done
in_machine grep -q '^STOR\|^APPE' "$vt/ftp-stall.commands" || fail "the upload to the stalled server did not begin"
sleep 2 # the upload is under way and blocked
stop_start=$(date +%s.%N)
in_machine systemctl stop "$unit"
stop_seconds=$(awk -v a="$(date +%s.%N)" -v b="$stop_start" 'BEGIN { printf "%.1f", a - b }')
echo "the stop took $stop_seconds s"
awk -v s="$stop_seconds" 'BEGIN { exit !(s <= 10) }' || fail "the stop took $stop_seconds s, more than 10"
[ "$(prop Result)" = success ] || fail "the stop ended in \"$(prop Result)\" (killed at the time-out?)"
[ "$(runs)" -gt "$count" ] || fail "the stopped run was not recorded"
last_run | grep -q '"delivered":false' || fail "the stopped run is recorded as delivered: $(last_run)"
configure "127.0.0.1:$ftp_port" demo-pass

step "a member of the group makes root load nothing and follow no link"
in_machine sh -c 'rm -rf /root/target-dir; mkdir -m 0700 /root/target-dir'
in_machine rm -f /tmp/loaded-by
# A service database that an earlier installation left group-writable, into
# which a member writes their own library as the provider's ODBC driver.
in_machine cp -p "$registry/HKEY_LOCAL_MACHINE.reg" /root/registry.saved
as varnel chmod 0660 "$registry/HKEY_LOCAL_MACHINE.reg"
as alice python3 - "$registry/HKEY_LOCAL_MACHINE.reg" "$uid_probe" <<'PY'
import json, sys
path, library = sys.argv[1], sys.argv[2]
with open(path) as f:
    hive = json.load(f)
node = hive
for name in ["SOFTWARE", "HolvardSoftware", "Varnel", "Providers", "OraOLEDB.Oracle"]:
    keys = node.setdefault("keys", {})
    found = next((k for k in keys if k.lower() == name.lower()), name)
    node = keys.setdefault(found, {})
node["values"] = {"Backend": {"type": "REG_SZ", "data": "ODBC"},
                  "Driver": {"type": "REG_SZ", "data": library}}
# Without the demo's Oracle home the connection goes straight to the driver.
software = next(v for k, v in hive["keys"].items() if k.lower() == "software")
for name in [k for k in software.get("keys", {}) if k.lower() == "oracle"]:
    del software["keys"][name]
with open(path, "w") as f:  # in place: the folder is not the member's
    json.dump(hive, f)
PY
# The database by host name: no tnsnames.ora is needed before the driver.
as alice "$service" -set dbhostname=127.0.0.1 >/dev/null
for command in -stores -check -once; do
    in_machine env VARNEL_UID_PROBE=/tmp/loaded-by "$service" $command >"$work/forged$command" 2>&1 &&
        fail "root's $command succeeded with the member's driver: $(cat "$work/forged$command")"
    in_machine test -e /tmp/loaded-by && fail "root's $command loaded the member's library (as uid $(in_machine cat /tmp/loaded-by))"
    grep -q 'is refused' "$work/forged$command" ||
        { cat "$work/forged$command"; fail "root's $command does not say the driver is refused"; }
done
grep -q "the value Driver=\"$uid_probe\"" "$work/forged-stores" ||
    { cat "$work/forged-stores"; fail "root's -stores does not name the refused driver"; }
ok "the member's library was never loaded: $(grep -m1 'is refused' "$work/forged-stores" | cut -c1-240)"
as alice "$service" -set dbhostname= >/dev/null
in_machine cp -p /root/registry.saved "$registry/HKEY_LOCAL_MACHINE.reg"
in_machine rm /root/registry.saved
expect_mode "$registry/HKEY_LOCAL_MACHINE.reg" "640 varnel varnel"
# Batch/ and logs/ replaced by links to a folder of root's.
for name in Batch logs; do
    as alice mv "$data/$name" "$data/$name.saved"
    as alice ln -s /root/target-dir "$data/$name"
done
for command in -once -check; do
    in_machine "$service" $command >"$work/linked" 2>&1 &&
        fail "root's $command succeeded through the linked folders: $(cat "$work/linked")"
    [ -z "$(in_machine ls -A /root/target-dir)" ] ||
        fail "root's $command created $(in_machine ls -A /root/target-dir) in the linked folder"
done
ok "nothing created through the linked Batch/ and logs/"
for name in Batch logs; do
    as alice rm "$data/$name"
    as alice mv "$data/$name.saved" "$data/$name"
done
in_machine rm -r /root/target-dir

step "exit code 2 (another instance runs) is not restarted"
in_machine systemctl stop "$unit"
start_unmanaged
restarts=$(prop NRestarts)
in_machine systemctl start "$unit" 2>/dev/null && fail "the unit started beside another instance"
[ "$(prop ExecMainStatus)" = 2 ] || fail "the second instance ended with $(prop ExecMainStatus), not 2"
sleep 12 # longer than RestartSec
[ "$(prop ActiveState)" != active ] && [ "$(prop ActiveState)" != activating ] ||
    fail "the unit was restarted after exit code 2"
[ "$(prop NRestarts)" = "$restarts" ] || fail "the unit was restarted after exit code 2"
ok "not restarted ($(prop ActiveState))"

step "a reinstallation while the unit runs restarts it with the new programs"
in_machine sh -c "kill -TERM $unmanaged" # the shell's kill: minbase has no procps
for _ in $(seq 1 300); do in_machine test -e "/proc/$unmanaged" || break; sleep 0.1; done
in_machine test -e "/proc/$unmanaged" && fail "the unmanaged instance did not stop"
in_machine systemctl reset-failed "$unit"
in_machine systemctl start "$unit"
old_pid=$(prop MainPID)
reinstall
[ "$(prop ActiveState)" = active ] || fail "not active after the reinstallation"
new_pid=$(prop MainPID)
[ "$new_pid" != "$old_pid" ] || fail "the service was not restarted"
[ "$(in_machine readlink "/proc/$new_pid/exe")" = "$service" ] ||
    fail "the service runs $(in_machine readlink "/proc/$new_pid/exe")"
ok "$old_pid -> $new_pid"

step "the README's monitoring set-up"
run_readme "$(readme_command "ln -sf /var/lib/varnel/metrics/")" || fail "the metrics link"
run_readme "$(readme_command "sed -i 's|^#")" || fail "switching the metrics on"
run_readme "$(readme_command "systemctl restart varnel-connector")" || fail "the restart"
for _ in $(seq 1 100); do
    as outsider grep -q '^varnel_connector_info' "$textfiles/varnel_connector.prom" 2>/dev/null && break
    sleep 0.2
done
as outsider grep -q '^varnel_connector_info' "$textfiles/varnel_connector.prom" ||
    fail "the exporter's account cannot read the metrics through the link"
# As an earlier README had it: a folder given to the group with
# dpkg-statoverride (which broke dpkg once the purge had deleted the group).
in_machine install -d -m 0755 "$vt/textfiles-old"
in_machine dpkg-statoverride --update --add root varnel 0775 "$vt/textfiles-old"
ok "metrics through the link; an override naming the group"

step "the README's Ansible task twice: changed, then not; refusals of what would do nothing"
# The task as the README gives it, in a playbook for this machine (ansible-core
# is scaffolding of the test's root file system).
task=$(awk '/^    - name: Varnel connector settings/ { p = 1 } p && /^$/ { exit } p' "$source/README.md" |
    sed 's/^    //')
[ -n "$task" ] || fail "the README has no Ansible task"
{
    echo "- hosts: localhost"
    echo "  connection: local"
    echo "  gather_facts: false"
    echo "  vars: {merchant_id: StoreServer1, ftp_user: ansible-user, ftp_password: ansible-secret-7}"
    echo "  tasks:"
    echo "$task" | sed 's/^/    /'
} >"$merged$vt/settings.yml"
for expected in 1 0; do
    in_machine ansible-playbook -vvv -i localhost, -e ansible_become_method=su "$vt/settings.yml" \
        >"$work/ansible" 2>&1 || { cat "$work/ansible"; fail "the README's Ansible task failed"; }
    grep -qE "changed=$expected +unreachable" "$work/ansible" ||
        { cat "$work/ansible"; fail "the Ansible task's run did not report changed=$expected"; }
    grep -q ansible-secret-7 "$work/ansible" && fail "the Ansible output shows the password"
done
in_machine rm -r /root/.ansible
ok "the README's Ansible task: changed, then unchanged; the password never shown"
in_machine sh -c "echo | $service -set ftppassword=-" >"$work/refused" 2>&1 &&
    fail "an empty password line was saved: $(cat "$work/refused")"
in_machine "$service" -set 'Included=1.1=Y|9.9=Y' >"$work/refused" 2>&1 &&
    fail "a store the database lacks was saved: $(cat "$work/refused")"
grep -q '9.9' "$work/refused" || fail "the refusal does not name the store: $(cat "$work/refused")"
ok "refused: an empty password line and a store the database lacks"
configure "127.0.0.1:$ftp_port" demo-pass

step "remove (as the README says) stops the service and keeps the data"
settings=$(in_machine md5sum "$data/Varnelconnector.cfg")
interval=$(as varnel "$probe" interval "$programs/")
run_readme "$(readme_command "apt remove varnel-connector") -y" >/dev/null 2>&1 || fail "apt remove"
in_machine systemctl is-active "$unit" >/dev/null && fail "remove left the service running"
in_machine test -e "$service" && fail "the programs are still there after remove"
[ "$(in_machine md5sum "$data/Varnelconnector.cfg")" = "$settings" ] || fail "remove changed the settings"
in_machine sh -c "ls $data/Batch/Archive/Varnel/*.csv $data/logs/*.log $registry/HKEY_LOCAL_MACHINE.reg" >/dev/null ||
    fail "remove deleted data"
in_machine getent passwd varnel >/dev/null || fail "remove deleted the account"
in_machine test -e "$textfiles/varnel_connector.prom" -o -L "$textfiles/varnel_connector.prom" &&
    fail "remove left the metrics file in the textfile folder"
ok "stopped; settings, batches, logs, registry and account kept"
in_machine sh -c "cd $vt && apt-get install -y -qq ./$deb_name" >/dev/null 2>&1 || fail "the new installation"
[ "$(in_machine md5sum "$data/Varnelconnector.cfg")" = "$settings" ] || fail "the new installation changed the settings"
[ "$(as varnel "$probe" interval "$programs/")" = "$interval" ] || fail "the new installation lost the settings"

step "an instance started without systemd, running replaced programs, is stopped at the removal"
start_unmanaged
reinstall
in_machine readlink "/proc/$unmanaged/exe" | grep -q ' (deleted)$' ||
    fail "the unmanaged instance does not run replaced programs"

step "purge (as the README says) leaves nothing"
in_machine rm -rf /etc/systemd/system/$unit.d /tmp/runtime-alice
run_readme "$(readme_command "apt purge varnel-connector") -y" >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log"; fail "apt purge"; }
in_machine test -e "/proc/$unmanaged" && fail "the removal left the unmanaged instance running"
in_machine dpkg-statoverride --list | grep -w varnel && fail "an override still names varnel"
[ "$(in_machine stat -c %G "$vt/textfiles-old")" = root ] || fail "the group's folder was not given back to root"
# dpkg works: a package installs and goes again.
in_machine env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq hello >"$work/hello.log" 2>&1 ||
    { cat "$work/hello.log"; fail "apt cannot install a package after the purge"; }
in_machine hello >/dev/null || fail "the package installed after the purge does not run"
in_machine env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq hello >/dev/null 2>&1 ||
    fail "apt cannot remove a package after the purge"
ok "dpkg installs and removes packages after the purge"
# What apt installed with the package goes too (dependencies, their
# recommendations): what remains must be the machine from before.
brought=$(comm -13 <(echo "$packages_before") <(in_machine dpkg-query -W -f '${Package}\n' | sort))
if [ -n "$brought" ]; then
    in_machine env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $brought >/dev/null 2>&1 ||
        fail "the packages that came with the connector could not be purged: $brought"
fi
after=$(snapshot)
if [ "$before" != "$after" ]; then
    diff <(echo "$before") <(echo "$after") | head -n 40 || true
    fail "the machine differs after the purge"
fi
ok "the file system and the accounts are as before the installation"

echo
echo "PASSED in $(($(date +%s) - started)) s"
