#!/usr/bin/env bash
# The FAT32 image of real files (those of /usr/share) that the failing-device benchmarks read:
#   bench/recovery/failing-image.sh WORK SIZE_MIB MODE LABEL
# writes WORK/disk.img (SIZE_MIB MiB, labelled LABEL) and WORK/files (the files as they were written,
# f<four digits><extension>). MODE "dying": at most 1 000 files, their directory entries at the start of
# the disk, files lying before 40 % of it, across that point and past it, half of them deleted;
# otherwise ("isolated") at most 2 500 files, a third of them deleted.
set -euo pipefail
work=${1:?usage: failing-image.sh WORK SIZE_MIB MODE LABEL}
mib=${2:?}
mode=${3:?}
label=${4:?}
image=$work/disk.img
echo "making a ${mib} MiB FAT32 image of the files of /usr/share..."
mkdir -p "$work/files"
python3 - "$work/files" "$mib" "$mode" <<'PY'
import os, random, shutil, sys
out, mib = sys.argv[1], int(sys.argv[2])
most = 1000 if sys.argv[3] == 'dying' else 2500
budget = mib * 1024 * 1024 * 7 // 10
found = []
for root, dirs, names in os.walk('/usr/share'):
    dirs.sort()
    for name in sorted(names):
        path = os.path.join(root, name)
        try:
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            size = os.path.getsize(path)
        except OSError:
            continue
        if 8192 <= size <= 4 << 20:
            found.append((path, size))
rng = random.Random(51)
rng.shuffle(found)
total = 0
for i, (path, size) in enumerate(found):
    if total + size > budget or i >= most:
        continue
    total += size
    ext = os.path.splitext(path)[1][:8]
    shutil.copyfile(path, os.path.join(out, 'f%04d%s' % (i, ext if ext.isascii() else '')))
PY
mkfs.vfat -C -F 32 -n "$label" "$image" $((mib * 1024)) >/dev/null
if [ "$mode" = dying ]; then
  # The directory first (an empty file of each name), then the files over their entries: the entries
  # lie at the start of the disk, before the point where it dies, rather than after the files' data.
  mkdir -p "$work/names"
  for name in "$work/files"/*; do : >"$work/names/${name##*/}"; done
  mcopy -i "$image" "$work/names"/* ::/
  # Two thirds of the files, then (when they end well before the point where the disk dies) a file of
  # zeros up to 8 MiB before that point, then the rest: files lie before the point, across it and past it.
  mapfile -t names < <(ls "$work/files")
  first=$((${#names[@]} * 2 / 3))
  (cd "$work/files" && mcopy -o -i "$image" "${names[@]:0:first}" ::/)
  used_end=$(python3 - "$image" <<'PY'
import array, struct, sys
with open(sys.argv[1], 'rb') as f:
    boot = f.read(512)
    size, per_cluster, reserved = struct.unpack_from('<H', boot, 11)[0], boot[13], struct.unpack_from('<H', boot, 14)[0]
    fats, fat_sectors = boot[16], struct.unpack_from('<I', boot, 36)[0]
    f.seek(reserved * size)
    fat = array.array('I', f.read(fat_sectors * size))
last = max(i for i in range(2, len(fat)) if fat[i] & 0x0FFFFFFF)
print((reserved + fats * fat_sectors) * size + (last - 1) * per_cluster * size)
PY
)
  filler=$((mib * 2048 * 2 / 5 * 512 - (8 << 20) - used_end))
  if ((filler > 0)); then
    mkdir -p "$work/filler"
    truncate -s "$filler" "$work/filler/zeros.bin"
    mcopy -i "$image" "$work/filler/zeros.bin" ::/
  fi
  (cd "$work/files" && mcopy -o -i "$image" "${names[@]:first}" ::/)
else
  mcopy -i "$image" "$work/files"/* ::/
fi
every=3
[ "$mode" = dying ] && every=2  # half of them, as on a stick used for years
mapfile -t deleted < <(ls "$work/files" | awk -v every=$every 'NR % every == 0')
for ((i = 0; i < ${#deleted[@]}; i += 200)); do
  args=()
  for name in "${deleted[@]:i:200}"; do args+=("::/$name"); done
  mdel -i "$image" "${args[@]}"
done
