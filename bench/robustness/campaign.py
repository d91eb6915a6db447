#!/usr/bin/env python3
"""Damaged-disk campaign: mutants of small FAT32, exFAT, NTFS and HFS+ volumes and flipped saved scans.

    bench/robustness/campaign.py SCAN_IMAGE [--per-fs N] [--fs fat32,exfat,ntfs,hfsplus]
                                 [--kinds flip,...] [--saved N] [--jobs J] [--seed S] [--keep DIR]
    bench/robustness/campaign.py SCAN_IMAGE --one FS KIND SEED --keep DIR   # one mutant, kept

Each volume is made by the real tools (mkfs.vfat + mtools, mkfs.exfat + exfat-fuse, mkntfs + ntfs-3g;
HFS+ is the sample in tests/data) and holds files with known sha256, some deleted next to live ones.
A mutant is a copy with its metadata damaged (bit flips in sectors that hold no file content: boot
sectors, FATs, MFT, catalog, folder entries; a zeroed metadata sector; a file size in the metadata
replaced by a bogus one; the image cut short; one field damaged the way the volume's own readers
trust it: exFAT VolumeLength all ones, a field of the main exFAT boot sector (root cluster, heap or FAT
offset, cluster shift), a unit past an exFAT name's NameLength with the set's checksum fixed, a FAT32
FAT size one sector too large, a FAT entry's first name byte '.', its size 0 or its start cluster (an
end-of-chain mark, 1, one on), a FAT long-name piece's attribute 0xFF, an NTFS data run's cluster
number negative, its starting VCN 2^44, a record's base-record field set, one attribute's type or name
length, the attribute chain's start or the chain zeroed, an HFS+ catalog's first leaf, a leaf's record
offset or count). scan-image quick-scans and deep-scans each mutant with
--recover, and the run checks:
  - no crash, sanitizer report or hang (timeout), exit status one of 0, 2, 3, 4;
  - the image is unchanged (sha256) and nothing is written outside the destination;
  - every recovered file that scan-image did not mark ("not recovered whole", "unreadable sectors")
    is byte-identical to an original file or to a file sleuthkit's tsk_recover gets from the same
    mutant ("wrong bytes passed as whole" otherwise).
Saved scans: each volume is scanned (quick and deep) with --save; the saved file gets a few flipped
bytes and is restored with --recover: it must be refused (exit 2) or list nothing the unflipped
restore did not list, with every unmarked recovered file passing the check above.
Needs root (exfat-fuse and ntfs-3g mount the images). Prints one line per fault with the command that
reproduces it, then counts per file system and kind. Exit status 3 when any fault was found.
"""

import argparse
import concurrent.futures
import hashlib
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

SECTOR = 512
TIMEOUT_S = 300
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
KINDS = ["flip", "flips", "zero-sector", "bogus-size", "truncate", "field"]
ALL_FS = ["fat32", "exfat", "ntfs", "hfsplus"]


def sha(data):
    return hashlib.sha256(data).hexdigest()


def file_sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


# ---------------------------------------------------------------------------------------------
# Volumes with known files

def make_files(rng, folder):
    """Files of several kinds and sizes; returns [(relative path, bytes)]."""
    files = []
    words = "disk sector file folder recovery scan cluster volume partition record table block".split()
    for i in range(10):
        size = rng.choice([700, 3000, 4096, 9000, 20000, 70000, 150000])
        files.append(("data/blob%02d.bin" % i, rng.randbytes(size + rng.randrange(512))))
    for i in range(6):
        text = "\n".join(" ".join(rng.choice(words) for _ in range(10)) for _ in range(rng.randrange(20, 900)))
        files.append(("docs/note%02d.txt" % i, text.encode()))
    pics = os.path.join(folder, "pics")
    os.makedirs(pics, exist_ok=True)
    for i, (ext, w) in enumerate([("jpg", 320), ("png", 200), ("gif", 180), ("jpg", 500)]):
        out = os.path.join(pics, "p%d.%s" % (i, ext))
        run(["convert", "-size", "%dx%d" % (w, w * 3 // 4), "-seed", str(rng.randrange(1 << 30)),
             "plasma:fractal", "-strip", out])
        with open(out, "rb") as f:
            files.append(("pics/p%d.%s" % (i, ext), f.read()))
    files.append(("top.txt", b"a file in the root folder\n" * 40))
    return files


def choose_deleted(rng, files):
    return set(rng.sample([p for p, _ in files], len(files) // 3))


def fill_mounted(mnt, files, deleted):
    for rel, data in files:
        path = os.path.join(mnt, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    os.sync()
    for rel in sorted(deleted):
        os.remove(os.path.join(mnt, rel))


def make_fat32(image, files, deleted):
    with open(image, "wb") as f:
        f.truncate(34 * 1024 * 1024)
    run(["mkfs.vfat", "-F", "32", "-s", "1", "-n", "CAMPAIGN", image])
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    made = set()
    with tempfile.TemporaryDirectory() as src:
        for rel, data in files:
            parts = rel.split("/")
            for n in range(1, len(parts)):
                d = "/".join(parts[:n])
                if d not in made:
                    run(["mmd", "-i", image, "::/" + d], env=env)
                    made.add(d)
            local = os.path.join(src, os.path.basename(rel))
            with open(local, "wb") as f:
                f.write(data)
            run(["mcopy", "-i", image, local, "::/" + rel], env=env)
        for rel in sorted(deleted):
            run(["mdel", "-i", image, "::/" + rel], env=env)


def make_mounted(image, size_mib, mkfs, mount, files, deleted):
    with open(image, "wb") as f:
        f.truncate(size_mib * 1024 * 1024)
    run(mkfs + [image])
    mnt = tempfile.mkdtemp(prefix="kv-campaign-mnt-")
    # exfat-fuse takes only a block device: a loop device of our own, detached after.
    loop = run(["losetup", "-f", "--show", image]).stdout.decode().strip()
    try:
        run(mount + [loop, mnt])
        try:
            fill_mounted(mnt, files, deleted)
        finally:
            subprocess.run(["umount", mnt], check=False)
    finally:
        subprocess.run(["losetup", "-d", loop], check=False)
        os.rmdir(mnt)


def make_volume(fs, folder, rng, scan_image):
    """Makes folder/FS.img; returns (image, {sha256: original path}, [original files' bytes])."""
    image = os.path.join(folder, fs + ".img")
    originals = {}
    if fs == "hfsplus":
        packed = os.path.join(REPO, "tests", "data", "hfsplus-deleted.img.xz")
        with open(image, "wb") as out:
            subprocess.run(["xz", "-dc", packed], check=True, stdout=out)
        with open(os.path.join(REPO, "tests", "data", "hfsplus-deleted.manifest.txt")) as f:
            for line in f:
                m = re.match(r"([0-9a-f]{64})\s+(\S.*)", line)
                if m:
                    originals[m.group(1)] = m.group(2)
        listed = os.path.join(folder, "hfs-tsk")
        subprocess.run(["tsk_recover", "-e", image, listed], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # tsk_recover gets no deleted HFS+ file; the sample's own copy of each (checked against the
        # manifest) tells their sectors from the metadata's.
        ours = os.path.join(folder, "hfs-ours")
        subprocess.run([scan_image, "--deep", image, "--recover", ours], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        contents = []
        for top in (listed, ours):
            for root, _, names in os.walk(top):
                for name in names:
                    with open(os.path.join(root, name), "rb") as f:
                        data = f.read()
                    if top == listed or sha(data) in originals:
                        contents.append(data)
        return image, originals, contents
    files = make_files(rng, folder)
    deleted = choose_deleted(rng, files)
    if fs == "fat32":
        make_fat32(image, files, deleted)
    elif fs == "exfat":
        make_mounted(image, 8, ["mkfs.exfat", "-L", "CAMPAIGN"], ["mount.exfat-fuse"], files, deleted)
    elif fs == "ntfs":
        make_mounted(image, 12, ["mkntfs", "-q", "-F", "-f", "-L", "CAMPAIGN"], ["ntfs-3g"], files, deleted)
    for rel, data in files:
        originals[sha(data)] = rel
    with open(os.path.join(folder, fs + ".files"), "w") as f:
        for rel, data in files:
            f.write("%s %d %s%s\n" % (sha(data), len(data), rel, " (deleted)" if rel in deleted else ""))
    return image, originals, [data for _, data in files]


def content_sectors(originals_data):
    """Hashes of every sector-aligned 512-byte piece of the original files (their last piece padded)."""
    pieces = set()
    for data in originals_data:
        for at in range(0, len(data), SECTOR):
            pieces.add(sha(data[at:at + SECTOR].ljust(SECTOR, b"\0")))
    return pieces


def metadata_sectors(image_bytes, pieces):
    """Sectors that are neither zeros nor a piece of a file: boot sectors, tables, records, folders."""
    zero = bytes(SECTOR)
    out = []
    for n in range(len(image_bytes) // SECTOR):
        s = image_bytes[n * SECTOR:(n + 1) * SECTOR]
        if s != zero and sha(s) not in pieces:
            out.append(n)
    if image_bytes[3:11] == b"NTFS    ":
        # Most of an NTFS volume's metadata sectors are its log; keep the boot sectors, the MFT's
        # records and the folders' index blocks, where the files are described.
        def starts(n, size, magic):
            at = n * SECTOR // size * size
            return image_bytes[at:at + 4] == magic
        last = len(image_bytes) // SECTOR - 1
        out = [n for n in out if n < 16 or n == last or starts(n, 1024, b"FILE") or starts(n, 4096, b"INDX")]
    return out


# ---------------------------------------------------------------------------------------------
# Mutants

def size_places(data, sectors, sizes, fs):
    """Offsets in metadata sectors where a file's size is stored (as the volume stores it)."""
    places = []
    for n in sectors:
        block = data[n * SECTOR:(n + 1) * SECTOR]
        for size in sizes:
            if fs == "hfsplus":
                needle = struct.pack(">Q", size)
            elif fs in ("exfat", "ntfs"):
                needle = struct.pack("<Q", size)
            else:
                needle = struct.pack("<I", size)
            at = block.find(needle)
            while at >= 0:
                places.append((n * SECTOR + at, len(needle)))
                at = block.find(needle, at + 1)
    return places


def exfat_set_checksum(set_bytes):
    total = 0
    for i, b in enumerate(set_bytes):
        if i in (2, 3):
            continue
        total = (((total & 1) << 15) | (total >> 1)) + b & 0xFFFF
    return total


def fat_and_exfat_choices(data, meta, fs):
    """Boot-region fields, FAT start-cluster values and name tails: (what, damage) pairs."""
    choices = []
    if fs == "exfat":
        # Fields of the main boot sector only: its region's checksum then fails, the backup's holds.
        for what, at, fmt, value in (("FirstClusterOfRootDirectory garbage", 96, "<I", lambda v: 0x010B00A8),
                                     ("ClusterHeapOffset + 1", 88, "<I", lambda v: v + 1),
                                     ("FatOffset + 1", 80, "<I", lambda v: v + 1),
                                     ("SectorsPerClusterShift + 1", 109, "<B", lambda v: v + 1)):
            choices.append(("main boot sector " + what,
                            lambda at=at, fmt=fmt, value=value: struct.pack_into(
                                fmt, data, at, value(struct.unpack_from(fmt, data, at)[0]))))
        for n in meta:
            for at in range(n * SECTOR, (n + 1) * SECTOR - 96, 32):
                if data[at] != 0x85 or data[at + 32] != 0xC0 or data[at + 64] != 0xC1:
                    continue
                count, name_length = data[at + 1], data[at + 32 + 3]
                end = at + 32 * (count + 1)
                tail = at + 64 + 32 * (name_length // 15) + 2 + 2 * (name_length % 15)
                if name_length % 15 == 0 or end > len(data) or tail + 2 > end:
                    continue

                def name_tail(at=at, end=end, tail=tail):
                    struct.pack_into("<H", data, tail, 0xFF00)
                    struct.pack_into("<H", data, at + 2, exfat_set_checksum(data[at:end]))
                choices.append(("set at byte %d: a unit past NameLength (checksum fixed)" % at, name_tail))
    if fs == "fat32":
        for n in meta:
            for at in range(n * SECTOR, (n + 1) * SECTOR, 32):
                e = data[at:at + 32]
                if e[11] == 0x0F and e[0] not in (0, 0xE5):
                    choices.append(("long-name piece at byte %d: attribute 0xFF" % at,
                                    lambda at=at: data.__setitem__(at + 11, 0xFF)))
                    continue
                if e[0] in (0, 0xE5, 0x2E) or e[11] != 0x20 or not struct.unpack_from("<I", e, 28)[0]:
                    continue
                first = struct.unpack_from("<H", e, 20)[0] << 16 | struct.unpack_from("<H", e, 26)[0]
                for value in (0x0FFFFFFF, 0x0FFFFFF7, 1, first + 1, 0x0FFFFFF0):
                    def start(at=at, value=value):
                        struct.pack_into("<H", data, at + 20, value >> 16)
                        struct.pack_into("<H", data, at + 26, value & 0xFFFF)
                    choices.append(("entry at byte %d: start cluster 0x%X" % (at, value), start))
    return choices


def field_damage(data, meta, fs, rng):
    """One field the volume's readers trust, damaged in place; (None, why) when the volume has none."""
    choices = fat_and_exfat_choices(data, meta, fs)
    if fs == "exfat":
        choices.append(("VolumeLength all ones", lambda: data.__setitem__(slice(72, 80), b"\xff" * 8)))
    if fs == "fat32":
        fat_size = struct.unpack_from("<I", data, 36)[0]
        choices.append(("BPB_FATSz32 + 1", lambda: struct.pack_into("<I", data, 36, fat_size + 1)))
        for n in meta:
            for at in range(n * SECTOR, (n + 1) * SECTOR, 32):
                e = data[at:at + 32]
                if e[0] in (0, 0xE5, 0x2E) or e[11] not in (0x10, 0x20) or e[:11].strip(b" ") in (b".", b".."):
                    continue
                if e[11] == 0x20 and struct.unpack_from("<I", e, 28)[0]:
                    choices.append(("entry at byte %d: size 0" % at,
                                    lambda at=at: struct.pack_into("<I", data, at + 28, 0)))
                choices.append(("entry at byte %d: first name byte '.'" % at,
                                lambda at=at: data.__setitem__(at, 0x2E)))
    if fs == "ntfs":
        for n in meta:
            at = n * SECTOR
            if at % 1024 or data[at:at + 4] != b"FILE":
                continue
            p = at + struct.unpack_from("<H", data, at + 20)[0]
            while at < p < at + 1000:
                kind_, length = struct.unpack_from("<II", data, p)
                if kind_ == 0xFFFFFFFF or length == 0:
                    break
                if kind_ == 0x80 and data[p + 8] == 1:
                    pairs = p + struct.unpack_from("<H", data, p + 32)[0]
                    head = data[pairs]
                    if head and (head >> 4):
                        sign = pairs + (head & 0x0F) + (head >> 4)
                        choices.append(("record at byte %d: run cluster number negative" % at,
                                        lambda sign=sign: data.__setitem__(sign, data[sign] | 0x80)))
                    choices.append(("record at byte %d: starting VCN 2^44" % at,
                                    lambda p=p: struct.pack_into("<Q", data, p + 16, 1 << 44)))
                    choices.append(("record at byte %d: base-record field set" % at,
                                    lambda at=at: struct.pack_into("<Q", data, at + 32, (1 << 48) | 27)))
                    break
                p += length
    if fs == "ntfs":
        choices += ntfs_attribute_damage(data, meta)
    if fs == "hfsplus":
        choices += hfs_leaf_damage(data)
    if not choices:
        return None, "no field to damage"
    what, damage = rng.choice(choices)
    damage()
    return data, what


def ntfs_attribute_damage(data, meta):
    """One attribute of one file's record: its type, its name's length, the chain's start, the chain
    zeroed behind a valid header (the fixups kept)."""
    choices = []
    for n in meta:
        at = n * SECTOR
        if at % 1024 or data[at:at + 4] != b"FILE" or struct.unpack_from("<I", data, at + 44)[0] < 24:
            continue
        first = at + struct.unpack_from("<H", data, at + 20)[0]
        choices.append(("record at byte %d: first attribute offset + 8" % at,
                        lambda at=at, first=first: struct.pack_into("<H", data, at + 20, first - at + 8)))
        choices.append(("record at byte %d: attributes zeroed" % at,
                        lambda at=at, first=first: (data.__setitem__(slice(first, at + 510), bytes(at + 510 - first)),
                                                    data.__setitem__(slice(at + 512, at + 1022), bytes(510)))))
        p = first
        while at < p < at + 1000:
            kind_, length = struct.unpack_from("<II", data, p)
            if kind_ == 0xFFFFFFFF or length == 0:
                break
            if kind_ == 0x30:
                choices.append(("record at byte %d: $FILE_NAME type 0x31" % at,
                                lambda p=p: data.__setitem__(p, 0x31)))
                value = p + struct.unpack_from("<H", data, p + 20)[0]
                choices.append(("record at byte %d: $FILE_NAME name length 0" % at,
                                lambda value=value: data.__setitem__(value + 64, 0)))
            if kind_ == 0x80:
                choices.append(("record at byte %d: $DATA type 0x81" % at, lambda p=p: data.__setitem__(p, 0x81)))
            p += length
    return choices


def hfs_leaf_damage(data):
    """The catalog header's first leaf, and one leaf's record offsets and count."""
    if len(data) < 2048 or data[1024:1026] not in (b"H+", b"HX"):
        return []
    block = struct.unpack_from(">I", data, 1024 + 40)[0]
    start = struct.unpack_from(">I", data, 1024 + 272 + 16)[0] * block
    if start + 512 > len(data):
        return []
    node_size = struct.unpack_from(">H", data, start + 14 + 18)[0]
    total = struct.unpack_from(">I", data, start + 14 + 22)[0]
    choices = [("catalog header: first leaf 0", lambda: struct.pack_into(">I", data, start + 14 + 10, 0))]
    for n in range(1, min(total, 64)):
        node = start + n * node_size
        if node + node_size > len(data) or data[node + 8] != 0xFF:
            continue
        count = struct.unpack_from(">H", data, node + 10)[0]
        for k in range(1, count):
            entry = node + node_size - 2 * (k + 1)
            choices.append(("leaf %d: record %d offset + 1" % (n, k),
                            lambda entry=entry: struct.pack_into(">H", data, entry,
                                                                 struct.unpack_from(">H", data, entry)[0] + 1)))
            choices.append(("leaf %d: record %d offset past the node" % (n, k),
                            lambda entry=entry: struct.pack_into(">H", data, entry, 0xFFF0)))
        choices.append(("leaf %d: record count 0x7FFF" % n,
                        lambda node=node: struct.pack_into(">H", data, node + 10, 0x7FFF)))
    return choices


def mutate(base, meta, sizes, fs, kind, seed):
    """Returns (mutant bytes, recipe text)."""
    rng = random.Random("%s/%s/%d" % (fs, kind, seed))
    data = bytearray(base)
    if kind == "flip":
        n = rng.choice(meta)
        bits = [rng.randrange(SECTOR * 8) for _ in range(rng.randint(1, 4))]
        for b in bits:
            data[n * SECTOR + b // 8] ^= 1 << (b % 8)
        return data, "sector %d bits %s" % (n, bits)
    if kind == "flips":
        chosen = rng.sample(meta, min(len(meta), rng.randint(2, 6)))
        for n in chosen:
            for _ in range(rng.randint(1, 8)):
                data[n * SECTOR + rng.randrange(SECTOR)] = rng.randrange(256)
        return data, "random bytes in sectors %s" % chosen
    if kind == "zero-sector":
        n = rng.choice(meta)
        data[n * SECTOR:(n + 1) * SECTOR] = bytes(SECTOR)
        return data, "sector %d zeroed" % n
    if kind == "bogus-size":
        places = size_places(base, meta, sizes, fs)
        if not places:
            return None, "no size found"
        at, width = rng.choice(places)
        old = int.from_bytes(data[at:at + width], "big" if fs == "hfsplus" else "little")
        new = rng.choice([0, 1, old - 1, old + 1, old + 4096, old * 2 + 77, len(base), len(base) * 3,
                          old ^ (1 << rng.randrange(width * 8)), (1 << (width * 8)) - 1])
        new &= (1 << (width * 8)) - 1
        data[at:at + width] = new.to_bytes(width, "big" if fs == "hfsplus" else "little")
        return data, "size at byte %d: %d -> %d" % (at, old, new)
    if kind == "field":
        return field_damage(data, meta, fs, rng)
    if kind == "truncate":
        cut = rng.randrange(len(base) // 10, len(base) - SECTOR) // SECTOR * SECTOR + rng.choice([0, 0, 17])
        return data[:cut], "cut to %d bytes" % cut
    raise ValueError(kind)


# ---------------------------------------------------------------------------------------------
# Checks

def unescape(text):
    return re.sub(r"\\x([0-9A-Fa-f]{2})", lambda m: chr(int(m.group(1), 16)), text)


def marked_paths(stderr):
    """Recovered files scan-image said are not whole."""
    marked = set()
    for line in stderr.splitlines():
        m = re.match(r"scan-image: (.*) not recovered whole \(code", line)
        if m:
            marked.add(os.path.realpath(unescape(m.group(1))))
    return marked


def unreadable_names(stderr):
    names = set()
    for line in stderr.splitlines():
        m = re.match(r"unreadable sectors: \d+ of \d+ in (.*)$", line)
        if m:
            names.add(unescape(m.group(1)))
    return names


def oracle_hashes(image, work):
    """What sleuthkit reads from the image: every file tsk_recover writes (deleted ones too)."""
    out = os.path.join(work, "tsk")
    os.makedirs(out, exist_ok=True)
    hashes = set()
    try:
        subprocess.run(["tsk_recover", "-e", image, out], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
    except subprocess.TimeoutExpired:
        pass
    for root, _, names in os.walk(out):
        for name in names:
            hashes.add(file_sha(os.path.join(root, name)))
    shutil.rmtree(out, ignore_errors=True)
    # tsk_recover leaves out NTFS's own files ($LogFile, $MFT...); a damaged name can make one of them
    # look like a user's file, so their bytes count too.
    with open(image, "rb") as f:
        ntfs = f.read(11)[3:11] == b"NTFS    "
    for record in range(16) if ntfs else []:
        try:
            got = subprocess.run(["icat", image, str(record)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 timeout=60)
            hashes.add(sha(got.stdout))
        except subprocess.TimeoutExpired:
            pass
    return hashes


def tsk_live_names(image):
    """Names of the live files sleuthkit lists (the volume's own files left out)."""
    try:
        done = subprocess.run(["fls", "-r", "-p", "-F", image], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              timeout=120)
    except subprocess.TimeoutExpired:
        return set()
    names = set()
    for line in done.stdout.decode(errors="replace").splitlines():
        m = re.match(r"(\S+) (\* )?\d+[^:]*:\t(.*)$", line)
        if not m or m.group(2) or not m.group(1).startswith("r/"):
            continue
        path = m.group(3)
        name = path.rsplit("/", 1)[-1]
        if (name.startswith("$") or ".fseventsd" in path or "HFS+ Private" in path or name == ".DS_Store"
                or "(Volume Label Entry)" in name):
            continue
        names.add(name)
    return names


def listed_names(stdout):
    return set(unescape(l.split(" ", 2)[2]).rsplit("/", 1)[-1] for l in stdout.splitlines()
               if re.match(r"L \d+ .*[^/]$", l))


def sanitizer_report(stderr):
    return ("ERROR: AddressSanitizer" in stderr or "runtime error:" in stderr
            or "ERROR: LeakSanitizer" in stderr)


def tree_files(top):
    found = {}
    for root, _, names in os.walk(top):
        for name in names:
            p = os.path.join(root, name)
            if not os.path.islink(p):
                found[os.path.realpath(p)] = p
    return found


def scan(scan_image, args, work, tag):
    """Runs one scan-image; returns (exit status or 'timeout', stdout, stderr, destination)."""
    dest = os.path.join(work, "out-" + tag)
    cmd = [scan_image, "--log", os.path.join(work, "log")] + args + ["--recover", dest]
    try:
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT_S,
                              cwd=work)
        return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace"), dest
    except subprocess.TimeoutExpired:
        return "timeout", "", "", dest


def check_recovered(dest, stderr, good):
    """Unmarked recovered files whose bytes no original and no oracle file has."""
    marked = marked_paths(stderr)
    unreadable = unreadable_names(stderr)
    wrong = []
    for real, path in sorted(tree_files(dest).items()):
        if real in marked or os.path.basename(path) in unreadable:
            continue
        if os.path.getsize(path) == 0:
            continue  # no byte, so no wrong byte
        if file_sha(path) not in good:
            wrong.append((os.path.relpath(path, dest), os.path.getsize(path)))
    return wrong, len(marked)


def faults_of(status, stderr):
    faults = []
    if status == "timeout":
        faults.append("hang (over %d s)" % TIMEOUT_S)
    elif status < 0:
        faults.append("crash (signal %d)" % -status)
    elif status not in (0, 2, 3, 4):
        faults.append("exit %d" % status)
    if status != "timeout" and sanitizer_report(stderr):
        faults.append("sanitizer report")
    return faults


def keep_or_remove(work, result, keep):
    """A run that found something keeps its folder under --keep for a look; the others leave nothing."""
    if keep and (result["faults"] or result["wrong"]):
        result["kept"] = work
    else:
        shutil.rmtree(work, ignore_errors=True)


def run_mutant(job):
    scan_image, fs, kind, seed, base_path, meta, sizes, originals, keep = job
    with open(base_path, "rb") as f:
        base = f.read()
    data, recipe = mutate(base, meta, sizes, fs, kind, seed)
    if data is None:
        return {"fs": fs, "kind": kind, "seed": seed, "skipped": True}
    work = tempfile.mkdtemp(prefix="kv-campaign-", dir=keep if keep else None)
    result = {"fs": fs, "kind": kind, "seed": seed, "recipe": recipe, "faults": [], "wrong": {}, "marked": {}}
    try:
        image = os.path.join(work, "mutant.img")
        with open(image, "wb") as f:
            f.write(data)
        before = file_sha(image)
        good = set(originals) | oracle_hashes(image, work)
        for tag, args in (("quick", [image]), ("deep", ["--deep", image])):
            status, out, err, dest = scan(scan_image, args, work, tag)
            result["status_" + tag] = status
            if tag == "quick" and status == 0:
                # Files sleuthkit lists in the mutant that a quick scan ending without a word left out.
                result["lost"] = sorted(tsk_live_names(image) - listed_names(out))
            for fault in faults_of(status, err):
                result["faults"].append("%s: %s" % (tag, fault))
            wrong, marked = check_recovered(dest, err, good)
            result["marked"][tag] = marked
            if wrong:
                result["wrong"][tag] = wrong
                with open(os.path.join(work, tag + ".stdout"), "w") as f:
                    f.write(out)
                with open(os.path.join(work, tag + ".stderr"), "w") as f:
                    f.write(err)
        if file_sha(image) != before:
            result["faults"].append("the image changed")
        allowed = {"mutant.img", "out-quick", "out-deep", "log", "quick.stdout", "quick.stderr",
                   "deep.stdout", "deep.stderr"}
        stray = sorted(set(os.listdir(work)) - allowed)
        if stray:
            result["faults"].append("written outside the destination: %s" % stray)
    finally:
        keep_or_remove(work, result, keep)
    return result


# ---------------------------------------------------------------------------------------------
# Saved scans

def listing_lines(stdout):
    return set(l for l in stdout.splitlines() if re.match(r"[DL] \d+ ", l))


def run_saved(job):
    scan_image, fs, deep, seed, image, saved, reference, originals, keep = job
    rng = random.Random("saved/%s/%d/%d" % (fs, deep, seed))
    data = bytearray(open(saved, "rb").read())
    spots = [rng.randrange(len(data)) for _ in range(rng.randint(1, 4))]
    for at in spots:
        data[at] ^= 1 << rng.randrange(8)
    recipe = "%s scan, bytes %s flipped" % ("deep" if deep else "quick", spots)
    result = {"fs": fs, "kind": "saved-" + ("deep" if deep else "quick"), "seed": seed, "recipe": recipe,
              "faults": [], "wrong": {}, "marked": {}}
    work = tempfile.mkdtemp(prefix="kv-campaign-saved-", dir=keep if keep else None)
    try:
        flipped = os.path.join(work, "flipped.rsf")
        with open(flipped, "wb") as f:
            f.write(data)
        args = (["--deep"] if deep else []) + [image, "--restore", flipped]
        status, out, err, dest = scan(scan_image, args, work, "restore")
        result["status_restore"] = status
        result["faults"] += ["restore: " + f for f in faults_of(status, err)]
        if status in (0, 3, 4):
            extra = sorted(listing_lines(out) - reference)
            if extra:
                result["faults"].append("restored wrongly: %d lines not in the scan, first %r" %
                                        (len(extra), extra[0]))
            wrong, marked = check_recovered(dest, err, set(originals))
            result["marked"]["restore"] = marked
            if wrong:
                result["wrong"]["restore"] = wrong
        result["refused"] = status == 2
    finally:
        keep_or_remove(work, result, keep)
    return result


# ---------------------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("scan_image")
    ap.add_argument("--per-fs", type=int, default=100, help="mutants per file system (spread over the kinds)")
    ap.add_argument("--fs", default=",".join(ALL_FS))
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--saved", type=int, default=25, help="flipped saved scans per file system and scan")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1, help="makes the volumes' files")
    ap.add_argument("--keep", help="folder that keeps the work of every mutant with a fault")
    ap.add_argument("--one", nargs=3, metavar=("FS", "KIND", "SEED"), help="only this mutant")
    a = ap.parse_args()
    scan_image = os.path.abspath(a.scan_image)
    if a.keep:
        os.makedirs(a.keep, exist_ok=True)
        a.keep = os.path.abspath(a.keep)
    systems = [a.one[0]] if a.one else a.fs.split(",")
    kinds = a.kinds.split(",")
    top = tempfile.mkdtemp(prefix="kv-campaign-volumes-", dir=a.keep if a.keep else None)
    jobs, saved_jobs = [], []
    for fs in systems:
        rng = random.Random("volume/%s/%d" % (fs, a.seed))
        # The original files' bytes tell their sectors from the metadata's.
        image, originals, contents = make_volume(fs, top, rng, scan_image)
        originals = dict(originals, **{sha(c): "?" for c in contents})
        with open(image, "rb") as f:
            base = f.read()
        meta = metadata_sectors(base, content_sectors(contents))
        sizes = sorted(set(len(c) for c in contents if len(c) > 600))
        print("%s: %d bytes, %d files, %d metadata sectors" % (fs, len(base), len(originals), len(meta)),
              flush=True)
        if a.one:
            jobs.append((scan_image, fs, a.one[1], int(a.one[2]), image, meta, sizes, originals, a.keep))
            continue
        for i in range(a.per_fs):
            kind = kinds[i % len(kinds)]
            jobs.append((scan_image, fs, kind, i // len(kinds), image, meta, sizes, originals, a.keep))
        for deep in (False, True):
            if a.saved == 0:
                break
            saved = os.path.join(top, "%s-%s.rsf" % (fs, "deep" if deep else "quick"))
            ref = subprocess.run([scan_image] + (["--deep"] if deep else []) + [image, "--save", saved],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            reference = listing_lines(ref.stdout.decode(errors="replace"))
            restored = subprocess.run([scan_image] + (["--deep"] if deep else []) + [image, "--restore", saved],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if ref.returncode not in (0, 4) or restored.returncode not in (0, 4) or \
                    listing_lines(restored.stdout.decode(errors="replace")) != reference:
                print("WARNING %s: the undamaged saved %s scan does not restore as scanned (exit %d, %d)" % (
                    fs, "deep" if deep else "quick", ref.returncode, restored.returncode), flush=True)
            for seed in range(a.saved):
                saved_jobs.append((scan_image, fs, deep, seed, image, saved, reference, originals, a.keep))

    counts = {}
    faults = 0
    with concurrent.futures.ProcessPoolExecutor(max_workers=a.jobs) as pool:
        results = [pool.submit(run_mutant, j) for j in jobs] + [pool.submit(run_saved, j) for j in saved_jobs]
        for fut in concurrent.futures.as_completed(results):
            r = fut.result()
            key = (r["fs"], r["kind"])
            c = counts.setdefault(key, {"runs": 0, "wrong": 0, "faults": 0, "skipped": 0, "refused": 0,
                                        "lost": 0})
            if r.get("skipped"):
                c["skipped"] += 1
                continue
            c["runs"] += 1
            c["refused"] += 1 if r.get("refused") else 0
            if r.get("lost"):
                c["lost"] += 1
                print("LOST %s %s seed %d (%s): the quick scan exits 0 without %s" % (
                    r["fs"], r["kind"], r["seed"], r["recipe"], r["lost"][:6]), flush=True)
            if r["wrong"] or r["faults"]:
                faults += 1
                c["wrong"] += 1 if r["wrong"] else 0
                c["faults"] += 1 if r["faults"] else 0
                print("FAULT %s %s seed %d (%s): %s%s%s" % (
                    r["fs"], r["kind"], r["seed"], r["recipe"], "; ".join(r["faults"]),
                    " wrong bytes passed as whole: %s" % r["wrong"] if r["wrong"] else "",
                    " kept in " + r["kept"] if r.get("kept") else ""), flush=True)
                if not r["kind"].startswith("saved"):
                    print("  again: %s %s --one %s %s %d --keep DIR" % (
                        sys.argv[0], a.scan_image, r["fs"], r["kind"], r["seed"]), flush=True)
    # wrong: runs with a recovered file passed as whole whose bytes no original and no sleuthkit file
    # has; faults: crashes, hangs, sanitizer reports, a changed image, writes outside the destination,
    # damaged saved scans restored wrongly; lost: quick scans that ended with exit 0 without files
    # sleuthkit lists as live (not a fault by itself: counted to be looked at).
    print("%-8s %-12s %5s %6s %6s %8s %7s %5s" % ("fs", "kind", "runs", "wrong", "faults", "refused", "skipped",
                                                 "lost"))
    for (fs, kind), c in sorted(counts.items()):
        print("%-8s %-12s %5d %6d %6d %8d %7d %5d" % (fs, kind, c["runs"], c["wrong"], c["faults"], c["refused"],
                                                     c["skipped"], c["lost"]))
    if not a.keep:
        shutil.rmtree(top, ignore_errors=True)
    else:
        print("volumes kept in", top)
    return 3 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
