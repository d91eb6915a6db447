#!/usr/bin/env bash
# Quick scans at scale: one image per file system holding 1 000 000 files (FAT32, exFAT and NTFS in
# 1 000 folders with 10 % of the files deleted, written by the real tools; HFS+ in 10 000 folders,
# written by bench-make-hfs), scanned by scan-image and listed by sleuthkit's `fls -r` in turns
# (KV_BENCH_PAIRS pairs, default 3, the order flipping each pair). Prints per file system the median
# and range of both times, their ratio, the peak resident memory of scan-image per file found, and
# whether the goals are met: at most 0.5 x fls's time, at most 400 bytes of peak memory per file,
# all included (the scan, the listing and the tear-down of the trees at exit).
#
#   bench/scale/bench-quickscan-1m.sh SCAN_IMAGE MAKE_HFS FOLDER [--busy] [fat32|exfat|ntfs|hfs ...]
#
# --busy: one busy loop per processor beside both tools while the pairs of each file system run (not
# while an image is made); the goals stay the same.
#
# FOLDER keeps the images between runs (<fs>-1m.img); a missing one is made there (as root: mtools
# needs nothing, exFAT goes through exfat-fuse on a loop device, NTFS through ntfs-3g; minutes to
# tens of minutes each). A new image is checked once: fls must list the files it was made with.
# Exit 0 when every goal is met, 3 when not.
set -euo pipefail
. "$(dirname "$0")/../lib/paired-runs.sh"
paired_busy_option "$@"
set -- "${paired_args[@]}"
scan=$(realpath "${1:?usage: bench-quickscan-1m.sh SCAN_IMAGE MAKE_HFS FOLDER [FS...]}")
make_hfs=$(realpath "${2:?usage: bench-quickscan-1m.sh SCAN_IMAGE MAKE_HFS FOLDER [FS...]}")
folder=${3:?usage: bench-quickscan-1m.sh SCAN_IMAGE MAKE_HFS FOLDER [FS...]}
shift 3
systems=("$@")
[ ${#systems[@]} -gt 0 ] || systems=(fat32 exfat ntfs hfs)
for fs in "${systems[@]}"; do
  case "$fs" in
    fat32 | exfat | ntfs | hfs) ;;
    *) echo "bench-quickscan-1m: unknown file system '$fs' (fat32, exfat, ntfs or hfs)" >&2; exit 1 ;;
  esac
done
for tool in fls python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench-quickscan-1m: needs $tool" >&2; exit 1; }
done
mkdir -p "$folder"
work=$(mktemp -d)
mnt=$work/mnt
mkdir "$mnt"
loop=
cleanup() {
  if mountpoint -q "$mnt"; then umount "$mnt"; fi
  if [ -n "$loop" ]; then losetup -d "$loop"; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Writes 1 000 folders of 1 000 files into the mounted volume, then deletes 100 files per folder.
fill_mounted() {
  python3 - "$mnt" <<'PY'
import os, sys
m = sys.argv[1]
data = [os.urandom(300 + i * 3) for i in range(100)]
for d in range(1000):
    folder = os.path.join(m, "Folder_%03d" % d)
    os.mkdir(folder)
    for i in range(1000):
        with open(os.path.join(folder, "File_%03d.dat" % i), "wb") as f:
            f.write(data[i % 100])
for d in range(1000):
    for i in range(100):
        os.remove(os.path.join(m, "Folder_%03d" % d, "File_%03d.dat" % i))
PY
}

make_image() { # fs image
  local fs=$1 image=$2 part=$2.part
  rm -f "$part"
  echo "making $image ..." >&2
  case "$fs" in
    fat32)
      truncate -s 4G "$part"
      mkfs.vfat -F 32 -s 1 -S 512 -n BENCH1M "$part" >/dev/null
      mkdir "$work/src"
      for i in $(seq -w 0 999); do head -c $((300 + 10#$i % 100 * 3)) /dev/urandom >"$work/src/File_$i.dat"; done
      local dirs=() d i
      for d in $(seq -w 0 999); do dirs+=("::/Folder_$d"); done
      mmd -i "$part" "${dirs[@]}"
      for d in $(seq -w 0 999); do mcopy -i "$part" "$work"/src/File_*.dat "::/Folder_$d/"; done
      for d in $(seq -w 0 999); do
        local del=()
        for i in $(seq -w 000 099); do del+=("::/Folder_$d/File_$i.dat"); done
        mdel -i "$part" "${del[@]}"
      done
      ;;
    exfat)
      truncate -s 6G "$part"
      mkfs.exfat -c 4096 "$part" >/dev/null
      loop=$(losetup --find --show "$part")
      mount.exfat-fuse "$loop" "$mnt"
      fill_mounted
      umount "$mnt"
      losetup -d "$loop"
      loop=
      ;;
    ntfs)
      truncate -s 6G "$part"
      mkntfs -F -Q -q "$part"
      ntfs-3g "$part" "$mnt"
      fill_mounted
      umount "$mnt"
      ;;
    hfs)
      "$make_hfs" "$part" 1000000
      ;;
  esac
  # The image as made: fls must list every file still present (HFS+: all of them).
  local want=900000 listed
  [ "$fs" = hfs ] && want=1000000
  listed=$(fls -r -p -u "$part" 2>/dev/null | grep -c 'File_' || true)
  if [ "$listed" -lt "$want" ]; then
    echo "bench-quickscan-1m: fls lists $listed files of $want in the new $fs image; kept as $part" >&2
    return 1
  fi
  mv "$part" "$image"
}

pairs=${KV_BENCH_PAIRS:-3}
all_met=1
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
for fs in "${systems[@]}"; do
  image=$folder/$fs-1m.img
  [ -f "$image" ] || make_image "$fs" "$image"
  cat "$image" >/dev/null
  : >"$work/ours.times"
  : >"$work/fls.times"
  run_ours() { /usr/bin/time -f '%e %M' -a -o "$work/ours.times" "$scan" "$image" >"$work/ours.txt" 2>/dev/null || true; }
  run_fls() { /usr/bin/time -f '%e %M' -a -o "$work/fls.times" fls -r "$image" >/dev/null 2>&1 || true; }
  [ -z "$paired_busy" ] || paired_busy_start
  for ((p = 0; p < pairs; p++)); do
    if ((p % 2 == 0)); then run_ours; run_fls; else run_fls; run_ours; fi
  done
  paired_busy_stop
  files=$(sed -n 's/^summary: \([0-9]*\) files.*/\1/p' "$work/ours.txt")
  load=$(cut -d' ' -f1 /proc/loadavg)
  [ -z "$paired_busy" ] || load="$load, $(nproc) busy loops beside both"
  python3 - "$fs" "$work/ours.times" "$work/fls.times" "${files:-0}" "$load" <<'PY' || all_met=0
import statistics, sys
fs, ours_f, fls_f, files, load = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
def rows(path):
    return [l.split() for l in open(path) if l.strip() and l.split()[0][0].isdigit()]
o, f = rows(ours_f), rows(fls_f)
ot, ft = [float(r[0]) for r in o], [float(r[0]) for r in f]
peak = max(int(r[1]) for r in o) * 1024
ratio = statistics.median(ot) / statistics.median(ft)
per_file = peak / files if files else float("inf")
met = lambda ok: "met" if ok else "NOT met"
print(f"{fs:6} {files} files: scan-image {statistics.median(ot):.2f} s ({min(ot):.2f}-{max(ot):.2f}), "
      f"fls -r {statistics.median(ft):.2f} s ({min(ft):.2f}-{max(ft):.2f}); ratio {ratio:.2f} "
      f"(goal <= 0.5: {met(ratio <= 0.5)}); peak {peak / 2**20:.0f} MiB = {per_file:.0f} bytes per file "
      f"(goal <= 400: {met(per_file <= 400)}); fls peak {max(int(r[1]) for r in f) // 1024} MiB; load {load}")
sys.exit(0 if ratio <= 0.5 and per_file <= 400 else 3)
PY
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$all_met" -eq 1 ] || exit 3
