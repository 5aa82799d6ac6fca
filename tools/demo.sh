#!/usr/bin/env bash
# Installs what the project needs, builds it, and runs the service's main job
# once on a demo installation under demo/:
#   - a Retail Pro 9 shaped SQLite database with its Oracle client and
#     provider registration (demo/data),
#   - a local FTP server on 127.0.0.1 that stands in for the partner's site
#     (demo/ftp-home),
#   - the two programs and a configuration naming the merchant, three
#     stores and that FTP account (demo/).
# The service reads the stores, writes the batch, uploads it, archives it
# and logs every step; then the FTP server is stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash tools/install-deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"

demo="$root/demo"
rm -rf "$demo"
mkdir -p "$demo/ftp-home"
build/default/tools/demo_db/varnel_demo_db --root "$demo/data"
cp build/default/service/VarnelRPro9Service build/default/configurator/VarnelRPro9Configurator \
    build/default/service/VarnelRPro9ConsoleWindow.so "$demo/"

# The partner's FTP site, on a free loopback port (its first output line).
coproc FTP { exec /usr/bin/python3 tools/test_ftp_server.py --user demo --password demo-pass \
    --home "$demo/ftp-home" --keep-line-ends; }
trap 'kill "$FTP_PID" 2>/dev/null || true' EXIT
read -r -t 30 port <&"${FTP[0]}"
echo "Demo FTP server on 127.0.0.1:$port"

build/default/tools/demo_config/varnel_demo_config --dir "$demo" --merchant "Demo Store #1" \
    --ftp "127.0.0.1:$port" --user demo --password demo-pass --locations "1.1=Y|1.2=Y|2.3=Y"

status=0
"$demo/VarnelRPro9Service" -once -registryroot="$demo/data/registry" || status=$?

echo
echo "--- delivered to the FTP site ($demo/ftp-home):"
ls -l "$demo/ftp-home"
echo "--- first lines of the batch:"
head -n 5 "$demo/ftp-home/"*.csv 2>/dev/null || true
echo "--- archived batches ($demo/Batch/Archive/Varnel):"
ls -l "$demo/Batch/Archive/Varnel"
log="$demo/logs/VarnelRPro9Service_$(date +%Y%m%d).log"
echo "--- end of the service log ($log):"
tail -n 25 "$log"
exit "$status"
