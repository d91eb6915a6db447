#!/usr/bin/env python3
"""Camera-card check: deleted pictures stored in pieces, counted exact / marked / wrong.

    bench/robustness/cameracard.py SCAN_IMAGE [--pictures N] [--seed S] [--keep DIR]

A FAT32 card (mkfs.vfat + mtools, 512-byte clusters) is filled as a camera fills it: pictures made by
ImageMagick are written, some deleted, and larger ones written into the holes they left (the card's
free-cluster hint left unknown, so the next picture starts in the first hole and goes on past the
pictures after it: stored in pieces). Then every picture is deleted, and in a second round the card
is also formatted again (mkfs.vfat over the same image). scan-image quick-scans and deep-scans each
card with --recover; tsk_recover -e (and photorec, when installed) recover the same card. For each
tool the recovered files of the pictures' names (or, for photorec, all its files) are counted:
  exact   byte-identical to the picture of that name (a carved or photorec file: to any picture)
  marked  not identical, and scan-image said "not recovered whole" (the other tools never mark)
  wrong   not identical and not marked: wrong bytes passed as whole
The goal for scan-image is 0 wrong. Needs mkfs.vfat, mtools and ImageMagick's convert; tsk_recover
and photorec only for their columns. Exit status 3 when scan-image passed any wrong file.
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


def make_pictures(rng, folder, count):
    pictures = {}
    for i in range(count):
        name = "IMG_%04d.JPG" % (i + 1)
        side = rng.choice([160, 200, 260, 320])
        path = os.path.join(folder, name)
        run(["convert", "-seed", str(rng.randrange(1 << 30)), "-size", "%dx%d" % (side, side), "plasma:",
             "-quality", "95", path], check=True)
        with open(path, "rb") as f:
            pictures[name] = f.read()
    return pictures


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
            if original is None and not name.lower().endswith(".jpg"):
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
        run(["photorec", "/d", dest, "/cmd", image, "partition_none,fileopt,everything,disable,jpg,enable,search"],
            timeout=600)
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
                if not name.lower().endswith(".jpg"):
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
    parser.add_argument("--keep", help="keep the cards and recovered files in this folder")
    args = parser.parse_args()
    for tool in ("mkfs.vfat", "mcopy", "mdel", "convert"):
        if not shutil.which(tool):
            sys.exit("cameracard: %s is needed" % tool)
    rng = random.Random(args.seed)
    work = args.keep or tempfile.mkdtemp(prefix="cameracard-")
    os.makedirs(work, exist_ok=True)
    folder = os.path.join(work, "pictures")
    os.makedirs(folder, exist_ok=True)
    pictures = make_pictures(rng, folder, args.pictures)
    image = os.path.join(work, "card.img")
    make_card(image, folder, pictures, rng)
    wrong_passed = 0
    print("%-12s %-21s %6s %6s %6s %5s" % ("card", "tool", "exact", "marked", "wrong", "exit"))
    for label in ("deleted", "reformatted"):
        if label == "reformatted":
            run(["mkfs.vfat", "-F", "32", "-s", "1", "-n", "CAMERA", image], check=True)
        for tool, (exact, marked, wrong), status in check_card(args.scan_image, image, pictures, work, label):
            print("%-12s %-21s %6d %6d %6d %5d" % (label, tool, exact, marked, wrong, status))
            if tool.startswith("scan-image"):
                wrong_passed += wrong
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(3 if wrong_passed else 0)


if __name__ == "__main__":
    main()
