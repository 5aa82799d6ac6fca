#!/usr/bin/env bash
# Installs every Debian package the connector needs to build, run, test and
# benchmark. Safe to run again; needs root (or sudo) on Debian 12.
set -euo pipefail

packages=(
    # toolchain
    g++ cmake ninja-build pkg-config git
    clang libclang-rt-14-dev
    # Qt 6: core, widgets, SQL with SQLite and ODBC drivers, test
    qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite libqt6sql6-odbc
    libgl-dev
    # network, crypto, XML, database
    libcurl4-openssl-dev libssl-dev libpugixml-dev
    libsqlite3-dev sqlite3
    unixodbc unixodbc-dev libsqliteodbc
    # a database across a network in the tests: the server, its client and
    # its ODBC driver
    postgresql-15 postgresql-client-15 odbc-postgresql
    # test and benchmark
    googletest libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev
    python3 python3-pyftpdlib ccache
    # secure transports and packaging, tested against real servers and tools
    vsftpd openssh-server openssh-client lintian dpkg-dev fakeroot
    systemd adduser
    # the package's test on a clean Debian root booted with systemd
    debootstrap systemd-container
    # the node exporter that serves the metrics, a client to scrape it, and
    # the manual pages' reader (checked the way lintian checks them)
    prometheus-node-exporter curl man-db groff-base
    # promtool, which tests the README's alert rules
    prometheus
    # offscreen and virtual display for the windowed programs
    xvfb xauth
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: every package is already installed"
    exit 0
fi

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
