# Shared helpers of the project's scripts. Source it; it defines no side effects.

TAVIREL_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TAVIREL_CACHE=${TAVIREL_CACHE:-/var/cache/tavirel-srtla}
. "$TAVIREL_TOP/scripts/debian.sh"

die() { echo "error: $*" >&2; exit 1; }

# The root's folder, keyed by its package list.
buildroot_path() {
    local key
    key=$(sha256sum < "$tavirel_packages" | cut -c1-16)
    echo "$tavirel_roots/root-$key"
}

# The build folder: TAVIREL_BUILD_DIR, or the root's own default.
build_dir_default() {
    echo "${TAVIREL_BUILD_DIR:-$tavirel_default_build}"
}

# True when the root has wine, which the Windows stages run their programs
# in: Debian testing carries none.
root_has_wine() {
    grep -qx 'wine64' "$tavirel_packages"
}

# Stops with one clear line in a root without wine. The Windows stages stay
# in the Debian 13 root: its Qt 6.8.2 is also the host Qt of the Windows Qt.
need_windows_root() {
    root_has_wine || die "the Windows build and its tests run in the Debian 13 root only: the $tavirel_root_name has no wine; run this without TAVIREL_DEBIAN"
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

# Stops with one clear line unless this runs as root.
need_root() {
    [ "$(id -u)" -eq 0 ] || die "the project's scripts need root (bubblewrap enters the build root as root); run them as root"
}

# The package mirror to make the root from: TAVIREL_MIRROR, or the first
# Debian source in the host's apt sources. Stops when those are not Debian's:
# debootstrap of Debian 13 would only fail later.
host_mirror() {
    local apt_dir=/etc/apt found
    if [ -n "${TAVIREL_MIRROR:-}" ]; then
        echo "$TAVIREL_MIRROR"
        return
    fi
    # One "URI SUITE..." line per source, from deb822 files and one-line lists.
    found=$(
        for file in "$apt_dir"/sources.list.d/*.sources; do
            [ -f "$file" ] || continue
            awk 'function flush() { if (uri != "" && binary && enabled) print uri, suites; uri = suites = ""; binary = 0; enabled = 1 }
                 BEGIN { enabled = 1 }
                 tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") binary = 1 }
                 tolower($1) == "enabled:" { enabled = tolower($2) != "no" }
                 tolower($1) == "uris:" { uri = $2 }
                 tolower($1) == "suites:" { $1 = ""; suites = $0 }
                 /^[[:space:]]*$/ { flush() }
                 END { flush() }' "$file"
        done
        for file in "$apt_dir"/sources.list "$apt_dir"/sources.list.d/*.list; do
            [ -f "$file" ] || continue
            awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^(https?|file):/) { print $i, $(i + 1); break } }' "$file"
        done
    )
    [ -n "$found" ] || die "no package mirror found in $apt_dir; set TAVIREL_MIRROR to a Debian mirror"
    local uri suites suite
    while read -r uri suites; do
        for suite in $suites; do
            case "${suite%%-*}" in
                buster|bullseye|bookworm|trixie|forky|duke|sid|oldstable|stable|testing|unstable)
                    case "$suite" in *-security|*-updates|*-backports) ;; *) echo "$uri"; return ;; esac ;;
            esac
        done
    done <<<"$found"
    die "the apt sources in $apt_dir are not Debian's (suites: $(awk '{ $1 = ""; print }' <<<"$found" | xargs -n 1 | sort -u | xargs)); set TAVIREL_MIRROR to a Debian mirror"
}

# The bwrap arguments that enter a root writable, for making it.
writable_root_args() {
    root_args=(--bind "$1" /)
}

# The bwrap arguments that show a root read-only, so that no run can change
# the next: every top-level folder of the root read-only on a scratch /, and
# fresh, empty /root (the home), /run and /var/tmp. The paths given after the
# root are bind targets to come (the checkout): the folders on their way are
# opened up the same way, so that bwrap can make their mount points without
# writing into the root.
readonly_root_args() {
    local root=$1; shift
    root_args=()
    readonly_tree_args "$root" "" "$@"
    root_args+=(--perms 0700 --tmpfs /root --tmpfs /run --perms 1777 --dir /run/lock --perms 1777 --tmpfs /var/tmp)
}

# Adds to root_args: the entries of the root's folder $1 (seen at $2) bound
# read-only, except those on the way to the paths after them (relative to $2).
readonly_tree_args() {
    local source=$1 target=$2 name path inner
    shift 2
    while IFS= read -r name; do
        case "$target/$name" in /.complete|/proc|/dev|/tmp|/root|/run|/var/tmp) continue ;; esac
        inner=()
        for path in "$@"; do
            if [ "${path%%/*}" = "$name" ]; then inner+=("${path#"$name"}"); fi
        done
        if [ ${#inner[@]} -gt 0 ] && [ -d "$source/$name" ] && [ ! -L "$source/$name" ]; then
            # On the way to a mount point: a scratch folder holding the rest.
            local rest=()
            for path in "${inner[@]}"; do
                path=${path#/}
                if [ -n "$path" ]; then rest+=("$path"); fi
            done
            root_args+=(--dir "$target/$name")
            if [ ${#rest[@]} -gt 0 ]; then readonly_tree_args "$source/$name" "$target/$name" "${rest[@]}"; fi
        elif [ -L "$source/$name" ]; then
            root_args+=(--symlink "$(readlink "$source/$name")" "$target/$name")
        else
            root_args+=(--ro-bind "$source/$name" "$target/$name")
        fi
    done < <(find "$source" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)
}

# Runs a command inside a root with bubblewrap: the host's network, a private
# /tmp, /proc and /dev of its own, nothing mounted on the host. The root's
# mounts come from root_args (writable_root_args or readonly_root_args); extra
# bwrap arguments come before "--".
run_in_root() {
    local extra=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do extra+=("$1"); shift; done
    [ "${1:-}" = "--" ] && shift
    bwrap "${root_args[@]}" --proc /proc --dev /dev --perms 1777 --tmpfs /tmp \
        --perms 1777 --tmpfs /dev/shm \
        --ro-bind /etc/resolv.conf /etc/resolv.conf --die-with-parent \
        "${extra[@]}" "$@"
}
