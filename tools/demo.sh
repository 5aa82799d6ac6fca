#!/usr/bin/env bash
# Installs what the project needs, builds it, lays out a demo installation
# under demo/ and runs the service's main job there once in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash tools/install-deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"

demo="$root/demo"
mkdir -p "$demo"
cp build/default/service/VarnelRPro9Service build/default/configurator/VarnelRPro9Configurator "$demo/"
"$demo/VarnelRPro9Service" -console -loglevel=9
echo "--- log files in $demo/logs:"
ls -l "$demo/logs"
echo "--- end of today's service log:"
tail -n 20 "$demo/logs/VarnelRPro9Service_$(date +%Y%m%d).log"
