#!/usr/bin/env python3
"""Camera-card check: deleted pictures and movies stored in pieces, counted exact / marked / wrong.

    bench/robustness/cameracard.py SCAN_IMAGE [--pictures N] [--seed S] [--fs fat32,exfat] [--keep DIR]

A card is filled as a camera fills it: pictures made by ImageMagick and short movies made by ffmpeg
(every fifth file) are written, some deleted, and larger ones written into the holes they left, so
that the later files start in the first hole and go on past the files after it: stored in pieces.
FAT32 cards are made by mkfs.vfat + mtools (512-byte clusters, the free-cluster hint left unknown);
exFAT cards by mkfs.exfat (4 KiB clusters) and written through exfat-fuse on a loop device (as root;
skipped otherwise). Then every file is deleted, and in a second round the card is also formatted
again over the same image. scan-image quick-scans and deep-scans each card with --recover;
tsk_recover -e (and photorec, when installed) recover the same card. For each tool the recovered
files of the originals' names (or, for carved and photorec files, every picture and movie) count as:
  exact   byte-identical to the original of that name (a carved or photorec file: to any original)
  marked  not identical, and scan-image said "not recovered whole" (the other tools never mark)
  wrong   not identical and not marked: wrong bytes passed as whole
The goal for scan-image is 0 wrong and at least sleuthkit's exact files. Needs mkfs.vfat, mtools,
ImageMagick's convert and ffmpeg (mkfs.exfat and exfat-fuse for the exFAT cards); tsk_recover and
photorec only for their columns. Exit status 3 when scan-image passed any wrong file.
"""

import argparse
import hashlib
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, **kw)


def sha(data):
    return hashlib.sha256(data).hexdigest()


MEDIA_EXTENSIONS = (".jpg", ".mov", ".mp4")


def make_pictures(rng, folder, count):
    """Pictures, and every fifth file a short movie; {name: bytes}."""
    media = {}
    for i in range(count):
        if i % 5 == 4:
            name = "MVI_%04d.MOV" % (i + 1)
            path = os.path.join(folder, name)
            seconds = rng.choice([1, 2, 3])
            run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc2=size=160x120:rate=15:duration=%d" % seconds, "-vf",
                 "noise=alls=%d:allf=t" % rng.choice([10, 20, 30]), "-c:v", "mpeg4", "-q:v", "4", path],
                check=True)
        else:
            name = "IMG_%04d.JPG" % (i + 1)
            path = os.path.join(folder, name)
            side = rng.choice([160, 200, 260, 320])
            run(["convert", "-seed", str(rng.randrange(1 << 30)), "-size", "%dx%d" % (side, side), "plasma:",
                 "-quality", "95", path], check=True)
        with open(path, "rb") as f:
            media[name] = f.read()
    return media


def forget_free_hint(image):
    # FSInfo's next-free cluster: unknown, so the next file starts in the first hole.
    with open(image, "r+b") as f:
        f.seek(512 + 492)
        f.write(struct.pack("<I", 0xFFFFFFFF))


def make_card(image, folder, pictures, rng):
    with open(image, "wb") as f:
        f.truncate(40 * 1024 * 1024)
    run(["mkfs.vfat", "-F", "32", "-s", "1", "-n", "CAMERA", image], check=True)
    names = sorted(pictures)
    half = len(names) // 2
    first, later = names[:half], names[half:]
    for name in first:
        run(["mcopy", "-i", image, os.path.join(folder, name), "::/" + name], check=True)
    # Every other early picture is deleted; the later (mostly larger) pictures go into the holes.
    for name in first[::2]:
        run(["mdel", "-i", image, "::/" + name], check=True)
    for name in later:
        forget_free_hint(image)
        run(["mcopy", "-i", image, os.path.join(folder, name), "::/" + name], check=True)
    for name in names:
        run(["mdel", "-i", image, "::/" + name])


def make_exfat_card(image, folder, pictures, rng):
    with open(image, "wb") as f:
        f.truncate(40 * 1024 * 1024)
    run(["mkfs.exfat", "-c", "4K", "-L", "CAMERA", image], check=True)
    names = sorted(pictures)
    half = len(names) // 2
    first, later = names[:half], names[half:]
    mnt = tempfile.mkdtemp(prefix="cameracard-mnt-")
    # exfat-fuse takes only a block device: a loop device of our own, detached after.
    loop = run(["losetup", "-f", "--show", image], check=True).stdout.decode().strip()
    try:
        run(["mount.exfat-fuse", loop, mnt], check=True)
        try:
            for group, delete in ((first, first[::2]), (later, [])):
                for name in group:
                    shutil.copyfile(os.path.join(folder, name), os.path.join(mnt, name))
                os.sync()
                for name in delete:
                    os.remove(os.path.join(mnt, name))
                os.sync()
            for name in names:
                if os.path.exists(os.path.join(mnt, name)):
                    os.remove(os.path.join(mnt, name))
            os.sync()
        finally:
            subprocess.run(["umount", mnt], check=False)
    finally:
        subprocess.run(["losetup", "-d", loop], check=False)
        os.rmdir(mnt)


def reformat(fs, image):
    if fs == "exfat":
        run(["mkfs.exfat", "-c", "4K", "-L", "CAMERA", image], check=True)
    else:
        run(["mkfs.vfat", "-F", "32", "-s", "1", "-n", "CAMERA", image], check=True)


def marked_names(stderr):
    names = set()
    for line in stderr.splitlines():
        m = re.match(r"scan-image: (.*) not recovered whole \(code", line)
        if m:
            names.add(m.group(1))
    return names


def count(top, pictures, marked_paths=()):
    """Recovered files below top named as a picture (a deleted FAT name may have lost its first
    letter: "_MG_0001.JPG"), against that picture; other .jpg files against every picture."""
    wanted = {sha(data) for data in pictures.values()}
    exact = marked = wrong = 0
    for folder, _, files in os.walk(top):
        for name in files:
            path = os.path.join(folder, name)
            original = next((p for p in pictures if p == name or p[1:] == name[1:]), None)
            if original is None and not name.lower().endswith(MEDIA_EXTENSIONS):
                continue
            with open(path, "rb") as f:
                data = f.read()
            # A file of another name (a carved one) counts as exact when it is any of the pictures.
            good = sha(data) == sha(pictures[original]) if original else sha(data) in wanted
            if good:
                exact += 1
            elif path in marked_paths:
                marked += 1
            else:
                wrong += 1
    return exact, marked, wrong


def check_card(scan_image, image, pictures, work, label):
    rows = []
    for deep in (False, True):
        dest = os.path.join(work, "%s-%s" % (label, "deep" if deep else "quick"))
        cmd = [scan_image] + (["--deep"] if deep else []) + [image, "--recover", dest]
        r = run(cmd)
        stderr = r.stderr.decode(errors="replace")
        rows.append(("scan-image " + ("deep" if deep else "quick"),
                     count(dest, pictures, marked_names(stderr)), r.returncode))
    if shutil.which("tsk_recover"):
        dest = os.path.join(work, label + "-tsk")
        run(["tsk_recover", "-e", image, dest])
        rows.append(("tsk_recover -e", count(dest, pictures), 0))
    if shutil.which("photorec"):
        dest = os.path.join(work, label + "-photorec")
        run(["photorec", "/d", dest, "/cmd", image,
             "partition_none,fileopt,everything,disable,jpg,enable,mov,enable,search"], timeout=600)
        rows.append(("photorec", count_photorec(work, label, pictures), 0))
    return rows


def count_photorec(work, label, pictures):
    exact = wrong = 0
    wanted = {sha(data) for data in pictures.values()}
    for entry in os.listdir(work):
        if not entry.startswith(label + "-photorec"):
            continue
        for folder, _, files in os.walk(os.path.join(work, entry)):
            for name in files:
                if not name.lower().endswith(MEDIA_EXTENSIONS):
                    continue
                with open(os.path.join(folder, name), "rb") as f:
                    data = f.read()
                if sha(data) in wanted:
                    exact += 1
                else:
                    wrong += 1
    return exact, 0, wrong


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scan_image")
    parser.add_argument("--pictures", type=int, default=40)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--fs", default="fat32,exfat", help="card file systems, of fat32 and exfat")
    parser.add_argument("--keep", help="keep the cards and recovered files in this folder")
    args = parser.parse_args()
    systems = [fs for fs in args.fs.split(",") if fs]
    if any(fs not in ("fat32", "exfat") for fs in systems):
        sys.exit("cameracard: --fs takes fat32 and exfat")
    for tool in ("mkfs.vfat", "mcopy", "mdel", "convert", "ffmpeg"):
        if not shutil.which(tool):
            sys.exit("cameracard: %s is needed" % tool)
    if "exfat" in systems and (os.geteuid() != 0 or not shutil.which("mkfs.exfat")
                               or not shutil.which("mount.exfat-fuse")):
        print("cameracard: the exFAT card is left out (it needs root, mkfs.exfat and exfat-fuse)")
        systems.remove("exfat")
    rng = random.Random(args.seed)
    work = args.keep or tempfile.mkdtemp(prefix="cameracard-")
    os.makedirs(work, exist_ok=True)
    folder = os.path.join(work, "pictures")
    os.makedirs(folder, exist_ok=True)
    pictures = make_pictures(rng, folder, args.pictures)
    wrong_passed = 0
    print("%-20s %-21s %6s %6s %6s %5s" % ("card", "tool", "exact", "marked", "wrong", "exit"))
    for fs in systems:
        image = os.path.join(work, fs + "-card.img")
        (make_exfat_card if fs == "exfat" else make_card)(image, folder, pictures, rng)
        for round_name in ("deleted", "reformatted"):
            if round_name == "reformatted":
                reformat(fs, image)
            label = fs + "-" + round_name
            for tool, (exact, marked, wrong), status in check_card(args.scan_image, image, pictures, work, label):
                print("%-20s %-21s %6d %6d %6d %5d" % (label, tool, exact, marked, wrong, status), flush=True)
                if tool.startswith("scan-image"):
                    wrong_passed += wrong
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(3 if wrong_passed else 0)


if __name__ == "__main__":
    main()
