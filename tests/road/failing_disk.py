#!/usr/bin/env python3
"""A failing disk for the road check: serves one file, "disk.img", over FUSE (spoken directly on
/dev/fuse, no library), whose bytes are an image's except that some 512-byte sectors fail with an I/O
error and others answer late. A loop device over that file is a block device with bad and slow
sectors, as the kernel reports a failing disk's to the programs that read it.

Usage: failing_disk.py IMAGE MOUNT-POINT [--bad FIRST-LAST,...] [--slow FIRST-LAST:MILLISECONDS,...]
                       [--hang FIRST-LAST,...] [--release-after SECONDS[:fail]] [--bad-file PATH]
                       [--log PATH] [--uncached 1] [--released-file PATH] [--hang-on-signal 1]
It returns once the file is there, as FUSE programs do, and serves on in the background until the
mount goes (umount MOUNT-POINT). The image is read into memory: the server holds no file of it open.
--hang: a read that touches those sectors is not answered (a disk that stopped answering there),
while the server goes on answering the others; the reads left waiting fail once the server ends, or
are answered with their bytes when the server gets SIGUSR1 (the disk answers again), after which no
read hangs any more. --release-after does that by itself SECONDS after the first read was left waiting;
with ":fail" the hung sectors then fail instead (the held reads and every later read of them, as bad
sectors do): a disk that hung there for a while and then gave up. --released-file: a file made at the
release (after the held reads were answered), so that a benchmark knows when the disk answers again.
--hang-on-signal 1: the --hang sectors answer until the server gets SIGUSR2 (a disk that starts dying
while it is read), and hang from then on.
--bad-file reads more bad ranges from a file, one FIRST-LAST a line (lists too long for a command
line). --log appends one line per read request that reaches the disk: "OFFSET SIZE ERRNO", so that a
test or benchmark counts the requests that touched each sector. --uncached 1 opens the file past the
kernel's cache of it (FOPEN_DIRECT_IO): every read of the file then reaches the server as it was made,
instead of as the cache's read-ahead and its page-by-page retries of a failed read, so that the
requests logged are those a disk would get.
"""

import bisect
import ctypes
import errno
import os
import signal
import struct
import sys
import time

SECTOR = 512

# Operations of the FUSE protocol (linux/fuse.h) this server answers.
LOOKUP, FORGET, GETATTR, OPEN, READ, STATFS, RELEASE = 1, 2, 3, 14, 15, 17, 18
FLUSH, INIT, OPENDIR, READDIR, RELEASEDIR, ACCESS, INTERRUPT, DESTROY = 25, 26, 27, 28, 29, 34, 36, 38
BATCH_FORGET = 42
NO_REPLY = (FORGET, BATCH_FORGET, INTERRUPT)

IN_HEADER = struct.Struct("<IIQQIIIHH")  # len, opcode, unique, nodeid, uid, gid, pid, extlen, pad
OUT_HEADER = struct.Struct("<IiQ")  # len, error, unique
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")  # ino, size, blocks, times, nsecs, mode, nlink, ids, ...
ROOT, FILE = 1, 2
NAME = b"disk.img"


def ranges(text, with_delay=False):
    found = []
    for part in filter(None, (text or "").split(",")):
        delay = 0
        if with_delay:
            part, delay = part.split(":")
        first, last = part.split("-")
        found.append((int(first), int(last), int(delay)))
    return found


class Server:
    def __init__(self, image, bad, slow, log=None, uncached=False, hang=(), release_after=None, released_file=None):
        with open(image, "rb") as f:
            self.data = f.read()
        self.set_bad(bad)
        self.slow = slow
        self.log = log
        self.uncached = uncached
        self.hang = hang
        self.held = []  # (unique, node, body) of the reads left waiting in the hung sectors
        self.released = False
        # (seconds, whether the hung sectors then fail) for a release of its own, else None.
        self.release_after = release_after
        self.released_file = released_file
        self.hanging = True  # False until SIGUSR2 with --hang-on-signal
        self.fd = -1

    def set_bad(self, bad):
        self.bad = sorted(bad)
        self.bad_firsts = [first for first, _, _ in self.bad]
        # The longest run: a run starting this far before a request can still reach into it.
        self.bad_reach = max((last - first for first, last, _ in self.bad), default=0)

    def touches_bad(self, first, last):
        at = bisect.bisect_left(self.bad_firsts, first - self.bad_reach)
        while at < len(self.bad) and self.bad[at][0] <= last:
            if self.bad[at][1] >= first:
                return True
            at += 1
        return False

    def hangs(self, body):
        _, offset, size = struct.unpack_from("<QQI", body)
        first, last = offset // SECTOR, (offset + max(size, 1) - 1) // SECTOR
        return any(first <= hang_last and hang_first <= last for hang_first, hang_last, _ in self.hang)

    def attr(self, node):
        now = int(time.time())
        if node == ROOT:
            return ATTR.pack(ROOT, 0, 0, now, now, now, 0, 0, 0, 0o40755, 2, 0, 0, 0, 4096, 0)
        size = len(self.data)
        return ATTR.pack(FILE, size, (size + 511) // 512, now, now, now, 0, 0, 0, 0o100444, 1, 0, 0, 0,
                         4096, 0)

    def read(self, offset, size):
        first, last = offset // SECTOR, (offset + size - 1) // SECTOR
        if self.touches_bad(first, last):
            # The whole request fails (a short answer would be taken for the file's end); the
            # kernel then asks again a page at a time, so only the pages of bad sectors fail.
            return -errno.EIO, b""
        for slow_first, slow_last, delay in self.slow:
            if first <= slow_last and slow_first <= last:
                time.sleep(delay / 1000.0)
                break
        return 0, self.data[offset:offset + size]

    def answer(self, opcode, node, body):
        """(error, reply body) of one request."""
        if opcode == INIT:
            major, minor, readahead, flags = struct.unpack_from("<IIII", body)
            # 7.31 replies: the kernel accepts any minor it knows and speaks the older one.
            # Uncached, reads of up to 1 MiB come whole (FUSE_MAX_PAGES), as a disk takes them, rather
            # than cut at 128 KiB, which the kernel asks again after a failure.
            flags, pages = ((1 << 22), 256) if self.uncached else (0, 32)
            return 0, struct.pack("<IIIIHHIIHHI7I", 7, 31, readahead, flags, 16, 12, 131072, 1, pages, 0, 0,
                                  *([0] * 7))
        if opcode == LOOKUP:
            if node != ROOT or body.rstrip(b"\0") != NAME:
                return -errno.ENOENT, b""
            return 0, struct.pack("<QQQQII", FILE, 0, 3600, 3600, 0, 0) + self.attr(FILE)
        if opcode == GETATTR:
            return 0, struct.pack("<QII", 3600, 0, 0) + self.attr(node)
        if opcode in (OPEN, OPENDIR):
            direct_io = 1 if self.uncached and opcode == OPEN else 0  # FOPEN_DIRECT_IO
            return 0, struct.pack("<QII", 0, direct_io, 0)
        if opcode == READ:
            _, offset, size = struct.unpack_from("<QQI", body)
            if offset >= len(self.data):
                return 0, b""
            error, data = self.read(offset, min(size, len(self.data) - offset))
            if self.log:
                self.log.write("%d %d %d\n" % (offset, min(size, len(self.data) - offset), -error))
                self.log.flush()
            return error, data
        if opcode == READDIR:
            _, offset, _ = struct.unpack_from("<QQI", body)
            if node != ROOT or offset > 0:
                return 0, b""
            entry = struct.pack("<QQII", FILE, 1, len(NAME), 8) + NAME
            return 0, entry + b"\0" * (-len(entry) % 8)
        if opcode == STATFS:
            return 0, struct.pack("<QQQQQIIII6I", len(self.data) // 4096, 0, 0, 2, 0, 4096, 255, 4096, 0,
                                  *([0] * 6))
        if opcode in (RELEASE, RELEASEDIR, FLUSH, ACCESS, DESTROY):
            return 0, b""
        return -errno.ENOSYS, b""

    def reply(self, opcode, unique, node, body):
        error, data = self.answer(opcode, node, body)
        try:
            os.write(self.fd, OUT_HEADER.pack(OUT_HEADER.size + len(data), error, unique) + data)
        except OSError as failure:
            if failure.errno != errno.ENOENT:  # an interrupted request is forgotten
                raise

    def release(self, *_):
        """The disk answers again: the reads it held get their bytes, and no read hangs any more."""
        self.released = True
        if self.release_after and self.release_after[1]:
            self.set_bad(self.bad + list(self.hang))
        held, self.held = self.held, []
        for unique, node, body in held:
            self.reply(READ, unique, node, body)
        if self.released_file:
            with open(self.released_file, "w") as f:
                f.write("%d\n" % len(held))

    def start_hanging(self, *_):
        self.hanging = True

    def serve(self, point):
        fd = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
        self.fd = fd
        libc = ctypes.CDLL(None, use_errno=True)
        options = "fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other" % fd
        if libc.mount(b"kvfailing", point.encode(), b"fuse.kvfailing", ctypes.c_ulong(0x6),  # nosuid, nodev
                      options.encode()) != 0:
            raise OSError(ctypes.get_errno(), "mount " + point)
        if os.fork() != 0:
            os._exit(0)
        # The server, on its own: the caller's terminal and pipes are let go.
        os.setsid()
        signal.signal(signal.SIGUSR1, self.release)
        signal.signal(signal.SIGUSR2, self.start_hanging)
        signal.signal(signal.SIGALRM, self.release)
        quiet = os.open(os.devnull, os.O_RDWR)
        for stream in (0, 1, 2):
            os.dup2(quiet, stream)
        while True:
            try:
                request = os.read(fd, 1 << 21)
            except OSError as error:
                if error.errno == errno.EINTR or error.errno == errno.ENOENT:
                    continue
                return  # ENODEV: unmounted
            if not request:
                return
            length, opcode, unique, node = IN_HEADER.unpack_from(request)[:4]
            if opcode in NO_REPLY:
                continue
            body = request[IN_HEADER.size:length]
            if opcode == READ and self.hanging and not self.released and self.hangs(body):
                if not self.held and self.release_after and signal.getitimer(signal.ITIMER_REAL)[0] == 0:
                    signal.setitimer(signal.ITIMER_REAL, self.release_after[0])
                self.held.append((unique, node, body))  # not answered (until released)
                continue
            self.reply(opcode, unique, node, body)
            if opcode == DESTROY:
                return


def release_after(text):
    """(seconds, then failing) of --release-after SECONDS[:fail], or None."""
    if not text:
        return None
    seconds, _, then = text.partition(":")
    return float(seconds), then == "fail"


def main():
    args = sys.argv[1:]
    if len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    options = dict(zip(args[2::2], args[3::2]))
    bad = ranges(options.get("--bad"))
    if options.get("--bad-file"):
        with open(options["--bad-file"]) as f:
            bad += ranges(",".join(line.strip() for line in f))
    log = open(options["--log"], "a") if options.get("--log") else None
    server = Server(args[0], bad, ranges(options.get("--slow"), True), log, options.get("--uncached") == "1",
                    ranges(options.get("--hang")), release_after(options.get("--release-after")),
                    options.get("--released-file"))
    server.hanging = options.get("--hang-on-signal") != "1"
    server.serve(args[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
