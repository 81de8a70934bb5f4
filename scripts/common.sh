# Shared settings of the build scripts; sourced, not run.
# The build root lives outside the checkout so that every clone on this
# machine reuses it. Override with SUITE_ROOTFS.
SUITE_ROOTFS="${SUITE_ROOTFS:-/var/cache/media-suite/rootfs}"
SUITE_CHECKOUT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"
SUITE_PACKAGES="$SUITE_CHECKOUT/scripts/packages.txt"

say() { printf '[%s] %s\n' "$(basename "$0")" "$*" >&2; }
die() { printf '[%s] error: %s\n' "$(basename "$0")" "$*" >&2; exit 1; }

# Reads the package list without comments and blank lines.
suite_package_list() { sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$SUITE_PACKAGES" | tr -s ' \t' '\n\n' | sed '/^$/d'; }


# True when the host has the libraries at the versions the project needs:
# every pkg-config module of versions.txt (miniaudio, a header alone, is
# left to the configure step).
suite_native_ok() {
    [ -n "${SUITE_FORCE_ROOT:-}" ] && return 1
    command -v pkg-config >/dev/null 2>&1 || return 1
    local name version
    while IFS='=' read -r name version; do
        case "$name" in ''|'#'*|miniaudio) continue;; esac
        pkg-config --atleast-version="$version" "$name" 2>/dev/null || return 1
    done <"$SUITE_CHECKOUT/versions.txt"
}

# The root is ready when every listed package has been installed into it
# (the root keeps the list of what it was given in .suite-packages).
suite_root_ready() {
    [ -f "$SUITE_ROOTFS/.suite-packages" ] || return 1
    [ -z "$(suite_package_list | sort -u | comm -23 - <(sort -u "$SUITE_ROOTFS/.suite-packages"))" ]
}
