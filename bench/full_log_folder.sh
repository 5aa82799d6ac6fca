#!/bin/bash
# How much a full log folder costs a run: one `-once` run (log level 9,
# debug mode: every record traced) of a demo installation
# whose logs/ is a writable folder, then the same run with logs/ on a small
# tmpfs that is full. Prints the wall-clock seconds of each run and their
# difference. Needs root (for the mount) and a built tree (build/default).
#
#   bash bench/full_log_folder.sh [items]     (default 20000 items per store)
#   KEEP=1 bash bench/full_log_folder.sh      keeps the work folder (/tmp/varnel-bench-logs-*)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
items=${1:-20000}
if [ "$(id -u)" != 0 ]; then
    echo "needs root, to mount a small full file system" >&2
    exit 1
fi
build="$root/build/default"
work=$(mktemp -d /tmp/varnel-bench-logs-XXXXXX)
mounted=""
ftp_pid=""
cleanup() {
    [ -n "$ftp_pid" ] && kill "$ftp_pid" 2>/dev/null || true
    [ -n "$mounted" ] && umount -l "$mounted" 2>/dev/null || true
    [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

"$build/tools/demo_db/varnel_demo_db" --root "$work/data" --items "$items" >/dev/null
mkdir -p "$work/ftp-home"
coproc FTP { exec /usr/bin/python3 tools/test_ftp_server.py --user demo --password demo-pass \
    --home "$work/ftp-home" --keep-line-ends; }
ftp_pid=$FTP_PID
read -r -t 30 port <&"${FTP[0]}"

run() { # $1: installation folder; prints the seconds of one -once run and its exit code
    local dir=$1
    local start end rc=0
    start=$(date +%s.%N)
    "$dir/VarnelRPro9Service" -once -registryroot="$work/data/registry" -settle=0 >"$dir/run.out" 2>&1 || rc=$?
    end=$(date +%s.%N)
    echo "$rc" >"$dir/run.rc"
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

for kind in writable full; do
    dir="$work/$kind"
    mkdir -p "$dir"
    cp "$build/service/VarnelRPro9Service" "$dir/"
    "$build/tools/demo_config/varnel_demo_config" --dir "$dir" --merchant "Bench $kind" \
        --ftp "127.0.0.1:$port" --user demo --password demo-pass --locations "1.1=Y|1.2=Y" \
        >/dev/null
    # The settings' log level and debug flag apply at every load: every record traced.
    "$dir/VarnelRPro9Service" -set loglevel=9 debug=1 -registryroot="$work/data/registry" >/dev/null
    mkdir -p "$dir/logs"
    if [ "$kind" = full ]; then
        mount -t tmpfs -o size=64k tmpfs "$dir/logs"
        mounted="$dir/logs"
        dd if=/dev/zero of="$dir/logs/filler" bs=4k 2>/dev/null || true
    fi
    seconds=$(run "$dir")
    eval "seconds_$kind=$seconds"
    lines=$(cat "$dir"/logs/*.log 2>/dev/null | wc -l)
    printf '%-9s log folder: %6.2f s (exit %s, %s log lines written)\n' "$kind" "$seconds" \
        "$(cat "$dir/run.rc")" "$lines"
done
awk -v f="$seconds_full" -v w="$seconds_writable" 'BEGIN { printf "difference:           %6.2f s\n", f - w }'
