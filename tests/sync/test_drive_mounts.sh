#!/usr/bin/env bash
# The drive copy (halvena-tool drive) against real file systems mounted from
# images: a FAT drive (names it cannot hold, names that differ only in capitals),
# drives and disks without room or without inodes, and read-only disks on either
# side; with strace, that every copy is flushed before it takes its name and the
# drive before the copy ends. Needs root to mount; a section whose mount is
# refused is skipped with the reason. Everything mounted or made here is removed
# at the end, also when a check fails.
#
# FAT32 cannot hold a file of 4 GiB or more: such a copy fails with EFBIG like
# any other write error, is reported as a failed file and leaves no partial file.
# It is not exercised here (it would need a 4 GiB image).
set -uo pipefail
tool=$(realpath "$1")
umask 022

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

# Runs the tool; sets out, err (its standard error) and rc.
drive() {
    out=$("$tool" drive "$@" 2>"$work/err")
    rc=$?
    err=$(cat "$work/err")
    cat "$work/err" >>"$work/tool.log"
}
has_line() { grep -qxF -- "$1" <<<"$out" || fail "no line \"$1\""; }
has_text() { grep -qF -- "$1" <<<"$out" || fail "no text \"$1\""; }
lacks_text() { ! grep -qF -- "$1" <<<"$out" || fail "unexpected text \"$1\""; }
err_line() { grep -qxE -- "$1" <<<"$err" || fail "no line /$1/ on standard error: $err"; }
# A copy refused before it started: exit 1, the reason on standard error, nothing said to be copied.
refused() {
    [ "$rc" = 1 ] || fail "refused copy exited $rc"
    err_line "$1"
    lacks_text "Complete"
    lacks_text "Files Failed"
    lacks_text "Copying"
}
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
    # (Why FAT refuses the name depends on the driver.)
    has_text "Talks/What?.m4v: "
    has_text "Talks/Time 10:30.m4v: "
    has_line "The Sharing Package was not copied to the drive: 2 of its files are not there."
    has_line "4 files: 2 copied, 0 up to date, 2 failed"
    same "$(media)/Talks/one.m4v" "$mnt/Halvena/Media/Talks/one.m4v"
    same "$(media)/Talks/two.m4v" "$mnt/Halvena/Media/Talks/two.m4v"
    [ ! -e "$mnt/Halvena/Packages/Talks.sharingpackage" ] || fail "a package listing missing files is on the drive"
    no_leftovers "$mnt"
    [ "$(stat -c %Y "$mnt/Halvena/Media/Talks/one.m4v")" != "$(stat -c %Y "$(media)/Talks/one.m4v")" ] ||
        fail "FAT kept an odd second"

    # Without the names FAT cannot hold: sizes match, so only the package file is written.
    rm "$(media)/Talks/What?.m4v" "$(media)/Talks/Time 10:30.m4v"
    "$tool" package build Talks >/dev/null 2>&1 || fail "package build"
    drive export Talks "$mnt"
    [ "$rc" = 0 ] || fail "second export to FAT exited $rc"
    has_line "2 files: 0 copied, 2 up to date, 0 failed"
    grep -qE 'Copying: Talks/(one|two).m4v' <<<"$out" && fail "a file was copied again"
    has_line "Copying Sharing Package"
    has_line "Complete"
    same "$HOME/Halvena/Packages/Talks.sharingpackage" "$mnt/Halvena/Packages/Talks.sharingpackage"

    # Back from the drive into another machine: what the drive holds arrives.
    use_home fat-other
    drive import "$mnt/Halvena/Packages/Talks.sharingpackage"
    [ "$rc" = 0 ] || fail "import from FAT exited $rc"
    same "$work/fat-local/Halvena/Media/Talks/two.m4v" "$(media)/Talks/two.m4v"
    same "$mnt/Halvena/Packages/Talks.sharingpackage" "$HOME/Halvena/Packages/Talks.sharingpackage"

    # Two entries whose names differ only in capitals are one file on FAT: the
    # second must fail, not pass as up to date because the first stands in its place.
    use_home fat-case
    mkdir -p "$(media)/Cases"
    printf 'upper' >"$(media)/Cases/Clip.m4v"
    printf 'lower' >"$(media)/Cases/clip.m4v"
    "$tool" package build Cases >/dev/null 2>&1 || fail "package build"
    drive export Cases "$mnt"
    [ "$rc" = 1 ] || fail "export of names differing in capitals exited $rc"
    has_line "1 of 2 Files Failed"
    has_text "is the same file on the drive as"
    has_line "2 files: 1 copied, 0 up to date, 1 failed"
    [ ! -e "$mnt/Halvena/Packages/Cases.sharingpackage" ] || fail "the package names a file the drive lacks"
    # Imported from such a drive, the second name would read the first name's file.
    mkdir -p "$mnt/Halvena/Packages"
    cp "$HOME/Halvena/Packages/Cases.sharingpackage" "$mnt/Halvena/Packages/"
    use_home fat-case-other
    drive import "$mnt/Halvena/Packages/Cases.sharingpackage"
    [ "$rc" = 1 ] || fail "import of names differing in capitals exited $rc"
    has_text "is the same file on the drive as"
    [ "$(ls "$(media)/Cases" | wc -l)" = 1 ] || fail "both names were imported from one FAT file"
    # A drive that tells them apart takes both.
    use_home fat-case
    mkdir -p "$work/plain"
    drive export Cases "$work/plain"
    [ "$rc" = 0 ] || fail "export of names differing in capitals to a plain folder exited $rc"
    same "$(media)/Cases/Clip.m4v" "$work/plain/Halvena/Media/Cases/Clip.m4v"
    same "$(media)/Cases/clip.m4v" "$work/plain/Halvena/Media/Cases/clip.m4v"

    # Copies go in batches of 64, flushed and named together. Clip.m4v ends the first
    # batch, so the case check for clip.m4v must find it named; every copy of every
    # batch is flushed before its name and each folder after its last.
    use_home fat-batches
    mkdir -p "$(media)/Batches"
    local i
    for i in $(seq -w 0 62); do printf 'b%s' "$i" >"$(media)/Batches/B$i.m4v"; done
    printf 'upper' >"$(media)/Batches/Clip.m4v"
    printf 'lower' >"$(media)/Batches/clip.m4v"
    for i in $(seq -w 0 79); do printf 'd%s' "$i" >"$(media)/Batches/d$i.m4v"; done
    "$tool" package build Batches >/dev/null 2>&1 || fail "package build"
    traced export Batches "$mnt"
    [ "$rc" = 1 ] || fail "export of 145 files, two differing in capitals, exited $rc"
    has_line "1 of 145 Files Failed"
    has_text 'Batches/clip.m4v: it is the same file on the drive as "Batches/Clip.m4v"'
    has_line "145 files: 144 copied, 0 up to date, 1 failed"
    same "$(media)/Batches/Clip.m4v" "$mnt/Halvena/Media/Batches/Clip.m4v"
    for i in $(seq -w 0 62); do same "$(media)/Batches/B$i.m4v" "$mnt/Halvena/Media/Batches/B$i.m4v"; done
    for i in $(seq -w 0 79); do same "$(media)/Batches/d$i.m4v" "$mnt/Halvena/Media/Batches/d$i.m4v"; done
    flushed 144
    no_leftovers "$mnt"
}

# --- a drive that fills up ---------------------------------------------------
# Four files of 100 KiB with room for about two and a half: the copy is refused
# before it starts, saying how much room is missing, and nothing is written.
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
    chmod 600 "$(media)/Big/a.bin"
    "$tool" package build Big >/dev/null 2>&1 || fail "package build"
    mkdir -p "$mnt/Halvena/Media/Big"
    printf 'old' >"$mnt/Halvena/Media/Big/c.bin"
    fill "$mnt" 250

    drive export Big "$mnt"
    refused "The drive needs [0-9]+ MB more"
    has_line "$err"  # the alert says the same
    [ "$(cat "$mnt/Halvena/Media/Big/c.bin")" = old ] || fail "the old c.bin was replaced"
    [ ! -e "$mnt/Halvena/Media/Big/a.bin" ] || fail "a file was copied to a drive without room"
    [ ! -e "$mnt/Halvena/Packages/Big.sharingpackage" ] || fail "the package file was written"
    no_leftovers "$mnt"

    rm -f "$mnt/filler"
    traced export Big "$mnt"
    [ "$rc" = 0 ] || fail "export after freeing space exited $rc"
    has_line "Complete"
    has_line "4 files: 4 copied, 0 up to date, 0 failed"
    for f in a b c d; do same "$(media)/Big/$f.bin" "$mnt/Halvena/Media/Big/$f.bin"; done
    # A copy is a new file: 0666 less the umask, whatever the source allowed.
    [ "$(stat -c %a "$mnt/Halvena/Media/Big/a.bin")" = 644 ] ||
        fail "a.bin has mode $(stat -c %a "$mnt/Halvena/Media/Big/a.bin")"
    flushed 5

    # The same on this machine's side: a full media disk while updating from a drive.
    local source="$work/full/Halvena/Packages/Big.sharingpackage"
    use_home full-other
    mount_tmpfs "$(media)" 1m || fail "second tmpfs: $mount_error"
    mkdir -p "$(media)/Big"
    printf 'old' >"$(media)/Big/c.bin"
    fill "$(media)" 250
    drive import "$source"
    refused "The folder $(media) needs [0-9]+ MB more"
    [ "$(cat "$(media)/Big/c.bin")" = old ] || fail "the local c.bin was replaced"
    [ ! -e "$(media)/Big/a.bin" ] || fail "a file was copied to a disk without room"
    [ ! -e "$HOME/Halvena/Packages/Big.sharingpackage" ] || fail "the package was installed"
    no_leftovers "$(media)"
    rm -f "$(media)/filler"
    drive import "$source"
    [ "$rc" = 0 ] || fail "import after freeing space exited $rc"
    for f in a b c d; do same "$work/full-local/Halvena/Media/Big/$f.bin" "$(media)/Big/$f.bin"; done

    # Room enough but no inodes left: every file fails, and the alert says why.
    local inodes="$work/inodes" n=0
    mount_tmpfs "$inodes" 1m nr_inodes=6 || fail "tmpfs without inodes: $mount_error"
    mkdir -p "$inodes/Halvena/Media/Big" "$inodes/Halvena/Packages"
    while touch "$inodes/taken$((++n))" 2>/dev/null; do :; done
    use_home full-local
    drive export Big "$inodes"
    [ "$rc" = 1 ] || fail "export to a drive without inodes exited $rc"
    has_line "Sync failed."
    has_line "All 4 Files Failed"
    has_line "Big/a.bin: No space left on device"
    has_line "The Sharing Package was not copied to the drive: 4 of its files are not there."
    [ -z "$(ls "$inodes/Halvena/Packages")" ] || fail "the package file was written"
    no_leftovers "$inodes"
}

# Runs drive like drive(), under strace when there is one, recording the
# flushes and renames.
traced() {
    if ! command -v strace >/dev/null; then
        echo "skipping the flush check: no strace" >&2
        rm -f "$work/trace"
        drive "$@"
        return
    fi
    out=$(strace -f -y -qq -e trace=fsync,fdatasync,syncfs,rename,renameat,renameat2 -o "$work/trace" \
        "$tool" drive "$@" 2>"$work/err")
    rc=$?
    err=$(cat "$work/err")
}

# Every copy traced above was flushed before its rename and its folder after it,
# and the drive's file system after the last one; $1 renames in all.
flushed() {
    [ -e "$work/trace" ] || return 0
    awk -v want="$1" '
        # The path strace -y prints for the first descriptor of a call.
        function fdpath(line,   a, b) { a = index(line, "<"); b = index(line, ">"); return substr(line, a + 1, b - a - 1) }
        /fsync\(/ { synced[fdpath($0)] = NR }
        /syncfs\(/ { syncfs = NR }
        /renameat2?\(.* = 0$/ {
            dir = fdpath($0)
            split($0, q, "\"")
            temp = dir "/" q[2]
            if (!(temp in synced)) { print "renamed unflushed: " temp; bad = 1 }
            renamed[dir] = NR
            last = NR
            count++
        }
        END {
            for (d in renamed) if (!(d in synced) || synced[d] < renamed[d]) { print "folder not flushed: " d; bad = 1 }
            if (syncfs < last) { print "no syncfs after the last rename"; bad = 1 }
            if (count != want) { print "renames: " count ", want " want; bad = 1 }
            exit bad
        }' "$work/trace" || fail "flushes: see above (trace in $work/trace)"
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

    # To a read-only drive, with and without its folder: refused, nothing copied.
    drive export Talks "$mnt"
    refused "The drive is read-only"
    local ro2="$work/ro2"
    mount_tmpfs "$ro2" 1m || fail "tmpfs: $mount_error"
    mkdir -p "$ro2/Halvena/Media"
    mount -o remount,ro "$ro2" || fail "remount read-only"
    drive export Talks "$ro2"
    refused "The drive is read-only"

    # From a drive onto a read-only media disk: refused, and the package is not installed.
    local stick="$work/ro-stick/Halvena"
    mkdir -p "$stick/Media" "$stick/Packages"
    cp -r "$(media)/Talks" "$stick/Media/"
    cp "$HOME/Halvena/Packages/Talks.sharingpackage" "$stick/Packages/"
    use_home ro-other
    mount_tmpfs "$(media)" 1m ro || fail "second read-only tmpfs: $mount_error"
    drive import "$stick/Packages/Talks.sharingpackage"
    refused "The folder $(media) is read-only"
    [ ! -e "$HOME/Halvena/Packages/Talks.sharingpackage" ] || fail "the package was installed"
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
