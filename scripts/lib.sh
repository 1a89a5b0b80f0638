# Shared helpers of the project's scripts. Source it; it defines no side effects.

TAVIREL_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TAVIREL_CACHE=${TAVIREL_CACHE:-/var/cache/tavirel-srtla}

die() { echo "error: $*" >&2; exit 1; }

# The root's folder, keyed by its package list.
buildroot_path() {
    local key
    key=$(sha256sum < "$TAVIREL_TOP/scripts/buildroot.packages" | cut -c1-16)
    echo "$TAVIREL_CACHE/root-$key"
}

# True when anything is mounted at or below the given path.
has_mounts_below() {
    local path
    path=$(readlink -f "$1")
    awk -v p="$path" '$5 == p || index($5, p "/") == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo
}

# Deletes a folder only when nothing is mounted inside it.
remove_tree_safely() {
    [ -e "$1" ] || return 0
    if has_mounts_below "$1"; then
        die "refusing to delete $1: something is still mounted inside it"
    fi
    rm -rf --one-file-system "$1"
}

# Runs a command inside a root with bubblewrap: the host's network, a private
# /tmp, /proc and /dev of its own, nothing mounted on the host. Extra bwrap
# arguments come before "--".
run_in_root() {
    local root=$1; shift
    local extra=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do extra+=("$1"); shift; done
    [ "${1:-}" = "--" ] && shift
    bwrap --bind "$root" / --proc /proc --dev /dev --perms 1777 --tmpfs /tmp \
        --perms 1777 --tmpfs /dev/shm \
        --ro-bind /etc/resolv.conf /etc/resolv.conf --die-with-parent \
        "${extra[@]}" "$@"
}
