#!/usr/bin/env bash
# The drive copy (halvena-tool drive) against real file systems mounted from
# images: a FAT drive, a drive that fills up halfway through a package, and
# read-only disks on either side. Needs root to mount; a section whose mount is
# refused is skipped with the reason. Everything mounted or made here is removed
# at the end, also when a check fails.
#
# FAT32 cannot hold a file of 4 GiB or more: such a copy fails with EFBIG like
# any other write error, is reported as a failed file and leaves no partial file.
# It is not exercised here (it would need a 4 GiB image).
set -uo pipefail
tool=$(realpath "$1")

work=$(mktemp -d /tmp/halvena-drive.XXXXXX)
mounts=()
cleanup() {
    local m i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
        m=${mounts[i]}
        umount "$m" 2>/dev/null || fusermount -u "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
    echo "FAIL: $*" >&2
    [ -n "${out:-}" ] && printf '%s\n' "--- last output:" "$out" >&2
    [ -s "$work/tool.log" ] && { echo "--- log:"; grep -E 'copyFile|refus|Refus' "$work/tool.log" | tail -n 12; } >&2
    exit 1
}
ran=0
skipped=()
skip() { skipped+=("$1"); echo "skipping $1" >&2; }

# A private home per role: HOME/Halvena is the data root with Media, Databases, Packages.
use_home() {
    export HOME="$work/$1" XDG_CONFIG_HOME="$work/$1/.config" XDG_DATA_HOME="$work/$1/.local/share"
    mkdir -p "$HOME/Halvena/Media" "$HOME/Halvena/Packages" "$HOME/Halvena/Databases"
}
media() { echo "$HOME/Halvena/Media"; }

# Runs the tool; sets out and rc.
drive() {
    out=$("$tool" drive "$@" 2>>"$work/tool.log")
    rc=$?
}
has_line() { grep -qxF -- "$1" <<<"$out" || fail "no line \"$1\""; }
has_text() { grep -qF -- "$1" <<<"$out" || fail "no text \"$1\""; }
no_leftovers() {  # no temporary copies anywhere below $1
    local left
    left=$(find "$1" -name '.*.copy.*' 2>/dev/null)
    [ -z "$left" ] || fail "temporary copies left: $left"
}
same() { cmp -s "$1" "$2" || fail "$2 differs from $1"; }

mount_error=
mount_tmpfs() {  # folder, size, [ro]; the reason of a refusal in mount_error
    mkdir -p "$1"
    if ! mount_error=$(mount -t tmpfs -o "size=$2${3:+,$3}" halvena-test "$1" 2>&1); then
        return 1
    fi
    mounts+=("$1")
}

# --- FAT -------------------------------------------------------------------
fat_section() {
    local img="$work/fat.img" mnt="$work/fat"
    mkdir -p "$mnt"
    truncate -s 40M "$img"
    # (fusefat shows the volume label as a file; named "HALVENA" it would stand in the
    # way of the "Halvena" folder, FAT names being blind to case.)
    mkfs.vfat -F 32 -n STICK "$img" >/dev/null || fail "mkfs.vfat"
    local err
    # The kernel's driver where there is one, else the FUSE one.
    if err=$(mount -t vfat -o loop "$img" "$mnt" 2>&1); then
        mounts+=("$mnt")
    elif command -v fusefat >/dev/null && err2=$(fusefat -o rw+ "$img" "$mnt" 2>&1 >/dev/null) &&
        mountpoint -q "$mnt"; then
        mounts+=("$mnt")
    else
        skip "FAT: mounting refused: $err ${err2:-}"
        return
    fi
    ran=$((ran + 1))

    use_home fat-local
    mkdir -p "$(media)/Talks"
    printf 'first talk' >"$(media)/Talks/one.m4v"
    printf 'second talk' >"$(media)/Talks/two.m4v"
    printf 'when' >"$(media)/Talks/What?.m4v"
    printf 'at ten' >"$(media)/Talks/Time 10:30.m4v"
    # An odd second: FAT keeps modification times in steps of two.
    touch -d '2020-01-01 10:00:01' "$(media)/Talks/one.m4v"
    "$tool" package build Talks >/dev/null 2>&1 || fail "package build"

    drive export Talks "$mnt"
    [ "$rc" = 1 ] || fail "export to FAT exited $rc"
    has_line "Some files failed."
    has_line "2 of 4 Files Failed"
    has_text "Target: $mnt/Halvena/Media/Talks/What?.m4v\""
    has_text "Target: $mnt/Halvena/Media/Talks/Time 10:30.m4v\""
    has_line "4 files: 2 copied, 0 up to date, 2 failed"
    same "$(media)/Talks/one.m4v" "$mnt/Halvena/Media/Talks/one.m4v"
    same "$(media)/Talks/two.m4v" "$mnt/Halvena/Media/Talks/two.m4v"
    same "$HOME/Halvena/Packages/Talks.sharingpackage" "$mnt/Halvena/Packages/Talks.sharingpackage"
    no_leftovers "$mnt"
    [ "$(stat -c %Y "$mnt/Halvena/Media/Talks/one.m4v")" != "$(stat -c %Y "$(media)/Talks/one.m4v")" ] ||
        fail "FAT kept an odd second"

    # Again: sizes match, so only the package file is written, whatever the times say.
    drive export Talks "$mnt"
    has_line "4 files: 0 copied, 2 up to date, 2 failed"
    grep -qE 'Copying: Talks/(one|two).m4v' <<<"$out" && fail "a file was copied again"
    has_line "Copying Sharing Package"

    # Back from the drive into another machine: what the drive holds arrives.
    use_home fat-other
    drive import "$mnt/Halvena/Packages/Talks.sharingpackage"
    [ "$rc" = 1 ] || fail "import from FAT exited $rc"
    has_line "2 of 4 Files Failed"
    same "$work/fat-local/Halvena/Media/Talks/two.m4v" "$(media)/Talks/two.m4v"
    same "$mnt/Halvena/Packages/Talks.sharingpackage" "$HOME/Halvena/Packages/Talks.sharingpackage"
}

# --- a drive that fills up ---------------------------------------------------
# Four files of 100 KiB with room for about two and a half: the third copy fails
# halfway, the fourth at once. Its old version on the drive must survive whole.
full_section() {
    local mnt="$work/full"
    if ! mount_tmpfs "$mnt" 1m; then
        skip "full drive: mounting refused: $mount_error"
        return
    fi
    ran=$((ran + 1))
    use_home full-local
    mkdir -p "$(media)/Big"
    for f in a b c d; do head -c 102400 /dev/urandom >"$(media)/Big/$f.bin"; done
    "$tool" package build Big >/dev/null 2>&1 || fail "package build"
    mkdir -p "$mnt/Halvena/Media/Big"
    printf 'old' >"$mnt/Halvena/Media/Big/c.bin"
    fill "$mnt" 250

    drive export Big "$mnt"
    [ "$rc" = 1 ] || fail "export to a full drive exited $rc"
    has_line "Some files failed."
    has_line "2 of 4 Files Failed"
    has_text "2 files failed. Please try again later. Files:"
    same "$(media)/Big/a.bin" "$mnt/Halvena/Media/Big/a.bin"
    [ "$(cat "$mnt/Halvena/Media/Big/c.bin")" = old ] || fail "the old c.bin was replaced by a partial copy"
    [ ! -e "$mnt/Halvena/Media/Big/d.bin" ] || fail "a partial d.bin is left"
    no_leftovers "$mnt"

    rm -f "$mnt/filler"
    drive export Big "$mnt"
    [ "$rc" = 0 ] || fail "export after freeing space exited $rc"
    has_line "Complete"
    has_line "4 files: 2 copied, 2 up to date, 0 failed"
    for f in a b c d; do same "$(media)/Big/$f.bin" "$mnt/Halvena/Media/Big/$f.bin"; done

    # The same on this machine's side: a full media disk while updating from a drive.
    local source="$work/full/Halvena/Packages/Big.sharingpackage"
    use_home full-other
    mount_tmpfs "$(media)" 1m || fail "second tmpfs: $mount_error"
    mkdir -p "$(media)/Big"
    printf 'old' >"$(media)/Big/c.bin"
    fill "$(media)" 250
    drive import "$source"
    [ "$rc" = 1 ] || fail "import onto a full disk exited $rc"
    has_line "2 of 4 Files Failed"
    [ "$(cat "$(media)/Big/c.bin")" = old ] || fail "the local c.bin was replaced by a partial copy"
    [ ! -e "$(media)/Big/d.bin" ] || fail "a partial local d.bin is left"
    no_leftovers "$(media)"
    rm -f "$(media)/filler"
    drive import "$source"
    [ "$rc" = 0 ] || fail "import after freeing space exited $rc"
    for f in a b c d; do same "$work/full-local/Halvena/Media/Big/$f.bin" "$(media)/Big/$f.bin"; done
}

# Leaves about $2 KiB free on the file system of folder $1.
fill() {
    local avail
    avail=$(df --output=avail -B1024 "$1" | tail -1 | tr -d ' ')
    [ "$avail" -gt "$2" ] || fail "no room to fill $1"
    head -c $(((avail - $2) * 1024)) /dev/zero >"$1/filler" || fail "filler"
}

# --- read-only disks -----------------------------------------------------------
readonly_section() {
    local mnt="$work/ro"
    if ! mount_tmpfs "$mnt" 1m ro; then
        skip "read-only: mounting refused: $mount_error"
        return
    fi
    ran=$((ran + 1))
    use_home ro-local
    mkdir -p "$(media)/Talks"
    for f in a b c; do printf '%s' "$f$f$f" >"$(media)/Talks/$f.m4v"; done
    "$tool" package build Talks >/dev/null 2>&1 || fail "package build"

    # To a read-only drive: the three files fail, and the package file too.
    drive export Talks "$mnt"
    [ "$rc" = 1 ] || fail "export to a read-only drive exited $rc"
    has_line "Some files failed."
    has_line "4 of 3 Files Failed"

    # From a drive onto a read-only media disk: the files fail, the package
    # (in the writable packages folder) arrives.
    local stick="$work/ro-stick/Halvena"
    mkdir -p "$stick/Media" "$stick/Packages"
    cp -r "$(media)/Talks" "$stick/Media/"
    cp "$HOME/Halvena/Packages/Talks.sharingpackage" "$stick/Packages/"
    use_home ro-other
    mount_tmpfs "$(media)" 1m ro || fail "second read-only tmpfs: $mount_error"
    drive import "$stick/Packages/Talks.sharingpackage"
    [ "$rc" = 1 ] || fail "import onto a read-only disk exited $rc"
    has_line "Sync failed."
    has_line "Please make sure your target disk is writable."
    has_line "All 3 Files Failed"
    same "$stick/Packages/Talks.sharingpackage" "$HOME/Halvena/Packages/Talks.sharingpackage"
}

# Wrong use (2) and missing packages or folders (1) are refused before anything is copied.
use_home usage
for case in "2" "2 export" "2 export Talks" "2 import" "2 sideways a b" "1 export Missing $work" \
            "1 import $work/none.sharingpackage"; do
    want=${case%% *} args=${case#"$want"}
    # shellcheck disable=SC2086
    drive $args
    [ "$rc" = "$want" ] || fail "halvena-tool drive$args exited $rc, want $want"
done

if [ "$(id -u)" != 0 ]; then
    echo "skipping: mounting file systems needs root" >&2
    exit 77
fi
fat_section
full_section
readonly_section
if [ "$ran" = 0 ]; then
    echo "skipped every section: ${skipped[*]}" >&2
    exit 77
fi
echo "drive mounts: ok ($ran sections${skipped:+, skipped: ${skipped[*]}})"
