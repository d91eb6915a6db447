#!/usr/bin/env python3
"""Writes the deep-scan pattern seeds into the folder given: headers of the kinds whose repetition
over a disk has cost the carver or the searchers more than linear time, each a few hundred bytes
that bench-deepscan-patterns.sh repeats end to end (or places once in zeros).

  jpeg-exif     a JPEG with an EXIF block, tables, a frame and a scan header, and no end marker
  compound-doc  a compound-document header whose FAT and directory sectors lie in what follows
  tiff-counts   a TIFF header whose directory gives strip counts of 0x3FFFFFFF
  ntfs-start    an NTFS volume's first 32 KiB as mkntfs writes them, the boot sector and the first
                MFT records (made here when mkntfs is installed)
  pdf           a PDF's first objects (catalog, pages, an information dictionary) and no "%%EOF"
  mp4           an ISO media file's ftyp box and a media-data box that runs into the next seed
  riff-wave     a RIFF/WAVE header whose data chunk claims 1 MiB
  riff-wave-tone  the same header before a quiet tone, whose samples read as sound to every look
  bmp           a BMP header of 1 MiB (512 x 512 pixels, 32 bits)
  avi           a RIFF/AVI header list (avih, one video stream) and a movi list claiming 1 MiB
  gzip-name     a gzip header whose file name runs on through the next seed (no zero byte anywhere)
"""
import math
import os
import struct
import subprocess
import sys
import tempfile


def jpeg_exif():
    tiff = b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", 1)
    tiff += struct.pack("<HHII", 0x010F, 2, 6, 26) + struct.pack("<I", 0) + b"Canon\x00"
    app1 = b"Exif\x00\x00" + tiff
    out = b"\xff\xd8" + b"\xff\xe1" + struct.pack(">H", len(app1) + 2) + app1
    dqt = b"\x00" + bytes(range(1, 65))
    out += b"\xff\xdb" + struct.pack(">H", len(dqt) + 2) + dqt
    sof = b"\x08" + struct.pack(">HH", 65535, 65535) + b"\x03" + b"\x01\x22\x00\x02\x11\x00\x03\x11\x00"
    out += b"\xff\xc0" + struct.pack(">H", len(sof) + 2) + sof
    dht = b"\x00" + bytes([0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0]) + bytes(range(12))
    out += b"\xff\xc4" + struct.pack(">H", len(dht) + 2) + dht
    sos = b"\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00"
    out += b"\xff\xda" + struct.pack(">H", len(sos) + 2) + sos
    # Entropy-coded bytes without FF up to 416 bytes: the picture never ends.
    filler = bytes((i * 37 + 11) % 254 + 1 for i in range(416 - len(out)))
    return out + filler


def compound_doc():
    h = bytearray(416)
    h[0:8] = bytes.fromhex("D0CF11E0A1B11AE1")
    struct.pack_into("<HHHHH", h, 24, 0x3E, 3, 0xFFFE, 9, 6)
    struct.pack_into("<I", h, 44, 1)  # one FAT sector
    struct.pack_into("<I", h, 48, 1)  # the directory at sector 1
    struct.pack_into("<I", h, 56, 4096)
    struct.pack_into("<II", h, 60, 0xFFFFFFFE, 0)
    struct.pack_into("<II", h, 68, 0xFFFFFFFE, 0)
    struct.pack_into("<I", h, 76, 0)  # the FAT at sector 0
    for i in range(1, (416 - 76) // 4):
        struct.pack_into("<I", h, 76 + 4 * i, 0xFFFFFFFF)
    return bytes(h)


def tiff_counts():
    entries = [(256, 4, 1, 64), (257, 4, 1, 64), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1),
               (273, 4, 0x3FFFFFFF, 0x200), (277, 3, 1, 1), (278, 4, 1, 64), (279, 4, 0x3FFFFFFF, 0x300)]
    out = b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        out += struct.pack("<HHII", tag, kind, count, value)
    out += struct.pack("<I", 0)
    return out + bytes(416 - len(out))


def ntfs_start():
    with tempfile.TemporaryDirectory() as d:
        image = os.path.join(d, "ntfs.img")
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        try:
            subprocess.run(["mkntfs", "-F", "-Q", "-q", image], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except (OSError, subprocess.CalledProcessError):
            return None
        with open(image, "rb") as f:
            return f.read(32768)


def pdf():
    out = (b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
           b"1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
           b"2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
           b"3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>\nendobj\n"
           b"5 0 obj\n<< /Author (Pattern) /Creator (Writer) /Producer (Bench)"
           b" /CreationDate (D:20240102030405) /ModDate (D:20240102030406) >>\nendobj\n"
           b"4 0 obj\n<< /Length 2000 >>\nstream\n")
    filler = bytes(b"BT /F1 12 Tf 72 712 Td (Hello) Tj ET\n"[i % 37] for i in range(512 - len(out)))
    return out + filler


def mp4():
    ftyp = struct.pack(">I", 32) + b"ftypisom" + struct.pack(">I", 0x200) + b"isomiso2avc1mp41"
    mdat = struct.pack(">I", 512 - len(ftyp)) + b"mdat"
    return ftyp + mdat + bytes((i * 29 + 7) % 251 for i in range(512 - len(ftyp) - len(mdat)))


def riff_wave():
    fmt = b"fmt " + struct.pack("<IHHIIHH", 16, 1, 2, 44100, 44100 * 4, 4, 16)
    data = b"data" + struct.pack("<I", (1 << 20) - 44)
    out = b"RIFF" + struct.pack("<I", (1 << 20) - 8) + b"WAVE" + fmt + data
    return out + bytes((i * 13 + 5) % 256 for i in range(512 - len(out)))


def riff_wave_tone():
    out = riff_wave()[:44]
    return out + b"".join(struct.pack("<hh", v, v) for v in
                          (int(3000 * math.sin(i / 7)) for i in range((512 - len(out)) // 4)))


def bmp():
    width = height = 512
    pixels = width * height * 4
    out = b"BM" + struct.pack("<IHHI", 54 + pixels, 0, 0, 54)
    out += struct.pack("<IiiHHIIiiII", 40, width, height, 1, 32, 0, pixels, 2835, 2835, 0, 0)
    return out + bytes((i * 7 + 3) % 256 for i in range(512 - len(out)))


def avi():
    avih = b"avih" + struct.pack("<I", 56) + struct.pack("<14I", 40000, 0, 0, 0x10, 25, 0, 1, 0, 320, 240,
                                                          0, 0, 0, 0)
    strh = b"strh" + struct.pack("<I", 56) + b"vidsMJPG" + struct.pack("<IHHIIIIIIIIhhhh", 0, 0, 0, 0, 1, 25,
                                                                        0, 25, 0, 0xFFFFFFFF, 0, 0, 0, 320, 240)
    strf = b"strf" + struct.pack("<I", 40) + struct.pack("<IiiHHIIiiII", 40, 320, 240, 1, 24, 0, 0, 0, 0, 0, 0)
    strl = b"LIST" + struct.pack("<I", 4 + len(strh) + len(strf)) + b"strl" + strh + strf
    hdrl = b"LIST" + struct.pack("<I", 4 + len(avih) + len(strl)) + b"hdrl" + avih + strl
    movi = b"LIST" + struct.pack("<I", (1 << 20) - 12 - len(hdrl) - 8) + b"movi" + b"00dc" + struct.pack("<I", 4096)
    out = b"RIFF" + struct.pack("<I", (1 << 20) - 8) + b"AVI " + hdrl + movi
    return out + bytes((i * 11 + 1) % 256 for i in range(512 - len(out)))


def gzip_name():
    header = bytes((0x1F, 0x8B, 8, 8, 0x11, 0x22, 0x33, 0x44, 2, 3))
    return header + bytes(0x61 + i % 26 for i in range(512 - len(header)))


def main():
    folder = sys.argv[1]
    seeds = {"jpeg-exif": jpeg_exif(), "compound-doc": compound_doc(), "tiff-counts": tiff_counts(),
             "ntfs-start": ntfs_start(), "pdf": pdf(), "mp4": mp4(), "riff-wave": riff_wave(),
             "riff-wave-tone": riff_wave_tone(), "bmp": bmp(),
             "avi": avi(), "gzip-name": gzip_name()}
    for name, data in seeds.items():
        if data:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
