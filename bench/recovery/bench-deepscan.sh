#!/usr/bin/env bash
# Deep-scan benchmark: a 1 GiB FAT32 image with folders and files, page-cached, deep-scanned by
# scan-image (every complete searcher of the build: FAT and exFAT, more as they land) against
# `dd bs=4M of=/dev/null` of the same image. Prints both throughputs and their ratio; the target is
# at least 70 % of dd's throughput. The time is the whole run of scan-image, so it includes the tree
# builder's pause of one second after it announces each tree it found.
#
#   bench/recovery/bench-deepscan.sh SCAN_IMAGE [ntfs] [IMAGE]
#
# With "ntfs" the image is a 1 GiB NTFS volume (mkntfs, filled through ntfs-3g: needs root and
# /dev/fuse) and the peak memory of the scan is printed too (target: under 1 GiB).
#
# IMAGE, when given and present, is reused; when given and absent, it is made there and kept;
# otherwise it is made in a private temporary folder and removed.
set -euo pipefail

scan=${1:?usage: bench-deepscan.sh SCAN_IMAGE [ntfs] [IMAGE]}
kind=fat32
if [ "${2:-}" = ntfs ]; then kind=ntfs; shift; fi
image=${2:-}
tools="mkfs.vfat mmd mcopy dd"
[ "$kind" = ntfs ] && tools="mkntfs ntfs-3g dd"
for tool in $tools; do
  command -v "$tool" >/dev/null || { echo "bench-deepscan: needs $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$image" ]; then image=$work/bench.img; fi

if [ ! -f "$image" ] && [ "$kind" = ntfs ]; then
  echo "making $image ..." >&2
  truncate -s 1G "$image"
  mkntfs -F -Q -q "$image" >/dev/null 2>&1
  mkdir "$work/mnt"
  ntfs-3g "$image" "$work/mnt"
  for i in $(seq -w 0 49); do
    head -c $((4096 + 10#$i * 40000)) /dev/urandom >"$work/File_$i.dat"
  done
  for d in $(seq -w 0 199); do
    mkdir "$work/mnt/Folder_$d"
    cp "$work"/File_*.dat "$work/mnt/Folder_$d/" 2>/dev/null || break  # until it is full
  done
  umount "$work/mnt" || fusermount -u "$work/mnt"
fi
if [ ! -f "$image" ]; then
  echo "making $image ..." >&2
  truncate -s 1G "$image"
  mkfs.vfat -F 32 -n DEEP "$image" >/dev/null
  mkdir "$work/src"
  for i in $(seq -w 0 49); do
    head -c $((4096 + 10#$i * 40000)) /dev/urandom >"$work/src/File_$i.dat"
  done
  dirs=()
  for d in $(seq -w 0 199); do dirs+=("::/Folder_$d"); done
  mmd -i "$image" "${dirs[@]}"
  for d in $(seq -w 0 199); do
    mcopy -i "$image" "$work"/src/File_*.dat "::/Folder_$d/" 2>/dev/null || break  # until it is full
  done
fi

# Page-cached for both.
cat "$image" >/dev/null
bytes=$(stat -c %s "$image")

now() { date +%s.%N; }
t0=$(now)
if [ -x /usr/bin/time ]; then
  /usr/bin/time -f '%M' -o "$work/rss" "$scan" --deep "$image" >"$work/ours.txt" 2>/dev/null
else
  "$scan" --deep "$image" >"$work/ours.txt" 2>/dev/null
fi
t1=$(now)
dd if="$image" bs=4M of=/dev/null status=none
t2=$(now)

ours=$(echo "$bytes / ($t1 - $t0) / 1048576" | bc -l)
theirs=$(echo "$bytes / ($t2 - $t1) / 1048576" | bc -l)
printf 'scan-image --deep: %.1f MiB/s (%s)\n' "$ours" "$(grep '^summary:' "$work/ours.txt")"
printf 'dd bs=4M:          %.1f MiB/s\n' "$theirs"
printf 'deep scan / dd: %.0f %%\n' "$(echo "100 * $ours / $theirs" | bc -l)"
if [ -s "$work/rss" ]; then printf 'peak memory of the scan: %d MiB\n' $(( $(tail -1 "$work/rss") / 1024 )); fi
