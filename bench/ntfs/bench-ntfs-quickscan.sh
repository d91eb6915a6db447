#!/usr/bin/env bash
# NTFS quick-scan benchmark, two parts in one run:
# 1. an NTFS image with 100 000 files in 1 000 folders, 10 % of them deleted, made through ntfs-3g:
#    scan-image against sleuthkit's `fls -r -d` in KV_BENCH_PAIRS pairs (default 5, the order
#    flipping each pair): medians and ranges of both times, the machine's load beside them, and the
#    goals: at most 0.5 x fls's time (0.6 with --busy: one busy loop per processor beside both sides
#    for the whole of this part), at most 40 MiB of peak resident memory (all included); every
#    timed run of either side follows a sync;
# 2. an image holding one 1 GiB file in a compressed folder: scan-image --recover against `icat` of
#    the same file (target: at least as fast as icat, ratio scan-image / icat at most 1.0).
#
#   bench/ntfs/bench-ntfs-quickscan.sh SCAN_IMAGE [--busy] [FOLDER]
#
# FOLDER, when given, keeps the two images between runs (making them takes several minutes);
# otherwise they are made in a private temporary folder and removed. Needs root (FUSE mounts).
set -euo pipefail

. "$(dirname "$0")/../lib/paired-runs.sh"
paired_busy_option "$@"
set -- "${paired_args[@]}"
scan=${1:?usage: bench-ntfs-quickscan.sh SCAN_IMAGE [--busy] [FOLDER]}
keep=${2:-}
for tool in mkntfs ntfs-3g fls icat ifind python3 bc /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench-ntfs-quickscan: needs $tool" >&2; exit 1; }
done

work=$(mktemp -d)
mnt=$work/mnt
mkdir "$mnt"
cleanup() { mountpoint -q "$mnt" && umount "$mnt"; rm -rf "$work"; }
trap cleanup EXIT
folder=${keep:-$work}
mkdir -p "$folder"
many=$folder/ntfs-many.img
big=$folder/ntfs-compressed.img

if [ ! -f "$many" ]; then
  echo "making $many ..." >&2
  truncate -s 2G "$many.part"
  mkntfs -F -Q -q "$many.part"
  ntfs-3g "$many.part" "$mnt"
  python3 - "$mnt" <<'PY'
import os, sys
m = sys.argv[1]
data = [os.urandom(700 + i * 53) for i in range(100)]
for d in range(1000):
    folder = os.path.join(m, "Folder_%03d" % d)
    os.mkdir(folder)
    for i in range(100):
        with open(os.path.join(folder, "File_%02d.dat" % i), "wb") as f:
            f.write(data[i])
for d in range(1000):
    for i in range(10):
        os.remove(os.path.join(m, "Folder_%03d" % d, "File_%02d.dat" % i))
PY
  umount "$mnt"
  mv "$many.part" "$many"
fi

if [ ! -f "$big" ]; then
  echo "making $big ..." >&2
  truncate -s 3G "$big.part"
  mkntfs -F -Q -q "$big.part"
  ntfs-3g -o compression "$big.part" "$mnt"
  python3 - "$mnt" <<'PY'
import os, sys
m = sys.argv[1]
os.mkdir(os.path.join(m, "comp"))
os.setxattr(os.path.join(m, "comp"), "system.ntfs_attrib_be", (0x810).to_bytes(4, "big"))
block = b"".join(b"line %08d of a compressible text with some repetition\n" % i for i in range(20000))
noise = os.urandom(len(block) // 4)
with open(os.path.join(m, "comp", "big.bin"), "wb") as f:
    written = 0
    while written < 1 << 30:
        piece = (block + noise)[: (1 << 30) - written]
        f.write(piece)
        written += len(piece)
PY
  umount "$mnt"
  mv "$big.part" "$big"
fi

met=1
cat "$many" "$big" >/dev/null  # warm the page cache for both sides
now() { date +%s.%N; }

paired_runs $paired_busy "$work" "${KV_BENCH_PAIRS:-5}" "$work/ours.txt" "$work/fls.txt" -- "$scan" "$many" -- fls -r -d "$many"
printf 'scan-image: %s\n' "$(grep '^summary:' "$work/ours.txt")"
printf 'fls -r -d:  %d deleted entries\n' "$(wc -l <"$work/fls.txt")"
goal=0.5
[ -z "$paired_busy" ] || goal=0.6
paired_report "$work" scan-image "fls -r -d" "$goal" 40 || met=0

inode=$(ifind -n comp/big.bin "$big")
t0=$(now)
"$scan" "$big" --recover "$work/out" >/dev/null 2>&1
t1=$(now)
icat "$big" "$inode" >"$work/icat.bin"
t2=$(now)
ours=$(echo "$t1 - $t0" | bc -l)
theirs=$(echo "$t2 - $t1" | bc -l)
same=$(cmp -s "$work/icat.bin" "$(find "$work/out" -name big.bin)" && echo "equal" || echo "DIFFERENT")
printf 'recover 1 GiB compressed: %.3f s, icat: %.3f s, output %s\n' "$ours" "$theirs" "$same"
printf 'ratio scan-image / icat: %.2f (target <= 1.0)\n' "$(echo "$ours / $theirs" | bc -l)"
[ "$met" -eq 1 ] || exit 3
