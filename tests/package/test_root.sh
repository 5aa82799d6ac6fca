#!/usr/bin/env bash
# Prints the path of a minimal Debian 12 root file system for the package's
# container test, building it first when it is not cached yet.
#
#   test_root.sh [CACHE_DIR]      (default /var/cache/varnel-test-root)
#
# The root is what every Debian server has (debootstrap's minbase) plus
# systemd as init, D-Bus, polkit and logind's PAM module; everything else
# the package needs must come from its own dependencies. Test scaffolding
# (pyftpdlib for an FTP server inside, ansible-core for the README's
# configuration task) is added on top. It is built from
# the Debian archive this machine's apt uses, into a temporary folder that
# is renamed only once it is complete, so a half-built root is never used.
# Needs root. The cache is only read afterwards: the test boots it on a
# throw-away overlay.
set -euo pipefail

cache=${1:-/var/cache/varnel-test-root}
# A change of this list or of the sources builds a new root.
include=systemd,systemd-sysv,dbus,polkitd,libpam-systemd
scaffolding=python3-pyftpdlib,ansible-core

# The Debian archive of this machine's apt: deb822 sources first, then the
# one-line format. Prints "URI SUITE" lines for bookworm's suites.
debian_sources() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk '
            function flush() {
                if (uris != "" && comps ~ /(^| )main( |$)/ && types ~ /(^| )deb( |$)/) {
                    n = split(uris, u, " "); m = split(suites, s, " ")
                    for (i = 1; i <= n; i++) for (j = 1; j <= m; j++)
                        if (s[j] ~ /^bookworm/) print u[i], s[j]
                }
                uris = suites = comps = types = ""
            }
            /^[ \t]*$/ { flush(); next }
            /^#/ { next }
            tolower($1) == "uris:" { $1 = ""; uris = $0 }
            tolower($1) == "suites:" { $1 = ""; suites = $0 }
            tolower($1) == "components:" { $1 = ""; comps = $0 }
            tolower($1) == "types:" { $1 = ""; types = $0 }
            END { flush() }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        awk '$1 == "deb" {
                i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                if ($(i + 1) ~ /^bookworm/) {
                    for (k = i + 2; k <= NF; k++) if ($k == "main") { print $i, $(i + 1); break }
                }
            }' "$f"
    done
}

sources=$(debian_sources | awk '!seen[$0]++')
mirror=$(echo "$sources" | awk '$2 == "bookworm" { print $1; exit }')
if [ -z "$mirror" ]; then
    echo "test_root: this machine's apt has no Debian bookworm archive" >&2
    exit 1
fi
# The apt sources inside the root: the same archives as here.
sources_list=$(echo "$sources" | awk '{ print "deb", $1, $2, "main" }')
key=$(printf '%s\n%s\n%s\n' "$include" "$scaffolding" "$sources_list" | sha256sum | cut -c1-16)
root=$cache/bookworm-$key

mkdir -p "$cache"
chmod 0700 "$cache"
# One builder at a time; the others wait and use its result.
exec 8<"$cache"
flock 8
if [ ! -x "$root/lib/systemd/systemd" ]; then
    tmp=$(mktemp -d "$cache/.building-XXXXXX")
    chmod 0755 "$tmp" # the root folder of the system inside
    trap 'rm -rf "$tmp"' EXIT
    echo "test_root: building $root from $mirror" >&2
    start=$(date +%s)
    debootstrap --variant=minbase --include="$include" bookworm "$tmp" "$mirror" >"$tmp.log" 2>&1 ||
        { tail -30 "$tmp.log" >&2; rm -f "$tmp.log"; exit 1; }
    rm -f "$tmp.log"
    echo "$sources_list" >"$tmp/etc/apt/sources.list"
    chroot "$tmp" env DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
    chroot "$tmp" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends ${scaffolding//,/ } >"$tmp.log" 2>&1 ||
        { tail -30 "$tmp.log" >&2; rm -f "$tmp.log"; exit 1; }
    rm -f "$tmp.log"
    chroot "$tmp" apt-get clean
    # A machine of its own: no host name or machine id baked in.
    : >"$tmp/etc/machine-id"
    echo "test_root: built in $(($(date +%s) - start)) s" >&2
    # Old roots (another list or archive) are replaced.
    find "$cache" -mindepth 1 -maxdepth 1 -name 'bookworm-*' -exec rm -rf {} +
    mv "$tmp" "$root"
    trap - EXIT
fi
echo "$root"
