#!/usr/bin/env bash
# The scripts' early refusals, for real: each case runs a script the way a
# user would (as nobody, with a cache on a full or read-only filesystem, on a
# host with other apt sources) and expects it to stop at once with one line,
# "error: ...". Runs on the host, as root, in seconds; the mounts it needs
# live in private mount namespaces and vanish with them. The cases of making
# a root run twice: on the host as it is, and with debootstrap and bwrap
# hidden, as on a machine that has never built the project, where the script
# goes on to install them.
set -euo pipefail
. "$(dirname "$0")/../../scripts/lib.sh"
need_root
cd "$TAVIREL_TOP"
unset TAVIREL_MIRROR

scratch=$(mktemp -d /tmp/tavirel-early-errors.XXXXXX)
trap 'remove_tree_safely "$scratch"' EXIT
failures=0

# Fake apt configurations. The mirror addresses lead nowhere, so that a check
# that lets a case through ends in debootstrap, or in installing the host's
# tools, at once, not in a download.
mkdir -p "$scratch/apt-debian/sources.list.d" "$scratch/apt-debian-list/sources.list.d" \
    "$scratch/apt-other/sources.list.d" "$scratch/apt-empty/sources.list.d"
cat > "$scratch/apt-debian/sources.list.d/debian.sources" <<'SOURCES'
Types: deb
URIs: file:///nonexistent/debian-security
Suites: trixie-security
Components: main

Types: deb-src
URIs: file:///nonexistent/sources
Suites: trixie
Components: main

Types: deb
URIs: file:///nonexistent/debian
Suites: trixie trixie-updates
Components: main
SOURCES
cat > "$scratch/apt-debian-list/sources.list" <<'SOURCES'
# deb file:///nonexistent/commented trixie main
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] file:///nonexistent/listed bookworm main
SOURCES
cat > "$scratch/apt-other/sources.list.d/other.sources" <<'SOURCES'
Types: deb
URIs: file:///nonexistent/other
Suites: noble noble-updates
Components: main universe
SOURCES
mkdir -p "$scratch/readonly" "$scratch/small" "$scratch/empty" "$scratch/config"
: > "$scratch/file"

# A case that gets as far as installing the host's tools runs apt-get against
# its fake sources: apt's lists, cache and logs are fresh tmpfs in the case's
# namespace and dpkg's database is read-only there, so the host's apt state
# stays as it was.
keep_host_apt="mount --bind /var/lib/dpkg /var/lib/dpkg; mount -o remount,bind,ro /var/lib/dpkg"
for dir in /var/lib/apt /var/cache/apt /var/log/apt; do
    if [ -d "$dir" ]; then keep_host_apt+="; mount -t tmpfs tmpfs $dir"; fi
done

# Shell lines that hide debootstrap and bwrap in a case's namespace: each
# folder of PATH that holds one is covered by a read-only overlay whose top
# layer has a whiteout in its place. A non-executable file bound over it would
# not do: bash's command -v still names such a file.
mkdir "$scratch/hide"
hide_host_tools="mount -t tmpfs tmpfs $scratch/hide"
hidden=0
while IFS= read -r dir; do
    hidden=$((hidden + 1))
    hide_host_tools+="; mkdir $scratch/hide/$hidden"
    for tool in debootstrap bwrap; do
        if [ -e "$dir/$tool" ]; then hide_host_tools+="; mknod $scratch/hide/$hidden/$tool c 0 0"; fi
    done
    hide_host_tools+="; mount -t overlay overlay -o lowerdir=$scratch/hide/$hidden:$dir $dir"
done < <(for path in $(type -a -P debootstrap bwrap); do readlink -f "${path%/*}"; done | sort -u)

# expect NAME PATTERN SETUP COMMAND...: runs COMMAND in a private mount
# namespace after the shell lines of the pass (pass_setup, named by pass_name)
# and SETUP, with the root of this checkout uncached (an empty cache) unless
# SETUP says otherwise. It must fail with exactly one line on stderr that
# matches "error: PATTERN", or, for a PATTERN starting with "+", print a line
# matching the rest and go on.
pass_name="" pass_setup=""
expect() {
    local name=$1$pass_name pattern=$2 setup=$3 status=0
    shift 3
    unshare --mount --propagation private env TAVIREL_CACHE="$scratch/empty" bash -c "
        set -e
        $keep_host_apt
        $pass_setup
        $setup
        exec \"\$@\"" expect "$@" > "$scratch/out" 2> "$scratch/err" < /dev/null || status=$?
    local lines
    lines=$(wc -l < "$scratch/err")
    if [ "${pattern:0:1}" = + ]; then
        if grep -q -E -- "${pattern:1}" "$scratch/err"; then
            echo "early_errors: ok: $name"
            return
        fi
    elif [ "$status" -ne 0 ] && [ "$lines" -eq 1 ] && grep -q -E -- "^error: .*$pattern" "$scratch/err"; then
        echo "early_errors: ok: $name: $(cat "$scratch/err")"
        return
    fi
    echo "early_errors: FAILED: $name (status $status, expected \"$pattern\"), stderr:" >&2
    sed 's/^/    /' "$scratch/err" >&2
    failures=$((failures + 1))
}

as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
if "${as_nobody[@]}" test -r scripts/lib.sh; then
    # With the shared, cached root too: the check must not depend on making one.
    for script in buildroot in-root build test run bench fuzz install-plugin check-windows-build; do
        expect "scripts/$script as nobody" "need root" "export TAVIREL_CACHE=$TAVIREL_CACHE" \
            "${as_nobody[@]}" bash "scripts/$script" "$scratch/config"
    done
    expect "scripts/buildroot as nobody, no root cached" "need root" "" "${as_nobody[@]}" bash scripts/buildroot
else
    echo "early_errors: skipped the cases as nobody: nobody cannot read $TAVIREL_TOP"
fi

expect "TAVIREL_DEBIAN names no root we make" "TAVIREL_DEBIAN=sid is not known" "export TAVIREL_DEBIAN=sid" \
    bash scripts/build
# The Windows stages need wine, which the testing root lacks: refused before
# any work, the Windows Qt's cache entry included.
for script in check-windows-build build-windows-qt build-windows test-windows windows-under-wine; do
    expect "scripts/$script in the testing root" "run in the Debian 13 root only: the Debian testing root has no wine" \
        "export TAVIREL_DEBIAN=testing" bash "scripts/$script" program.exe
done

# The refusals and choices of making a root.
making_cases() {
    expect "cache is a file" "cache $scratch/file cannot be written" "export TAVIREL_CACHE=$scratch/file" \
        bash scripts/buildroot
    expect "cache below a file" "cannot be written" "export TAVIREL_CACHE=$scratch/file/cache" \
        bash scripts/in-root true
    expect "cache on a read-only filesystem" "cannot be written" \
        "mount -t tmpfs -o ro,size=1m tmpfs $scratch/readonly; export TAVIREL_CACHE=$scratch/readonly" \
        bash scripts/buildroot
    expect "cache on a small filesystem" "has 64 MB free; making the build root needs [0-9]+ MB" \
        "mount -t tmpfs -o size=64m tmpfs $scratch/small; export TAVIREL_CACHE=$scratch/small
         mount --bind $scratch/apt-debian /etc/apt" \
        bash scripts/buildroot
    expect "apt sources of another distribution" "not Debian's \(suites: noble noble-updates\); set TAVIREL_MIRROR" \
        "mount --bind $scratch/apt-other /etc/apt" bash scripts/buildroot
    expect "no apt sources" "no package mirror found in /etc/apt; set TAVIREL_MIRROR" \
        "mount --bind $scratch/apt-empty /etc/apt" bash scripts/buildroot
    expect "TAVIREL_MIRROR overrides other sources" "+making the build root in .* from file:///nonexistent/chosen$" \
        "mount --bind $scratch/apt-other /etc/apt; export TAVIREL_MIRROR=file:///nonexistent/chosen" bash scripts/buildroot
    expect "Debian's sources, deb822" "+making the build root in .* from file:///nonexistent/debian$" \
        "mount --bind $scratch/apt-debian /etc/apt" bash scripts/buildroot
    expect "Debian's sources, one-line list" "+making the build root in .* from file:///nonexistent/listed$" \
        "mount --bind $scratch/apt-debian-list /etc/apt" bash scripts/buildroot
    # Each Debian's root in a folder of its own, keyed by its own package list,
    # so that neither's clean-up of older roots reaches the other.
    local debian key
    for debian in "" testing; do
        key=$(sha256sum < "scripts/buildroot${debian:+-$debian}.packages" | cut -c1-16)
        expect "the root of TAVIREL_DEBIAN=$debian" \
            "+making the build root in $scratch/empty/${debian:+$debian/}root-$key from file:///nonexistent/debian$" \
            "mount --bind $scratch/apt-debian /etc/apt; export TAVIREL_DEBIAN=$debian" bash scripts/buildroot
    done
}
making_cases
pass_name=" (debootstrap and bwrap hidden)" pass_setup=$hide_host_tools
making_cases
# Proof that the hiding works.
expect "the script finds neither and sets out to install them" "+^installing on the host: debootstrap bubblewrap$" \
    "mount --bind $scratch/apt-debian /etc/apt" bash scripts/buildroot

[ "$failures" -eq 0 ] || die "early_errors: $failures case(s) failed"
echo "early_errors: passed"
