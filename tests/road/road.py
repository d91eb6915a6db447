#!/usr/bin/env python3
"""The road check: the real application (kestrova-app) on a real X server (Xvfb), as root, over loop
devices holding real files, driven through its road socket (KV_ROAD_SOCKET, UI/shell/RoadHook.h):
quick scan, recovery refused on a FUSE mount of the scanned stick, recovery elsewhere (byte-exact),
deep scan paused while another device is attached, the stick grown and the other device detached,
then resumed to the end, save, a stopped deep scan, a failing stick (bad and slow sectors, served by
failing_disk.py) scanned quick and deep and recovered around its bad sectors, another whose folder
cannot be read scanned quick, an NTFS and an exFAT stick
with names beginning with a dot (the exFAT one unmounted after the disk list was built), quit, start
again, open the saved scan and recover from it (byte-exact); then, run as sudo runs it (SUDO_UID), the
Open, recovery and Save panels start in that user's folders, Space ticks a row's box, and quitting with
a finished scan asks first: Cancel stays, Save Scan… saves (the file is the user's) and quits; another
run quits without saving. Every
step asserts the page's states and texts and leaves a picture of the screen in the shots folder.

Then, in a run of their own, a disk in trouble: a stick pulled while its deep scan runs (the quick
result and what the deep scan built stay listed, the page says the disk was disconnected, the list drops
it), a stick that stops answering during a quick scan and another during a deep scan (a FUSE-served
loop device whose reads past a point hang, served in a private mount namespace so that nothing else on
the machine meets the hung mount; the page says so within 60 s, Stop lists what was read before), one whose hung reads
are answered again while its quick scan is paused for them (Go on ends the scan; the files before the
point are recovered byte-exact), and
Quit after that (the windows and the instance lock go within seconds; a new start, with a stick that
answers nothing attached, lists the healthy disks within 3 s and that stick as not answering).

Steps that rest on work still being merged are marked with the feature they wait for (WAITING): such a
step is run and reported "WAITS", and does not fail the road, until its feature leaves WAITING.

Usage: road.py APP SHOTS-FOLDER     (exit 0: every step passed or waits; 1: a step failed; 2: set-up)
KV_ROAD_ONLY=disk-trouble runs only the disk-in-trouble steps (they need no step before them).
"""

import hashlib
import json
import os
import pwd
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

# Features other work brings; their steps report WAITS instead of failing until removed from here.
WAITING = {}

# The application's shortened waits for those steps (road commands "silence" and "read-timeout").
SILENCE_MS, READ_TIMEOUT_MS = 5000, 3000

# Starts an X server on a display it picks itself, and ends with the command's status.
WITH_XVFB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "with-xvfb")

FILES = {"photo.jpg": 300000, "notes.txt": 120000, "movie.bin": 700000}
DELETED = {"gone.bin": 250000}

# The failing stick: a page of bad sectors lies inside hurt.bin, large enough that it is read in
# many pieces (as the kernel then reads ahead, in large groups of pages); slow.bin answers late;
# beside.txt follows hurt.bin, the others lie further away.
FAILING_FILES = {"far.jpg": 300000, "slow.bin": 200000, "hurt.bin": 6000000, "beside.txt": 200000}
FAILING_DELETED = {"fargone.bin": 250000}
SERVE_FAILING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "failing_disk.py")

# The NTFS stick: folders and names beginning with a dot, deleted files beside live ones.
NTFS_FILES = {".bashrc": 6000, ".profile": 700, ".config/app/settings.conf": 90000,
              "docs/report.txt": 200000, "photos/pic.jpg": 300000}
NTFS_DELETED = {".cache/thumb.bin": 150000, "docs/old.txt": 110000}


def run(argv, check=True, **kw):
    result = subprocess.run(argv, capture_output=True, text=True, **kw)
    if check and result.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(argv), result.stderr.strip()))
    return result


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def hashes_below(folder):
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            found.setdefault(sha256(os.path.join(root, name)), []).append(name)
    return found


def fat32_files(image):
    """{8.3 name: (first sector, sectors)} of the files and folders in the root folder of a fresh FAT32
    image, whose files lie in one run of clusters each (as mcopy writes them to an empty stick)."""
    with open(image, "rb") as f:
        boot = f.read(512)
        sector_size, per_cluster, reserved, fats = struct.unpack_from("<HBHB", boot, 11)
        fat_sectors, root_cluster = struct.unpack_from("<I", boot, 36)[0], struct.unpack_from("<I", boot, 44)[0]
        data = reserved + fats * fat_sectors
        f.seek((data + (root_cluster - 2) * per_cluster) * sector_size)
        folder = f.read(per_cluster * sector_size)
    found = {}
    for at in range(0, len(folder), 32):
        entry = folder[at:at + 32]
        if entry[0] == 0:
            break
        if entry[0] == 0xE5 or entry[11] & 0x08:  # deleted, long-name part or label
            continue
        extension = entry[8:11].decode("latin-1").strip()
        name = entry[0:8].decode("latin-1").strip() + ("." + extension if extension else "")
        cluster = struct.unpack_from("<H", entry, 20)[0] << 16 | struct.unpack_from("<H", entry, 26)[0]
        size = struct.unpack_from("<I", entry, 28)[0]
        found[name.lower()] = (data + (cluster - 2) * per_cluster, (size + sector_size - 1) // sector_size)
    return found


class StepFailed(Exception):
    pass


class App:
    """One run of kestrova-app under an X server of its own, with its road socket."""

    def __init__(self, app, work, name):
        self.socket_path = os.path.join(work, name + ".sock")
        self.err_path = os.path.join(work, name + ".err")
        env = dict(os.environ, QT_QPA_PLATFORM="xcb", KV_ROAD_SOCKET=self.socket_path, KV_LOCK_DIR=work)
        env.pop("QT_QPA_FONTDIR", None)
        self.err = open(self.err_path, "w")
        self.process = subprocess.Popen(
            [WITH_XVFB, "-s", "-screen 0 1440x900x24", app, "en"],
            stdout=self.err, stderr=self.err, env=env, start_new_session=True)
        self.connection = None
        deadline = time.time() + 60
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise StepFailed("the application ended at once: " + self.errors()[-500:])
            if os.path.exists(self.socket_path):
                try:
                    s = socket.socket(socket.AF_UNIX)
                    s.connect(self.socket_path)
                    self.connection = s.makefile("rw")
                    break
                except OSError:
                    pass
            time.sleep(0.2)
        if not self.connection:
            errors = self.errors()[-500:]
            self.kill()
            raise StepFailed("no road socket: " + errors)

    def errors(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def ask(self, line):
        self.connection.write(line + "\n")
        self.connection.flush()
        answer = self.connection.readline()
        if not answer:
            raise StepFailed("the application closed its road socket")
        return json.loads(answer)

    def do(self, line):
        answer = self.ask(line)
        if not answer.get("ok"):
            raise StepFailed("%s: %s" % (line, answer.get("error")))
        return answer

    def text(self, name):
        answer = self.ask("find " + name)
        return answer.get("text") if answer.get("found") else None

    def wait(self, what, test, seconds=60):
        deadline = time.time() + seconds
        while time.time() < deadline:
            value = test()
            if value:
                return value
            time.sleep(0.2)
        raise StepFailed("waited %d s for %s (%s)" % (seconds, what, self.describe()))

    def describe(self):
        """The page's state in a few words, for a step that failed."""
        try:
            stop = self.ask("find stopButton")
            return "stop button %s, header %r, trees %s, windows %s" % (
                "enabled" if stop.get("enabled") else "disabled" if stop.get("found") else "hidden",
                self.text("remainTimeLabel"), self.ask("rows outlineView").get("rows"),
                [w["class"] for w in self.ask("windows").get("windows", [])])
        except Exception as error:  # noqa: BLE001 - only a description
            return "state unknown: %s" % error

    def alert(self, seconds=20):
        return self.wait("a question", lambda: (lambda a: a if a.get("found") else None)(self.ask("alert")),
                         seconds)

    def panel(self, seconds=20):
        def opened():
            windows = self.ask("windows").get("windows", [])
            return any(w["class"] == "QFileDialog" for w in windows)
        self.wait("the file panel", opened, seconds)

    def window(self, cls, seconds=60):
        def shown():
            return any(w["class"] == cls for w in self.ask("windows").get("windows", []))
        self.wait(cls, shown, seconds)

    def scan_ended(self):
        """The page at rest after a scan: its header says how the scan ended, result trees there."""
        header = self.text("remainTimeLabel") or ""
        if not re.match(r"^Scan (finished|stopped): ", header):
            return False
        return bool(self.ask("rows outlineView").get("rows"))

    def quit(self):
        # SIGTERM to the application (not to the X server's wrapper) takes the Quit menu's path;
        # with-xvfb then ends with the application's status.
        found = run(["pgrep", "-s", str(self.process.pid), "-x", "kestrova-app"], check=False).stdout.split()
        if not found:
            raise StepFailed("the application is not running")
        for pid in found:
            os.kill(int(pid), signal.SIGTERM)
        try:
            status = self.process.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            raise StepFailed("the application did not end within 30 s")
        self.err.close()
        return status

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            try:
                # A process with a thread in a read that never returns ends with that read (the
                # disk-trouble steps end the hung server at clean-up).
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                pass
        self.err.close()


class Road:
    def __init__(self, app, shots):
        self.app_path = app
        self.shots = shots
        self.results = []
        self.loops = []
        self.mounts = []
        self.work = tempfile.mkdtemp(prefix="kv-road-")
        self.tag = "RD%05d" % (os.getpid() % 100000)
        self.app = None
        self.app_end_told = False
        self.shot_number = 0
        self.hung_servers = []  # FUSE servers of sticks that stopped answering (pids)
        self.left_apps = []  # applications that quit with a read still hung (ended at clean-up)

    # --- set-up and clean-up --------------------------------------------------------------------
    def loop(self, image, read_only=False, direct_io=False):
        device = run(["losetup", "--find", "--show"] + (["--read-only"] if read_only else []) +
                     (["--direct-io=on"] if direct_io else []) + [image]).stdout.strip()
        self.loops.append(device)
        # Partitions the kernel still lists on a free loop device (left by another program's
        # partx -a; they outlive a detach) would stand in the application's list: cleared.
        name = os.path.basename(device)
        stale = sorted(p for p in os.listdir("/sys/block/" + name) if p.startswith(name + "p"))
        if stale:
            print("note: %s still listed partitions %s, left by another program's partx -a; "
                  "cleared with partx -d" % (device, ", ".join(stale)), flush=True)
            run(["partx", "-d", device], check=False)
        return device

    def mount(self, argv, point):
        os.makedirs(point, exist_ok=True)
        run(argv)
        self.mounts.append(point)
        return point

    def unmount(self, point):
        for _ in range(50):
            if run(["umount", point], check=False).returncode == 0:
                self.mounts.remove(point)
                return
            time.sleep(0.1)
        run(["umount", "-l", point], check=False)
        self.mounts.remove(point)

    def wait_gone(self, argument, seconds=20):
        """Waits until no program runs with argument among its own (a FUSE program that has let go)."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            if run(["pgrep", "-f", "--", argument], check=False).returncode != 0:
                return
            time.sleep(0.1)
        raise StepFailed("a program still runs for %s" % argument)

    def detach(self, device):
        for _ in range(50):
            if run(["losetup", "-d", device], check=False).returncode == 0:
                break
            time.sleep(0.1)
        if device in self.loops:
            self.loops.remove(device)

    def clean(self):
        if self.app:
            self.app.kill()
        # The servers of the sticks that stopped answering first: their hung reads then fail, and
        # whatever waited on them (an application that quit, a loop device) can end.
        for pid in self.hung_servers:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for app in self.left_apps:
            app.kill()
        # The applications' logs beside the pictures.
        for name in os.listdir(self.work):
            if name.endswith(".err"):
                shutil.copy(os.path.join(self.work, name), os.path.join(self.shots, name[:-4] + "-log.txt"))
        # Loop devices over a file of a mount of ours go first: the mount is busy while they last.
        for device in list(reversed(self.loops)):
            backing = run(["losetup", "--noheadings", "--output", "BACK-FILE", device], check=False).stdout
            if any(backing.strip().startswith(point + "/") for point in self.mounts):
                self.detach(device)
        for point in list(reversed(self.mounts)):
            self.unmount(point)
        for device in list(reversed(self.loops)):
            self.detach(device)
        shutil.rmtree(self.work, ignore_errors=True)

    def make_stick(self):
        self.stick_image = os.path.join(self.work, "road-%s.img" % self.tag.lower())
        # Large enough (sparse) that a deep scan lasts a few seconds: long enough to pause it.
        run(["mkfs.vfat", "-C", "-F", "32", "-n", self.tag, self.stick_image, str(3 * 1024 * 1024)])
        self.written = {}
        for index, (name, size) in enumerate(list(FILES.items()) + list(DELETED.items())):
            path = os.path.join(self.work, name)
            with open(path, "wb") as f:
                f.write(os.urandom(size))
            self.written[name] = sha256(path)
            run(["mcopy", "-i", self.stick_image, path, "::/"])
        for name in DELETED:
            run(["mdel", "-i", self.stick_image, "::/" + name])
        self.other_image = os.path.join(self.work, "road-other.img")
        run(["mkfs.vfat", "-C", "-n", "RDOTHER", self.other_image, str(8 * 1024)])
        self.stick = self.loop(self.stick_image)

    # --- steps ----------------------------------------------------------------------------------
    def shot(self, name):
        self.shot_number += 1
        path = os.path.join(self.shots, "%02d-%s.png" % (self.shot_number, name))
        try:
            self.app.ask("shot " + path)
        except Exception:  # a picture is not worth a failed step
            pass

    def step(self, name, body, waits=None):
        started = time.time()
        try:
            detail = body() or ""
            status = "PASS" if not waits or waits not in WAITING else "PASS (switch on: %s)" % waits
        except Exception as error:  # noqa: BLE001 - every failure of a step is reported
            detail = str(error)
            status = "WAITS" if waits in WAITING else "FAIL"
            if waits in WAITING:
                detail += " [waits on %s: %s]" % (waits, WAITING[waits])
        if self.app:
            self.shot(re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-"))
        self.results.append((name, status, detail))
        print("road: %-5s %s (%.1f s)%s" % (status.split()[0], name, time.time() - started,
                                              ": " + detail if detail else ""), flush=True)
        if status == "FAIL" and self.app and self.app.process.poll() is not None and not self.app_end_told:
            # The application ended by itself (a crash, an abort, a sanitizer's report): said once,
            # with the end of its log, where CI shows it.
            self.app_end_told = True
            print("road: the application ended with status %d; the end of its log:\n%s" %
                  (self.app.process.returncode, self.app.errors()[-4000:]), flush=True)
        return status.startswith("PASS")

    def check_text(self, name, pattern):
        text = self.app.text(name)
        if text is None or not re.search(pattern, text):
            raise StepFailed("%s says %r, expected /%s/" % (name, text, pattern))
        return text

    def start_app(self, name):
        deadline = time.time() + 120
        while True:
            try:
                self.app = App(self.app_path, self.work, name)
                return
            except StepFailed as error:
                # One copy at a time on this machine: another run may hold the lock for a while.
                if "already running" not in str(error) or time.time() > deadline:
                    raise
                time.sleep(3)

    def dismiss_deep_scan_tip(self, seconds=10):
        """After a quick scan that found files the page suggests a deep scan; OK closes it. With seconds
        0, only a tip already open."""
        if seconds == 0:
            tip = self.app.ask("alert")
            if not tip.get("found"):
                return
        else:
            try:
                tip = self.app.wait("the deep scan tip", lambda: (lambda a: a if a.get("found") else None)(
                    self.app.ask("alert")), seconds)
            except StepFailed:
                return
        if "Deep Scan" in tip.get("text", "") and "OK" in tip.get("buttons", []):
            self.app.do("press OK")
            self.app.wait("the tip to close", lambda: not self.app.ask("alert").get("found"), 10)

    def click_scan(self, tag):
        """Clicks the Scan button of the stick's row until the page takes the click. A device coming or
        going anywhere on the machine has the list built anew, which takes the button away until the
        row is hovered again; a rebuild between the click's answer and the click itself loses the click
        (as a person's click on a row redrawn under the pointer): the row is hovered and clicked again
        until the page shows the scan begun, or asks first."""
        before = self.app.text("remainTimeLabel")
        asked_before = self.app.ask("alert").get("found")

        def taken():
            if not asked_before and self.app.ask("alert").get("found"):
                return True  # "A new scan replaces the result shown", or the end of a quick scan
            stop = self.app.ask("find stopButton")
            return (stop.get("found") and stop.get("enabled")) or self.app.text("remainTimeLabel") != before

        def clicked():
            if not (self.app.ask("hover " + tag).get("ok") and self.app.ask("click scanButton").get("ok")):
                return False
            try:
                self.app.wait("the page to take the click", taken, 10)
                return True
            except StepFailed:
                return False
        # A click the page took after the last look is not made again.
        self.app.wait("the Scan button of %s" % tag, lambda: taken() or clicked(), 120)

    def quick_scan(self):
        self.app.wait("the stick in the disk list", lambda: self.app.ask("hover " + self.tag).get("ok"), 60)
        self.shot("disk-list")
        self.click_scan(self.tag)
        self.app.wait("the quick scan's end", self.app.scan_ended, 120)
        self.shot("deep-scan-tip")
        self.dismiss_deep_scan_tip()
        rows = self.app.do("rows outlineView")["rows"]
        if not rows:
            raise StepFailed("no result tree after the quick scan")
        return "trees: %s" % rows

    def quick_scan_texts(self):
        return self.check_text("remainTimeLabel", r"^Scan finished: \d+ files found$")

    def check_everything(self, every_root=False):
        """Ticks the first tree (the scan's), or every tree the page lists (a deep scan's, in the order
        they were built)."""
        for row in range(len(self.app.do("rows outlineView")["rows"]) if every_root else 1):
            self.app.do("check outlineView %d" % row)
        text = self.app.wait("the selection summary",
                             lambda: (lambda t: t if t and re.search(r"[1-9]", t) else None)(
                                 self.app.text("selectFilesLabel")), 10)
        if not self.app.ask("find recoveryButton").get("enabled"):
            raise StepFailed("the Recover button stays disabled with files checked")
        return text

    def refuse_fuse(self):
        mnt = self.mount(["fusefat", "-o", "rw+", self.stick, os.path.join(self.work, "fuse")],
                         os.path.join(self.work, "fuse"))
        before = sorted(os.listdir(mnt))
        try:
            self.app.do("click recoveryButton")
            self.app.panel()
            self.app.do("choose " + mnt)
            question = self.app.alert()
            self.shot("fuse-refused")
            if question["text"] != "This folder is on the disk being recovered":
                raise StepFailed("the question says %r" % question["text"])
            if any(re.search(r"anyway", b, re.I) for b in question["buttons"]):
                raise StepFailed("the question offers to go on: %s" % question["buttons"])
            self.app.do("press Cancel")
            time.sleep(1)
            if self.app.ask("alert").get("found"):
                raise StepFailed("a question is still open")
            after = sorted(os.listdir(mnt))
            if after != before:
                raise StepFailed("the stick changed: %s -> %s" % (before, after))
        finally:
            self.unmount(mnt)
        return "refused, buttons %s" % question["buttons"]

    def recover_to(self, folder, expect, written=None):
        """Recovers the checked files to folder; the files named in expect must be there byte-exact
        (written: their hashes, the stick's by default). The recovery's report is kept in
        self.recovery_report."""
        written = written or self.written
        os.makedirs(folder, exist_ok=True)
        self.app.do("click recoveryButton")
        self.app.panel()
        self.app.do("choose " + folder)
        self.app.window("QVScanEndSaveWindowController", 120)
        self.shot("recovery-finished")
        self.recovery_report = self.app.text("recoveryEndNode")
        # The files it could not recover whole, listed on request.
        self.incomplete = []
        if self.app.ask("find incompleteButton").get("found"):
            self.app.do("click incompleteButton")
            listed = self.app.wait("the incomplete files", lambda: self.app.text("incompleteList"), 10)
            self.incomplete = listed.splitlines()
            self.shot("incomplete-files")
        self.app.do("click okButton")
        missing = expect
        deadline = time.time() + 10
        while missing and time.time() < deadline:
            got = hashes_below(folder)
            missing = [name for name in expect if written[name] not in got]
            time.sleep(0.2)
        if missing:
            raise StepFailed("not recovered byte-exact: %s (got %s)" % (missing, sorted(sum(got.values(), []))))
        return "%d files byte-exact" % len(expect)

    def deep_scan_through_media(self):
        self.start_deep_scan()
        self.app.do("click pauseButton")
        time.sleep(0.5)
        self.shot("deep-scan-paused")
        paused = self.app.text("remainTimeLabel")
        self.check_deep_scan_shows_results("paused")
        # Meanwhile: another device comes, shrinks to nothing (as a stick pulled from a card reader)
        # and goes. The scanned stick stays as it was, so its saved scan still fits it.
        other = self.loop(self.other_image)
        time.sleep(1.5)
        os.truncate(self.other_image, 0)
        run(["losetup", "-c", other])
        time.sleep(1.5)
        self.detach(other)
        time.sleep(1.5)
        self.shot("deep-scan-after-media-events")
        if self.app.ask("alert").get("found"):
            raise StepFailed("a question came up: %s" % self.app.ask("alert"))
        self.check_deep_scan_shows_results("paused through the media events")
        self.app.do("click pauseButton")
        try:
            self.app.wait("the deep scan's end", self.app.scan_ended, 120)
        except StepFailed:
            self.stop_running()
            raise
        text = self.check_text("remainTimeLabel", r"^Scan finished: \d+ files found$")
        return "paused: %r; %s" % (paused, text)

    def stop_running(self):
        """Ends a scan that did not end by itself, so that the later steps start from a page at rest."""
        if self.app.ask("find stopButton").get("enabled"):
            self.app.do("click stopButton")
            time.sleep(0.5)
            question = self.app.ask("alert")
            if question.get("found") and question["buttons"]:
                self.app.do("press " + question["buttons"][0])
        try:
            self.app.wait("the scan to stop", self.app.scan_ended, 30)
        except StepFailed:
            pass

    def check_deep_scan_shows_results(self, when):
        """While a deep scan runs or is paused, the tree keeps what the scan before it found, and the
        files found are not 0."""
        rows = self.app.ask("rows outlineView").get("rows")
        found = self.app.text("findFilesLabel") or ""
        if not rows or not re.match(r"^Files found: [1-9]", found):
            raise StepFailed("deep scan %s: trees %s, %r" % (when, rows, found))

    def start_deep_scan(self):
        """A deep scan of the stick: after a quick scan when the page offers none (after a deep scan)."""
        if not self.app.ask("find deepScanButton").get("found"):
            self.scan_stick(self.tag)
        self.app.do("click deepScanButton")
        self.app.wait("the deep scan", lambda: self.app.ask("find stopButton").get("enabled"), 20)
        self.check_deep_scan_shows_results("started")

    def pause_and_resume(self):
        # Paused at once: the page pauses the deep scan as it starts.
        self.start_deep_scan()
        self.app.do("click pauseButton")
        time.sleep(1)
        self.paused_label = self.app.text("remainTimeLabel")
        self.shot("deep-scan-paused")
        self.check_deep_scan_shows_results("paused")
        # A paused scan reports nothing: the page still shows the same a while later.
        time.sleep(1)
        if self.app.text("remainTimeLabel") != "Paused":
            raise StepFailed("the paused scan went on: the header says %r" % self.app.text("remainTimeLabel"))
        self.check_deep_scan_shows_results("paused for a while")
        self.app.do("click pauseButton")
        if self.app.ask("find pauseButton").get("enabled"):
            self.check_deep_scan_shows_results("resumed")
        try:
            self.app.wait("the deep scan's end", self.app.scan_ended, 120)
        except StepFailed:
            self.stop_running()
            raise
        if not self.app.do("rows outlineView")["rows"]:
            raise StepFailed("no result tree after the deep scan")
        return "while paused the header said %r" % self.paused_label

    def paused_text(self):
        if getattr(self, "paused_label", None) != "Paused":
            raise StepFailed("while paused the header said %r, expected 'Paused'" % getattr(self, "paused_label", None))
        return "Paused"

    def save(self):
        self.app.do("click exportButton")
        self.app.panel()
        # The panel is sent to the work folder; the name may stay the one the application proposes.
        self.app.do("choose " + os.path.join(self.work, "road.rsf"))
        # A save ends by saying where it wrote the file.
        def saved_message():
            answer = self.app.ask("alert")
            return answer if answer.get("found") and "was saved" in answer.get("text", "") else None
        said = self.app.wait("the save's message", saved_message, 60)
        where = said.get("informative", "")
        if "saved" not in said.get("text", "") or " in " not in where:
            raise StepFailed("the save ended with %r / %r" % (said.get("text"), where))
        path = where.split(" in ", 1)[1].strip()
        self.shot("scan-saved")
        self.app.do("press " + said["buttons"][0])
        if not os.path.isfile(path) or os.path.getsize(path) <= 132:
            raise StepFailed("the save said %s, which is not a saved scan" % path)
        self.saved = path
        self.app.wait("the save to end", lambda: len(self.app.ask("windows")["windows"]) == 1, 60)
        return "%s, %d bytes" % (os.path.basename(self.saved), os.path.getsize(self.saved))

    def stop(self):
        self.start_deep_scan()
        self.app.do("click stopButton")
        time.sleep(0.5)
        question = self.app.ask("alert")
        if question.get("found") and question["buttons"]:
            self.app.do("press " + question["buttons"][0])
        self.app.wait("the stopped scan", self.app.scan_ended, 60)
        # The header says so from the answer on; the scan has wound down once the page took its result
        # (after a deep scan the page offers no other).
        self.app.wait("the stopped scan's result", lambda: not self.app.ask("find deepScanButton").get("found"), 60)
        return self.check_text("remainTimeLabel", r"^Scan stopped: \d+ files found$")

    def deep_scan_right_after_stop(self):
        """Deep Scan clicked at once after Stop's Yes, while the stopped scan still winds down: the
        deep scan starts (no message about a removed disk) and runs; it does not look ended."""
        self.start_deep_scan()
        self.app.do("click stopButton")
        question = self.app.alert(5)
        self.app.do("press " + question["buttons"][0])
        if not self.app.ask("find deepScanButton").get("found"):
            raise StepFailed("no Deep Scan button after the stop")
        self.app.do("click deepScanButton")
        self.app.wait("the deep scan", lambda: self.app.ask("find stopButton").get("enabled"), 30)
        self.app.do("click pauseButton")
        deadline = time.time() + 2
        while time.time() < deadline:
            said = self.app.ask("alert")
            if said.get("found"):
                raise StepFailed("a message came up: %r / %r" % (said.get("text"), said.get("informative")))
            header = self.app.text("remainTimeLabel") or ""
            if header.startswith("Scan "):
                raise StepFailed("the deep scan looked ended: %r (%s)" % (header, self.app.describe()))
            time.sleep(0.2)
        self.stop_running()
        # Stopped this early it may have built nothing: the quick scan's result is listed again then.
        time.sleep(1)
        if not self.app.do("rows outlineView")["rows"]:
            raise StepFailed("no result tree after the stopped deep scan")
        return self.check_text("remainTimeLabel", r"^Scan stopped: \d+ files found$")

    def pulled_during_deep_scan(self):
        """Another stick, scanned quick then deep, pulled (shrunk to nothing, then detached) while the
        deep scan is paused: the user is told, and the tree keeps what the quick scan found."""
        tag = "RP%05d" % (os.getpid() % 100000)
        image = os.path.join(self.work, "road-pulled.img")
        run(["mkfs.vfat", "-C", "-F", "32", "-n", tag, image, str(1024 * 1024)])
        for name in FILES:
            run(["mcopy", "-i", image, os.path.join(self.work, name), "::/"])
        device = self.loop(image)
        quick = self.scan_stick(tag)
        self.app.do("click deepScanButton")
        self.app.wait("the deep scan", lambda: self.app.ask("find stopButton").get("enabled"), 20)
        self.app.do("click pauseButton")
        time.sleep(0.5)
        os.truncate(image, 0)
        run(["losetup", "-c", device])
        self.detach(device)
        told = None
        deadline = time.time() + 10
        while time.time() < deadline and not told:
            said = self.app.ask("alert")
            if said.get("found"):
                told = said
                self.app.do("press " + said["buttons"][0])
            time.sleep(0.2)
        if self.app.text("remainTimeLabel") == "Paused":
            self.app.do("click pauseButton")
        self.app.wait("the pulled stick's scan to end", self.app.scan_ended, 120)
        rows = self.app.do("rows outlineView")["rows"]
        if not rows or rows < quick:
            raise StepFailed("after the pull the tree holds %s rows, the quick scan's %s" % (rows, quick))
        if not told or "removed" not in (told.get("informative", "") + told.get("text", "")):
            raise StepFailed("the pull was not told: %r" % told)
        return "trees: %s (quick: %s); %s" % (rows, quick, self.app.text("remainTimeLabel"))

    def relist(self):
        """Another small device attached, listed, and detached: the disk list is built anew."""
        image = os.path.join(self.work, "road-relist.img")
        # Its own label, as every stick here: another road on the machine lists its own meanwhile.
        label = "RL%05d" % (os.getpid() % 100000)
        if not os.path.exists(image):
            run(["mkfs.vfat", "-C", "-F", "16", "-n", label, image, str(16 * 1024)])
        device = self.loop(image)
        self.app.wait("the other device in the disk list", lambda: self.app.ask("hover " + label).get("ok"), 60)
        self.detach(device)
        self.app.wait("the other device to leave the disk list",
                      lambda: not self.app.ask("hover " + label).get("ok"), 60)

    def scan_stick(self, tag):
        """A quick scan of the stick labelled tag, in place of the result shown; its trees."""
        self.app.wait("the stick %s in the disk list" % tag, lambda: self.app.ask("hover " + tag).get("ok"), 60)
        self.click_scan(tag)
        # "A new scan replaces the result shown. Start it?"
        try:
            question = self.app.alert(5)
            if "replaces" in question.get("text", "") and question["buttons"]:
                self.app.do("press " + question["buttons"][0])
        except StepFailed:
            pass
        self.app.wait("the quick scan", lambda: self.app.ask("find deepScanButton").get("found") and
                      self.app.scan_ended(), 120)
        self.dismiss_deep_scan_tip()
        rows = self.app.do("rows outlineView")["rows"]
        if not rows or not rows[0].startswith(tag):
            raise StepFailed("the quick scan of %s shows the trees %s" % (tag, rows))
        return rows

    def make_failing_stick(self):
        """A FAT32 stick whose disk fails to read a page of sectors inside hurt.bin and answers late
        for a page inside slow.bin: a loop device over the file a FUSE server of ours serves so
        (failing_disk.py)."""
        self.failing_tag = "RF%05d" % (os.getpid() % 100000)
        image = os.path.join(self.work, "road-failing.img")
        run(["mkfs.vfat", "-C", "-F", "32", "-n", self.failing_tag, image, str(64 * 1024)])
        self.failing_written = {}
        for name, size in list(FAILING_FILES.items()) + list(FAILING_DELETED.items()):
            path = os.path.join(self.work, name)
            with open(path, "wb") as f:
                f.write(os.urandom(size))
            self.failing_written[name] = sha256(path)
            run(["mcopy", "-i", image, path, "::/"])
        for name in FAILING_DELETED:
            run(["mdel", "-i", image, "::/" + name])
        layout = fat32_files(image)
        first, count = layout["hurt.bin"]
        if layout["beside.txt"][0] != first + count:
            raise StepFailed("beside.txt does not follow hurt.bin on the stick: %s" % layout)
        # A page two thirds into hurt.bin.
        bad = (first + count * 2 // 3) // 8 * 8
        self.failing_bad = (bad, bad + 7, bad - first)
        slow = (layout["slow.bin"][0] + layout["slow.bin"][1] // 2) // 8 * 8
        point = self.mount(["python3", SERVE_FAILING, image, os.path.join(self.work, "failing"), "--bad",
                            "%d-%d" % (bad, bad + 7), "--slow", "%d-%d:1000" % (slow, slow + 7)],
                           os.path.join(self.work, "failing"))
        os.remove(image)  # the server holds it in memory
        self.loop(os.path.join(point, "disk.img"), read_only=True)

    def check_failing_recovery(self, folder):
        """Everything but hurt.bin byte-exact; hurt.bin whole but for its bad sectors, and the report
        says one file is incomplete."""
        away = [name for name in self.failing_written if name != "hurt.bin"]
        self.recover_to(folder, away, self.failing_written)
        if not re.search(r"\(1 incomplete or guessed\)", self.recovery_report or ""):
            raise StepFailed("the recovery's report says %r" % self.recovery_report)
        if len(self.incomplete) != 1 or not self.incomplete[0].endswith("hurt.bin"):
            raise StepFailed("the incomplete files listed: %s" % self.incomplete)
        copies = [os.path.join(root, "hurt.bin") for root, _, names in os.walk(folder) if "hurt.bin" in names]
        if len(copies) != 1:
            raise StepFailed("hurt.bin recovered %d times" % len(copies))
        with open(copies[0], "rb") as f:
            copy = f.read()
        with open(os.path.join(self.work, "hurt.bin"), "rb") as f:
            original = f.read()
        lost = [at // 512 for at in range(0, len(original), 512) if copy[at:at + 512] != original[at:at + 512]]
        first_bad = self.failing_bad[2]
        if len(copy) != len(original) or lost != list(range(first_bad, first_bad + 8)):
            raise StepFailed("hurt.bin: %d of %d bytes, sectors lost %s (the bad ones: %d-%d)" %
                             (len(copy), len(original), lost[:4] + ["..."] + lost[-2:] if len(lost) > 6 else lost,
                              first_bad, first_bad + 7))
        return self.recovery_report

    def failing_quick_scan(self):
        self.make_failing_stick()
        self.scan_stick(self.failing_tag)
        header = self.check_text("remainTimeLabel", r"^Scan finished: %d files found$" %
                                 (len(FAILING_FILES) + len(FAILING_DELETED)))
        self.check_everything()
        return "%s; %s" % (header, self.check_failing_recovery(os.path.join(self.work, "failing-quick")))

    def failing_deep_scan(self):
        self.app.do("click deepScanButton")
        self.app.wait("the deep scan", lambda: self.app.ask("find stopButton").get("enabled"), 20)
        try:
            self.app.wait("the deep scan's end", self.app.scan_ended, 120)
        except StepFailed:
            self.stop_running()
            raise
        header = self.check_text("remainTimeLabel", r"^Scan finished: \d+ files found$")
        note = self.app.ask("find unreadableLabel")
        bad = "%d-%d" % self.failing_bad[:2]
        if (note.get("text") != "Less than 1 % of the disk could not be read" or
                not re.search(r"could not be read.*:\n%s$" % bad, note.get("tip", ""))):
            raise StepFailed("the page says %r, its tip %r; the bad sectors are %s" %
                             (note.get("text"), note.get("tip"), bad))
        # The header may say the scan finished a moment before the page takes the deep scan's result
        # in place of the one it deepened, which comes unchecked: checked again then.
        for attempt in range(3):
            try:
                self.check_everything()
                break
            except StepFailed:
                if attempt == 2 or self.app.ask("find recoveryButton").get("enabled"):
                    raise
                time.sleep(1)
        return "%s, %s; %s" % (header, note["text"], self.check_failing_recovery(os.path.join(self.work,
                                                                                              "failing-deep")))

    def unreadable_folder(self):
        """A stick whose disk cannot read the sectors of a folder's entries: the quick scan lists what
        it could reach, and the page says that part of the disk could not be read."""
        tag = "RM%05d" % (os.getpid() % 100000)
        image = os.path.join(self.work, "road-folder.img")
        run(["mkfs.vfat", "-C", "-F", "32", "-n", tag, image, str(40 * 1024)])
        for name, where in (("top.bin", "::/"), ("inner.bin", "::/sub/")):
            path = os.path.join(self.work, name)
            with open(path, "wb") as f:
                f.write(os.urandom(100000))
            if where != "::/":
                run(["mmd", "-i", image, where.rstrip("/")])
            run(["mcopy", "-i", image, path, where])
        folder = fat32_files(image)["sub"][0] // 8 * 8
        point = self.mount(["python3", SERVE_FAILING, image, os.path.join(self.work, "folder"), "--bad",
                            "%d-%d" % (folder, folder + 7)], os.path.join(self.work, "folder"))
        os.remove(image)  # the server holds it in memory
        self.loop(os.path.join(point, "disk.img"), read_only=True)
        self.scan_stick(tag)
        header = self.check_text("remainTimeLabel", r"^Scan finished: 1 file found$")
        note = self.app.ask("find unreadableLabel")
        if note.get("text") != "Part of the disk could not be read" or "folder" not in note.get("tip", ""):
            raise StepFailed("the page says %r, its tip %r" % (note.get("text"), note.get("tip")))
        return "%s, %s (%s)" % (header, note["text"], note["tip"])

    def ntfs_stick(self):
        return self.stick_with_folders("ntfs", "RN", "NTFS", ["mkntfs", "-F", "-Q", "-L"], ["ntfs-3g"])

    def exfat_stick(self):
        # exfat-fuse mounts a block device only: the loop device is filled, then scanned.
        return self.stick_with_folders("exfat", "RX", "ExFat", ["mkfs.exfat", "-L"], ["mount.exfat-fuse"],
                                       through_device=True)

    def stick_with_folders(self, kind, prefix, system, make, mount, through_device=False):
        """A stick made and filled by a file system's own tools: the tree shows its folders, those
        whose names begin with a dot too, the list its files, and everything comes back byte-exact at
        its path, the deleted files too."""
        tag = "%s%05d" % (prefix, os.getpid() % 100000)
        image = os.path.join(self.work, "road-%s.img" % kind)
        with open(image, "wb") as f:
            f.truncate(24 * 1024 * 1024)
        run(make + [tag, image])
        device = self.loop(image) if through_device else None
        point = self.mount(mount + [device or image, os.path.join(self.work, kind)], os.path.join(self.work, kind))
        written = {}
        for name, size in list(NTFS_FILES.items()) + list(NTFS_DELETED.items()):
            path = os.path.join(point, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            data = os.urandom(size)
            with open(path, "wb") as f:
                f.write(data)
            written[name] = hashlib.sha256(data).hexdigest()
        for name in NTFS_DELETED:
            os.remove(os.path.join(point, name))
        if device:
            # The disk list is built again while the stick is mounted (another device comes and
            # goes): the stick is then unmounted, which no media event tells of.
            self.relist()
        self.unmount(point)
        # A FUSE program writes what it holds after the unmount: the stick is ready once it has ended.
        self.wait_gone(point)
        if not device:
            self.loop(image, read_only=True)
        self.scan_stick(tag)
        header = self.check_text("remainTimeLabel", r"^Scan finished: %d files found$" %
                                 (len(NTFS_FILES) + len(NTFS_DELETED)))
        root = self.app.do("rows outlineView")["rows"][0]
        if root != "%s(%s)" % (tag, system):
            raise StepFailed("the stick is shown as %r" % root)
        tree = set(self.app.do("tree outlineView")["rows"])
        folders = {root + "/" + folder for folder in (".config", ".config/app", ".cache", "docs", "photos")}
        if not folders <= tree:
            raise StepFailed("the tree lacks %s: %s" % (sorted(folders - tree), sorted(tree)))
        # The page shows the stick's top folder: its files are the two whose names begin with a dot.
        listed = sorted(self.app.do("rows tableView 1")["rows"])
        if listed != [".bashrc", ".profile"]:
            raise StepFailed("the list of the top folder shows %s" % listed)
        self.check_everything()
        folder = os.path.join(self.work, kind + "-recovered")
        self.recover_to(folder, list(written), written)
        # Each at its own path below the stick's folder.
        for name, digest in written.items():
            places = [os.path.join(r, n) for r, _, ns in os.walk(folder) for n in ns
                      if os.path.join(r, n).endswith("/" + tag + "/" + name)]
            if len(places) != 1 or sha256(places[0]) != digest:
                raise StepFailed("%s recovered as %s" % (name, places))
        return "%s; %d files at their paths, byte-exact; %s" % (header, len(written), self.recovery_report)

    def quit(self):
        status = self.app.quit()
        self.app = None
        if status != 0:
            raise StepFailed("ended with status %d" % status)
        return "status 0"

    def open_saved(self):
        self.app.do("action Open Scan…")
        self.app.panel()
        self.app.do("choose " + self.saved)
        # Its trees show while it is read; the files can be recovered once it has been read whole.
        self.app.wait("the loaded scan", self.app.scan_ended, 60)
        self.check_everything()
        return self.recover_to(os.path.join(self.work, "from-saved"), list(FILES) + list(DELETED))

    # --- quitting with a finished scan, run as sudo runs it ------------------------------------------
    def invoking_account(self):
        """The user sudo names here: an account other than root whose home folder is its own, else nobody
        (whose home does not exist, so only root's folder is ruled out for the panels)."""
        # People's accounts (ids from 1000) before the system's own.
        for entry in sorted(pwd.getpwall(), key=lambda e: (e.pw_uid < 1000, e.pw_uid)):
            home = entry.pw_dir
            if entry.pw_uid in (0, 65534) or not home or home == "/" or not os.path.isdir(home):
                continue
            if os.stat(home).st_uid == entry.pw_uid:
                return entry
        return pwd.getpwnam("nobody")

    def start_as_sudo(self, name):
        """The application started as `sudo scripts/run` starts it: SUDO_UID and SUDO_USER name the user."""
        if self.app:
            self.app.kill()
            self.app = None
        self.sudo_user = self.invoking_account()
        saved = {key: os.environ.get(key) for key in ("SUDO_UID", "SUDO_USER", "PKEXEC_UID")}
        os.environ["SUDO_UID"] = str(self.sudo_user.pw_uid)
        os.environ["SUDO_USER"] = self.sudo_user.pw_name
        os.environ.pop("PKEXEC_UID", None)
        try:
            self.start_app(name)
        finally:
            for key, value in saved.items():
                if value is None:
                    os.environ.pop(key, None)
                else:
                    os.environ[key] = value

    def check_panel_folder(self, what):
        """The open file panel starts in the sudo user's folders, never in root's private one."""
        folder = self.app.wait("the file panel", lambda: (lambda p: p if p.get("found") else None)(
            self.app.ask("panel")), 20)["folder"]
        home = self.sudo_user.pw_dir
        if folder.startswith("/var/lib/kestrova") or folder.startswith("/root"):
            raise StepFailed("the %s panel starts in root's folder %s" % (what, folder))
        if os.path.isdir(home) and not (folder == home or folder.startswith(home.rstrip("/") + "/")):
            raise StepFailed("the %s panel starts in %s, not below %s" % (what, folder, home))
        return folder

    def sudo_default_folders(self):
        self.start_as_sudo("sudo")
        self.app.do("action Open Scan…")
        self.app.panel()
        opened = self.check_panel_folder("Open Scan")
        self.shot("sudo-open-panel")
        self.app.do("press Cancel")
        self.app.wait("the panel to close", lambda: not self.app.ask("panel").get("found"), 10)
        self.scan_stick(self.tag)
        self.check_everything()
        self.app.do("click recoveryButton")
        self.app.panel()
        recovery = self.check_panel_folder("recovery")
        self.shot("sudo-recovery-panel")
        self.app.do("press Cancel")
        self.app.wait("the panel to close", lambda: not self.app.ask("panel").get("found"), 10)
        return "user %s: Open Scan in %s, recovery in %s" % (self.sudo_user.pw_name, opened, recovery)

    def checked_count(self):
        match = re.search(r"Files checked: (\d+)", self.app.text("selectFilesLabel") or "")
        return int(match.group(1)) if match else None

    def space_on_a_row(self):
        """Space on the file list's chosen row ticks its box; again, unticks it."""
        # Nothing checked first: the stick's box in the tree unchecks everything below it.
        for _ in range(2):
            if self.checked_count() == 0:
                break
            self.app.do("check outlineView 0")
            time.sleep(0.5)
        self.app.wait("no file checked", lambda: self.checked_count() == 0, 10)
        self.app.do("select tableView 1")
        self.app.do("key Space")
        self.app.wait("the row's box ticked", lambda: self.checked_count() == 1, 10)
        self.shot("space-ticked-a-row")
        self.app.do("key Space")
        self.app.wait("the row's box unticked", lambda: self.checked_count() == 0, 10)
        self.app.do("key Space")
        self.app.wait("the row's box ticked again", lambda: self.checked_count() == 1, 10)
        return "one row ticked, unticked and ticked by Space"

    def quit_question(self):
        self.app.do("key Ctrl+Q")
        question = self.app.alert()
        if question.get("text") != "Save the scan result before quitting?" or \
                question.get("buttons") != ["Save Scan…", "Quit Without Saving", "Cancel"]:
            raise StepFailed("quitting asked %r with %s" % (question.get("text"), question.get("buttons")))
        return question

    def ended(self):
        try:
            status = self.app.process.wait(30)
        except subprocess.TimeoutExpired:
            raise StepFailed("the application did not end within 30 s")
        self.app.err.close()
        self.app = None
        if status != 0:
            raise StepFailed("ended with status %d" % status)

    def quit_saving(self):
        """Ctrl+Q after a finished scan: the question; Cancel keeps the application; Save Scan… saves in
        the user's folder (the file is theirs), then the application ends."""
        self.quit_question()
        self.shot("quit-question")
        self.app.do("press Cancel")
        time.sleep(1)
        if self.app.ask("alert").get("found") or self.app.process.poll() is not None:
            raise StepFailed("Cancel did not keep the application")
        self.quit_question()
        self.app.do("press Save Scan…")
        self.app.panel()
        folder = self.check_panel_folder("Save")
        self.shot("quit-save-panel")
        # A folder of the user's own: the application saves only where that user may write.
        mine = os.path.join(self.work, "user-folder")
        os.makedirs(mine, exist_ok=True)
        os.chown(mine, self.sudo_user.pw_uid, self.sudo_user.pw_gid)
        path = os.path.join(mine, "quit-saved.rsf")
        self.app.do("choose " + path)
        said = self.app.wait("the save's message", lambda: (lambda a: a if a.get("found") and "was saved" in a.get(
            "text", "") else None)(self.app.ask("alert")), 60)
        self.shot("quit-scan-saved")
        self.app.do("press " + said["buttons"][0])
        self.ended()
        if not os.path.isfile(path) or os.path.getsize(path) <= 132:
            raise StepFailed("no saved scan at %s" % path)
        owner = os.stat(path).st_uid
        if owner != self.sudo_user.pw_uid:
            raise StepFailed("the saved scan belongs to %d, not to %s" % (owner, self.sudo_user.pw_name))
        return "panel in %s; %s saved (%d bytes, %s's), status 0" % (folder, os.path.basename(path),
                                                                     os.path.getsize(path), self.sudo_user.pw_name)

    def quit_without_saving(self):
        if self.app:
            self.app.kill()
            self.app = None
        self.start_app("unsaved")
        self.scan_stick(self.tag)
        self.quit_question()
        self.app.do("press Quit Without Saving")
        self.ended()
        return "status 0"

    # --- a disk in trouble: pulled, or no longer answering; Quit after that -------------------------
    def real_pictures(self, count, prefix):
        """count small real JPEG pictures (ImageMagick), so that a deep scan carves something early."""
        paths = []
        for index in range(count):
            path = os.path.join(self.work, "%s%d.jpg" % (prefix, index))
            run(["convert", "-seed", str(index + 1), "-size", "320x240", "plasma:", path])
            paths.append(path)
        return paths

    def fill_stick(self, image, folders, files, deleted=()):
        """Writes files (name: size, or name: path of a file to copy) in order, so each lies after the
        one before; deleted ones are written, then deleted. {name: sha256}."""
        written = {}
        for folder in folders:
            run(["mmd", "-i", image, "::/" + folder])
        for name, what in list(files.items()) + list(dict(deleted).items()):
            path = what if isinstance(what, str) else os.path.join(self.work, "fill-" + name.replace("/", "-"))
            if not isinstance(what, str):
                with open(path, "wb") as f:
                    f.write(os.urandom(what))
            written[name] = sha256(path)
            run(["mcopy", "-i", image, path, "::/" + name])
        for name in dict(deleted):
            run(["mdel", "-i", image, "::/" + name])
        return written

    def hanging_stick(self, kind, tag, image, hang_from):
        """A loop device over image served by a FUSE server of ours that never answers a read from sector
        hang_from on (but for the last MiB, which the kernel's and udev's probes of a new disk read): a
        stick that stopped answering there; the reads left waiting fail once the server ends (at
        clean-up)."""
        sectors = os.path.getsize(image) // 512
        device, _ = self.served_stick(kind, image, ["--hang", "%d-%d" % (hang_from, sectors - 2049)])
        os.remove(image)  # the server holds it in memory
        return device

    def served_stick(self, kind, image, options, direct_io=False):
        """A loop device over image served by failing_disk.py with options (its faults, log ...). The
        server mounts in a mount namespace of its own (unshare -m): no other program on the machine
        meets a hung mount of it; the loop device reaches the file through the server's /proc/PID/root.
        The server is ended at clean-up (self.hung_servers); direct_io: the loop device reads past its
        own cache (losetup --direct-io). (device, server pid)."""
        point = os.path.join(self.work, "hang-" + kind)
        os.makedirs(point, exist_ok=True)
        run(["unshare", "-m", "--propagation", "private", "python3", SERVE_FAILING, image, point] + options)
        found = run(["pgrep", "-f", "--", "%s %s %s" % (SERVE_FAILING, image, point)], check=False).stdout.split()
        if len(found) != 1:
            raise StepFailed("the server of the stick that stops answering: %s" % found)
        pid = int(found[0])
        self.hung_servers.append(pid)
        if os.path.ismount(point):
            raise StepFailed("the hung stick's mount is seen outside its namespace")
        device = self.loop("/proc/%d/root%s/disk.img" % (pid, point), read_only=True, direct_io=direct_io)
        return device, pid

    def short_waits(self):
        """The engine's shortened waits, so that a step meets a silent disk within seconds."""
        self.app.do("silence %d" % SILENCE_MS)
        self.app.do("read-timeout %d" % READ_TIMEOUT_MS)

    def start_trouble_app(self):
        if self.app:
            # A tip or question left open by the step before would hold the disk list's updates: one
            # look, no wait. Each step before ends with its scan shown stopped, the tip after a stopped
            # quick scan already open; a Scan clicked while the stopped scan still winds down in the
            # engine is asked at once and starts once that scan has ended.
            self.dismiss_deep_scan_tip(0)
            return
        self.start_app("trouble")
        self.short_waits()

    def pulled_while_deep_scan_runs(self):
        """A stick pulled while its deep scan runs (not paused), after the scan has carved some pictures:
        the page says at once that the disk was disconnected; the quick scan's tree stays, beside what
        the deep scan built; the header counts them all; the disk list drops the stick."""
        self.start_trouble_app()
        tag = "RQ%05d" % (os.getpid() % 100000)
        image = os.path.join(self.work, "road-pulled-running.img")
        # Large (sparse) enough that the deep scan runs for a while after it has carved the pictures.
        run(["mkfs.vfat", "-C", "-F", "32", "-n", tag, image, str(3 * 1024 * 1024)])
        pictures = {"pics/p%d.jpg" % i: path for i, path in enumerate(self.real_pictures(4, "pulled"))}
        files = dict(pictures)
        files.update({"notes.txt": 120000, "movie.bin": 700000})
        self.fill_stick(image, ["pics"], files, {"gone.bin": 250000})
        device = self.loop(image)
        self.scan_stick(tag)
        quick_rows = self.app.do("rows outlineView")["rows"]
        quick_header = self.check_text("remainTimeLabel", r"^Scan finished: 7 files found$")
        self.app.do("click deepScanButton")
        self.app.wait("the deep scan", lambda: self.app.ask("find stopButton").get("enabled"), 20)
        # Pulled a moment into the deep scan (past the pictures at the start of the data area), while it
        # still runs.
        time.sleep(1)
        if not self.app.ask("find stopButton").get("enabled"):
            raise StepFailed("the deep scan ended before the stick could be pulled")
        self.shot("deep-scan-running-before-pull")
        os.truncate(image, 0)
        run(["losetup", "-c", device])
        pulled = time.time()
        told = self.app.alert(10)
        told_after = time.time() - pulled
        self.shot("pulled-disk-told")
        if told.get("text") != "The disk was disconnected":
            raise StepFailed("the pull was told as %r / %r" % (told.get("text"), told.get("informative")))
        self.app.do("press " + told["buttons"][0])
        self.detach(device)
        self.app.wait("the pulled stick's scan to end", self.app.scan_ended, 60)
        self.app.wait("the header to count what stays",
                      lambda: re.match(r"^Scan stopped: (\d+) files found$", self.app.text("remainTimeLabel") or ""), 30)
        header = self.app.text("remainTimeLabel")
        count = int(re.search(r"(\d+) files", header).group(1))
        rows = self.app.do("rows outlineView")["rows"]
        tree = set(self.app.do("tree outlineView")["rows"])
        note = self.app.text("unreadableLabel") or ""
        self.shot("pulled-disk-result")
        if quick_rows[0] not in rows or quick_rows[0] + "/pics" not in tree:
            raise StepFailed("the quick scan's tree %s is gone: trees %s" % (quick_rows, rows))
        if len(rows) < len(quick_rows) or count < 7:
            raise StepFailed("the header counts %d files in trees %s; the quick scan alone found 7" % (count, rows))
        if not note.startswith("The disk was disconnected"):
            raise StepFailed("the page's note says %r" % note)
        self.app.wait("the stick to leave the disk list", lambda: not self.app.ask("hover " + tag).get("ok"), 30)
        return "told in %.1f s; %s -> %r, trees %s, note %r" % (told_after, quick_header, header, rows, note)

    def silent_during_quick_scan(self):
        """A stick that stops answering past its 40th MiB during its quick scan: folders and files lie
        wholly before that place, a deleted file and folders with their files wholly after it, where the
        quick scan's walk of the folders waits. Within 60 s the scan pauses and the page says so in one
        sentence; Stop then lists the folders and files read before, says why the scan ended, and the
        header counts them."""
        self.start_trouble_app()
        tag = "RS%05d" % (os.getpid() % 100000)
        image = os.path.join(self.work, "road-silent-quick.img")
        run(["mkfs.vfat", "-C", "-F", "32", "-n", tag, image, str(64 * 1024)])
        before = {"docs/a.txt": 50000, "docs/b.txt": 80000, "docs/deep/c.txt": 30000, "notes.txt": 120000,
                  "photo.jpg": 300000}
        files = dict(before)
        files["filler.bin"] = 40 * 1024 * 1024
        self.fill_stick(image, ["docs", "docs/deep"], files, {"gone.bin": 250000})
        # Made after filler.bin, as gone.bin was: the folders' entries and their files lie in the silent
        # part. Three of them: each read of their entries waits the read timeout, longer in all than
        # the silence the scan waits for before it pauses, so the quick scan cannot end first.
        late = ["late%d" % i for i in range(3)]
        self.fill_stick(image, late, {"%s/e%d.txt" % (folder, i): 60000 + 1000 * i for i, folder in enumerate(late)})
        layout = fat32_files(image)
        hang_from = layout["filler.bin"][0] + 4096
        for folder in late:
            if layout[folder][0] < hang_from:
                raise StepFailed("the folder %s meant for the silent part lies at sector %d, before %d" %
                                 (folder, layout[folder][0], hang_from))
        self.hanging_stick("quick", tag, image, hang_from)
        server = self.hung_servers[-1]
        try:
            return self.stop_silent_quick_scan(tag, before)
        finally:
            # The quick scan's read of the silent part waits on in the loop device's queue, and every
            # later read of the stick (the disk list's look at each disk, when the next stick comes)
            # would wait behind it: the stick's server goes, so that its reads fail at once.
            self.end_hung_server(server)

    def released_during_quick_scan(self):
        """A stick whose reads past 40 % hang during its quick scan, then answer again: the scan pauses
        and the page says so; once the stick answers, the pause button goes on to the scan's end, and the
        recovery gives every file lying wholly before that point byte-exact."""
        if not self.app:
            self.start_trouble_app()
        elif self.app.ask("alert").get("found"):
            self.dismiss_deep_scan_tip()
        return self.with_release_waits(self.release_and_go_on)

    def with_release_waits(self, body):
        """Runs body with shorter waits than the other steps' (said in ~2 s, not ~5 s): a release step's
        point is what comes after."""
        self.app.do("silence 2000")
        self.app.do("read-timeout 1500")
        try:
            return body()
        finally:
            self.short_waits()

    def release_and_go_on(self):
        tag = "RR%05d" % (os.getpid() % 100000)
        image = os.path.join(self.work, "road-released.img")
        run(["mkfs.vfat", "-C", "-F", "32", "-n", tag, image, str(36 * 1024)])
        before = {"docs/a.txt": 50000, "docs/b.txt": 80000, "notes.txt": 120000, "photo.jpg": 300000}
        files = dict(before)
        # Zeros (a sparse file) carry the rest past the point at no cost of random bytes.
        files["filler.bin"] = os.path.join(self.work, "released-filler.bin")
        with open(files["filler.bin"], "wb") as f:
            f.truncate(29 * 512 * 1024)
        written = self.fill_stick(image, ["docs"], files, {"gone.bin": 250000})
        # Folders whose entries lie past the point: each read of them waits, so the scan pauses first.
        late = ["late%d" % i for i in range(3)]
        written.update(self.fill_stick(image, late, {"%s/e%d.txt" % (f, i): 60000 + 1000 * i for i, f in enumerate(late)}))
        layout = fat32_files(image)
        hang_from = os.path.getsize(image) // 512 * 4 // 10
        wholly_before = [name for name in before if "/" not in name]
        if any(sum(layout[name]) > hang_from for name in wholly_before + ["docs"]) or \
                any(layout[folder][0] < hang_from for folder in late):
            raise StepFailed("the layout does not fit the point %d: %s" % (hang_from, layout))
        self.hanging_stick("released", tag, image, hang_from)
        server = self.hung_servers[-1]
        try:
            self.app.wait("the stick %s in the disk list" % tag, lambda: self.app.ask("hover " + tag).get("ok"), 60)
            self.click_scan(tag)
            started = time.time()
            try:
                question = self.app.alert(3)
                if "replaces" in question.get("text", "") and question["buttons"]:
                    self.app.do("press " + question["buttons"][0])
            except StepFailed:
                pass
            note, said_after, ended_after = self.paused_then_released(server, started, "quick", 30, 60)
            self.dismiss_deep_scan_tip()
            header = self.check_text("remainTimeLabel", r"^Scan finished: \d+ files found$")
            self.check_everything()
            folder = os.path.join(self.work, "released-quick")
            self.recover_to(folder, list(before), written)
            got = hashes_below(folder)
            others = [name for name in written if name not in before and written[name] not in got]
            return "said in %.1f s (%r); after the release, Go on ended in %.1f s: %r; %d files before the point " \
                   "byte-exact; of the others, not byte-exact: %s (%r, incomplete: %s)" % (
                       said_after, note, ended_after, header, len(before), others or "none", self.recovery_report,
                       self.incomplete)
        finally:
            self.end_hung_server(server)

    def released_during_deep_scan(self):
        """A stick whose quick scan reads nothing past a point inside a big file, but whose deep scan meets
        that point and stops answering, then answers again: the deep scan pauses and the page says so;
        once the stick answers, Go on runs the deep scan to its end, and the recovery gives every file
        byte-exact, those lying past the point too."""
        self.start_trouble_app()
        return self.with_release_waits(self.deep_release_and_go_on)

    def deep_release_and_go_on(self):
        tag = "RG%05d" % (os.getpid() % 100000)
        image = os.path.join(self.work, "road-released-deep.img")
        run(["mkfs.vfat", "-C", "-F", "32", "-n", tag, image, str(48 * 1024)])
        files = {"docs/a.txt": 50000, "notes.txt": 120000}
        files.update({"pics/p%d.jpg" % i: path for i, path in enumerate(self.real_pictures(2, "released"))})
        files["filler.bin"] = os.path.join(self.work, "released-deep-filler.bin")
        with open(files["filler.bin"], "wb") as f:
            f.truncate(30 * 1024 * 1024)
        late = {"late%d.jpg" % i: path for i, path in enumerate(self.real_pictures(2, "released-late"))}
        files.update(late)
        written = self.fill_stick(image, ["docs", "pics"], files)
        layout = fat32_files(image)
        hang_from = layout["filler.bin"][0] + 4096
        if any(layout[name][0] < hang_from for name in late):
            raise StepFailed("the layout does not fit the point %d: %s" % (hang_from, layout))
        self.hanging_stick("released-deep", tag, image, hang_from)
        server = self.hung_servers[-1]
        try:
            self.scan_stick(tag)
            self.app.do("click deepScanButton")
            self.app.wait("the deep scan", lambda: self.app.ask("find stopButton").get("enabled"), 20)
            note, said_after, ended_after = self.paused_then_released(server, time.time(), "deep", 60, 120)
            header = self.check_text("remainTimeLabel", r"^Scan finished: \d+ files found$")
            self.check_everything(every_root=True)
            folder = os.path.join(self.work, "released-deep")
            self.recover_to(folder, list(files), written)
            return "said in %.1f s (%r); after the release, Go on ended in %.1f s: %r; all %d files byte-exact, " \
                   "%d of them past the point (%r, incomplete: %s)" % (
                       said_after, note, ended_after, header, len(files), len(late), self.recovery_report,
                       self.incomplete)
        finally:
            self.end_hung_server(server)

    def paused_then_released(self, server, started, kind, said_within, end_within):
        """The page says the disk stopped answering and the scan is paused; then the stick's server
        answers again and Go on is pressed: the scan runs to its end. (note, said after, ended after)."""
        def said():
            note = self.app.text("unreadableLabel") or ""
            return note if note.startswith("The disk stopped answering") else None
        note = self.app.wait("the page to say the disk stopped answering", said, said_within)
        said_after = time.time() - started
        self.app.wait("the page to show the scan paused", lambda: self.app.text("remainTimeLabel") == "Paused", 5)
        self.shot("released-%s-scan-paused" % kind)
        os.kill(server, signal.SIGUSR1)
        released = time.time()
        self.app.do("click pauseButton")
        try:
            self.app.wait("the %s scan's end after Go on" % kind, self.app.scan_ended, end_within)
        except StepFailed:
            self.stop_running()
            raise
        return note, said_after, time.time() - released

    def end_hung_server(self, pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if pid in self.hung_servers:
            self.hung_servers.remove(pid)

    def stop_silent_quick_scan(self, tag, before):
        self.app.wait("the stick %s in the disk list" % tag, lambda: self.app.ask("hover " + tag).get("ok"), 60)
        self.click_scan(tag)
        try:
            question = self.app.alert(3)
            if "replaces" in question.get("text", "") and question["buttons"]:
                self.app.do("press " + question["buttons"][0])
        except StepFailed:
            pass
        started = time.time()
        return self.said_then_stopped(started, before, tag, "quick")

    def said_then_stopped(self, started, before, tag, kind, quick_rows=None):
        """The page says within 60 s that the disk stopped answering, paused; Stop then lists what was
        read before (the files in before, by their folders) and says why the scan ended."""
        def said():
            note = self.app.text("unreadableLabel") or ""
            return note if note.startswith("The disk stopped answering") else None
        try:
            note = self.app.wait("the page to say the disk stopped answering", said, 60)
        except StepFailed:
            self.shot("silent-%s-scan-not-said" % kind)
            self.stop_running()
            self.dismiss_deep_scan_tip()
            raise
        said_after = time.time() - started
        header = self.app.text("remainTimeLabel")
        self.shot("silent-%s-scan-paused" % kind)
        if header != "Paused":
            raise StepFailed("the header says %r while the note says %r" % (header, note))
        if kind == "quick":
            # Paused, the quick scan lists what it read before: the folders and the header's count.
            root = "%s(FAT32)" % tag
            folders = {root + "/" + os.path.dirname(name) for name in before if "/" in name}

            def listed():
                found = re.match(r"^Files found: (\d+)", self.app.text("findFilesLabel") or "")
                tree = set(self.app.do("tree outlineView")["rows"])
                return found and int(found.group(1)) >= len(before) and folders <= tree
            try:
                self.app.wait("the paused scan to list what it read", listed, 10)
            except StepFailed:
                self.shot("silent-quick-scan-paused-empty")
                raise StepFailed("paused, the page shows %r and trees %s" % (
                    self.app.text("findFilesLabel"), self.app.do("rows outlineView")["rows"]))
        self.app.do("click stopButton")
        question = self.app.alert(5)
        self.app.do("press " + question["buttons"][0])
        stopped = time.time()
        self.app.wait("the stopped scan's result", self.app.scan_ended, 60)
        self.app.wait("the stopped scan to wind down", lambda: not self.app.ask("find stopButton").get("enabled"), 60)
        ended_after = time.time() - stopped
        time.sleep(1)
        header = self.check_text("remainTimeLabel", r"^Scan stopped: \d+ files found$")
        count = int(re.search(r"(\d+) files", header).group(1))
        note = self.app.text("unreadableLabel") or ""
        rows = self.app.do("rows outlineView")["rows"]
        tree = set(self.app.do("tree outlineView")["rows"])
        self.shot("silent-%s-scan-stopped" % kind)
        root = "%s(FAT32)" % tag
        folders = {root + "/" + os.path.dirname(name) for name in before if "/" in name}
        if not folders <= tree:
            raise StepFailed("the folders read before the silence are not listed: %s (trees %s, %s)" %
                             (sorted(folders - tree), rows, sorted(tree)[:10]))
        if quick_rows and not set(quick_rows) <= set(rows):
            raise StepFailed("the quick scan's trees %s are not all listed: %s" % (quick_rows, rows))
        if count < len(before):
            raise StepFailed("the header counts %d files; %d lie wholly before the silent part" % (count, len(before)))
        if not note.startswith("The disk stopped answering at"):
            raise StepFailed("after Stop the page says %r" % note)
        return "said in %.0f s; stopped in %.0f s: %r, %r, trees %s" % (said_after, ended_after, header, note, rows)

    def silent_during_deep_scan(self):
        """A stick whose quick scan reads nothing past its 40th MiB (no deleted file lies there) but whose
        deep scan meets the silent part: within 60 s the deep scan pauses and the page says so; Stop lists
        the quick scan's tree and what the deep scan built before, and says why the scan ended."""
        self.start_trouble_app()
        tag = "RT%05d" % (os.getpid() % 100000)
        image = os.path.join(self.work, "road-silent-deep.img")
        run(["mkfs.vfat", "-C", "-F", "32", "-n", tag, image, str(64 * 1024)])
        before = {"docs/a.txt": 50000, "docs/b.txt": 80000, "notes.txt": 120000}
        files = dict(before)
        files.update({"pics/p%d.jpg" % i: path for i, path in enumerate(self.real_pictures(3, "silent"))})
        before.update({name: 0 for name in files if name.startswith("pics/")})
        files["filler.bin"] = 40 * 1024 * 1024
        self.fill_stick(image, ["docs", "pics"], files)
        hang_from = fat32_files(image)["filler.bin"][0] + 4096
        self.hanging_stick("deep", tag, image, hang_from)
        self.scan_stick(tag)
        quick_rows = self.app.do("rows outlineView")["rows"]
        self.check_text("remainTimeLabel", r"^Scan finished: %d files found$" % len(files))
        self.app.do("click deepScanButton")
        self.app.wait("the deep scan", lambda: self.app.ask("find stopButton").get("enabled"), 20)
        return self.said_then_stopped(time.time(), before, tag, "deep", quick_rows)

    def quit_after_silence(self):
        """Quit with the stopped scan's reads of the silent stick still hung: the windows and the instance
        lock go within seconds; a new start works at once."""
        if not self.app:
            raise StepFailed("no application to quit")
        pid = int(run(["pgrep", "-s", str(self.app.process.pid), "-x", "kestrova-app"]).stdout.split()[0])
        asked = time.time()
        os.kill(pid, signal.SIGTERM)
        try:
            question = self.app.alert(5)
            if "Quit Without Saving" not in question.get("buttons", []):
                raise StepFailed("quitting asked %r with %s" % (question.get("text"), question.get("buttons")))
            self.shot("quit-after-silence-question")
            self.app.do("press Quit Without Saving")
            asked = time.time()
        except (StepFailed, OSError):
            pass  # no question (nothing unsaved), or the application already went
        import fcntl

        def gone():
            try:
                self.app.connection.write("windows\n")
                self.app.connection.flush()
                if self.app.connection.readline():
                    return False
            except OSError:
                pass
            with open(os.path.join(self.work, "kestrova.lock"), "a") as lock:
                try:
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError:
                    return False
                fcntl.flock(lock, fcntl.LOCK_UN)
            return True
        deadline = time.time() + 10
        while time.time() < deadline and not gone():
            time.sleep(0.2)
        if not gone():
            raise StepFailed("10 s after Quit the application still answers or holds its lock")
        ended_after = time.time() - asked
        state = "gone"
        try:
            with open("/proc/%d/status" % pid) as f:
                state = re.search(r"State:\s*(.*)", f.read()).group(1)
        except OSError:
            pass
        self.left_apps.append(self.app)
        self.app = None
        # And a stick that answers nothing at all (but its last MiB) is attached before the new start.
        tag = "RN%05d" % (os.getpid() % 100000)
        image = os.path.join(self.work, "road-silent-start.img")
        run(["mkfs.vfat", "-C", "-n", tag, image, str(16 * 1024)])
        self.hanging_stick("start", tag, image, 0)
        silent_server = self.hung_servers[-1]
        started = time.time()
        self.start_app("after-trouble")
        up = time.time()
        try:
            listed = self.listed_beside_the_silent_stick(up)
            self.shot("started-again-after-silence")
        finally:
            # The new start's look at that stick waits in the kernel until its reads fail: the stick's
            # server goes, so that the new start can end whole when it quits.
            self.end_hung_server(silent_server)
        return "windows and lock gone in %.1f s (the old process: %s); a new start up in %.1f s, %s" % (
            ended_after, state, up - started, listed)

    def listed_beside_the_silent_stick(self, up):
        """The disk list of a start while a stick answers nothing and another's reads hang (of a process
        that quit): every other disk listed within 3 s of the window, the silent one by its name and
        size, said not to answer."""
        def listed():
            texts = self.app.ask("labels QVSelectDiskViewController").get("labels", [])
            silent = [t for t in texts if t == "16.78 MB \u00b7 not answering"]
            return (texts, silent) if self.tag in texts and silent else None
        try:
            texts, silent = self.app.wait("the disk list beside the silent stick", listed, 3)
        except StepFailed:
            self.shot("disk-list-beside-the-silent-stick")
            raise StepFailed("3 s after the window the disk list shows %s" %
                             self.app.ask("labels QVSelectDiskViewController").get("labels"))
        return "the disk list in %.1f s (silent: %s)" % (time.time() - up, silent)

    def disk_trouble(self):
        self.step("a stick pulled while its deep scan runs: said at once, the quick tree and the deep scan's "
                  "stay, the list drops it", self.pulled_while_deep_scan_runs)
        self.step("a stick that stops answering during its quick scan: said within 60 s; Stop lists what was "
                  "read before", self.silent_during_quick_scan, waits="quick-scan-subfolders-before-silence")
        self.step("a stick that stops answering during its quick scan, then answers again: Go on ends the scan, "
                  "every file before the point recovered byte-exact", self.released_during_quick_scan)
        self.step("a stick that stops answering during its deep scan, then answers again: Go on ends the scan, "
                  "every file recovered byte-exact", self.released_during_deep_scan)
        self.step("a stick that stops answering during its deep scan: said within 60 s; Stop lists the quick "
                  "tree and what the deep scan built", self.silent_during_deep_scan)
        self.step("Quit after that: the windows and the lock go within seconds; a new start lists every "
                  "healthy disk within 3 s, a stick that answers nothing as not answering", self.quit_after_silence)
        if self.app:
            self.step("quit the new start", self.quit)

    # --- the road --------------------------------------------------------------------------------
    def drive(self):
        self.make_stick()
        if os.environ.get("KV_ROAD_ONLY") == "disk-trouble":
            self.disk_trouble()
            return
        self.start_app("first")
        if not self.step("quick scan of the stick", self.quick_scan):
            return
        self.step("quick scan's end text", self.quick_scan_texts, waits="scan-texts")
        if not self.step("check the files", self.check_everything):
            return
        self.step("recovery onto a FUSE mount of the stick is refused", self.refuse_fuse)
        self.step("recovery to another disk, byte-exact",
                  lambda: self.recover_to(os.path.join(self.work, "recovered"), list(FILES) + list(DELETED)))
        self.step("save the scan", self.save)
        # Seen to hang after the resume in some runs on this branch (stop button enabled, no trees).
        self.step("deep scan paused and resumed runs to the end", self.pause_and_resume, waits="scan-texts")
        self.step("a paused scan says 'Paused'", self.paused_text, waits="scan-texts")
        self.step("stop a deep scan", self.stop, waits="scan-texts")
        self.step("Deep Scan at once after Stop starts the deep scan", self.deep_scan_right_after_stop)
        self.step("deep scan paused, devices attached, resized, detached, resumed to the end",
                  self.deep_scan_through_media, waits="media-continue")
        self.step("another stick pulled during its deep scan keeps its quick result", self.pulled_during_deep_scan)
        if self.step("a failing stick: quick scan, recovery around its bad sectors", self.failing_quick_scan):
            self.step("a failing stick: the deep scan says what could not be read, recovery",
                      self.failing_deep_scan)
        self.step("a failing stick whose folder cannot be read: the quick scan says so", self.unreadable_folder)
        self.step("an NTFS stick: dot names in the tree, recovery byte-exact at their paths", self.ntfs_stick)
        self.step("an exFAT stick unmounted after it was listed: every file listed, recovery byte-exact",
                  self.exfat_stick)
        self.step("quit", self.quit)
        if os.path.exists(getattr(self, "saved", "")):
            self.start_app("second")
            self.step("open the saved scan and recover from it, byte-exact", self.open_saved, waits="open-scan")
            self.step("quit again", self.quit)
        if self.step("run as sudo runs it: the Open and recovery panels start in the user's folders",
                     self.sudo_default_folders):
            self.step("Space on a row ticks its box", self.space_on_a_row)
            self.step("quit after a finished scan asks; Save Scan… saves as the user's file, then quits",
                      self.quit_saving)
        self.step("quit after a finished scan asks; Quit Without Saving quits", self.quit_without_saving)
        # Last: a stick that stops answering leaves a loop device whose reads hang until its server is
        # gone, and a disk list built meanwhile waits on it.
        self.disk_trouble()


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    app, shots = sys.argv[1], os.path.abspath(sys.argv[2])
    os.makedirs(shots, exist_ok=True)
    for old in os.listdir(shots):
        if old.endswith(".png"):
            os.remove(os.path.join(shots, old))
    road = Road(app, shots)
    try:
        road.drive()
    except Exception as error:  # noqa: BLE001 - set-up failures end the road with their reason
        road.results.append(("set-up", "FAIL", str(error)))
        print("road: FAIL  set-up: %s" % error, flush=True)
        if road.app:
            print(road.app.errors()[-2000:], file=sys.stderr)
    finally:
        road.clean()
    failed = [r for r in road.results if r[1] == "FAIL"]
    waiting = [r for r in road.results if r[1] == "WAITS"]
    print("road: %d steps, %d failed, %d waiting; pictures in %s" %
          (len(road.results), len(failed), len(waiting), shots))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
