#!/usr/bin/env python3
"""One run of the application (kestrova-app under Xvfb, driven through its road socket as the road does)
over a healthy FAT32 stick: the disk list, a quick scan, recovery of every file, a deep scan, recovery of
every file; with --hung another stick whose reads all hang (a FUSE-served loop device, failing_disk.py)
is attached before the application starts, so that the disk list reads it from the start. Prints one
line per phase, "PHASE SECONDS", and fails (exit 1) if the run paused, said a word of a disk that
stopped answering or failed, or recovered a file other than byte-exact.

Usage: hung_elsewhere.py APP STICK-IMAGE TAG LIVE-SHA256 [--hung]   (root; bench-hung-elsewhere.sh runs it)
STICK-IMAGE: a FAT32 image labelled TAG; LIVE-SHA256: sha256sum's lines of its live files, which every
recovery must give back byte-exact.
"""

import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "road"))
import road  # noqa: E402  (the road's application driver and stick helpers)

WORDS = re.compile(r"stopped answering|not answering|did not answer|failed|could not be read", re.IGNORECASE)
# What the engine's log says when an operation's silence watch pauses it.
LOG_WORDS = re.compile(r"stopped answering|no answer for", re.IGNORECASE)


def live_hashes(manifest):
    """{sha256: name} of the stick's live files, from sha256sum's lines."""
    with open(manifest) as f:
        return {line.split()[0]: os.path.basename(line.split()[1]) for line in f if line.strip()}


def until(what, test, seconds):
    """Waits for test() to hold, looking every 20 ms (the road's waits look every 200 ms, too coarse for
    phases of a second), and returns the seconds waited."""
    started = time.time()
    while not test():
        if time.time() - started > seconds:
            raise road.StepFailed("waited %d s for %s" % (seconds, what))
        time.sleep(0.02)
    return time.time() - started


def silent_words(app):
    """What the page says of a disk in trouble, if anything."""
    said = [text for text in (app.text("unreadableLabel"), app.text("remainTimeLabel")) if text and WORDS.search(text)]
    alert = app.ask("alert")
    if alert.get("found"):
        said.append("a window: %r / %r" % (alert.get("text"), alert.get("informative")))
    return said


def recover(drive, folder, expect, deep):
    """Recovers every checked file to folder; the stick's live files must all be there byte-exact."""
    # After a deep scan the page may take its result a moment after the header says it finished, and
    # that result comes unchecked (as the road's failing deep scan step does, checked again then).
    for attempt in range(3):
        try:
            drive.check_everything()
            break
        except road.StepFailed:
            if attempt == 2 or drive.app.ask("find recoveryButton").get("enabled"):
                raise
            time.sleep(1)
    os.makedirs(folder, exist_ok=True)
    drive.app.do("click recoveryButton")
    drive.app.panel()
    # Timed from the folder's choice to the window that says the recovery ended.
    started = time.time()
    drive.app.do("choose " + folder)
    until("the recovery's end", lambda: any(w["class"] == "QVScanEndSaveWindowController"
                                            for w in drive.app.ask("windows").get("windows", [])), 600)
    took = time.time() - started
    drive.recovery_report = drive.app.text("recoveryEndNode")
    drive.incomplete = []
    if drive.app.ask("find incompleteButton").get("found"):
        drive.app.do("click incompleteButton")
        drive.incomplete = drive.app.wait("the incomplete files", lambda: drive.app.text("incompleteList"), 10).splitlines()
    drive.app.do("click okButton")
    report = drive.recovery_report or ""
    # Pieces the deep scan carved from random bytes may be marked incomplete; the quick scan's never.
    if WORDS.search(report) or (drive.incomplete and not deep):
        raise road.StepFailed("the recovery said %r, incomplete %s" % (report, drive.incomplete[:5]))
    got = road.hashes_below(folder)
    missing = [name for digest, name in expect.items() if digest not in got]
    if missing:
        raise road.StepFailed("not recovered byte-exact: %s" % missing)
    return took


def main():
    args = [a for a in sys.argv[1:] if a != "--hung"]
    if len(args) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    app_path, image, tag, manifest = args
    hung = "--hung" in sys.argv[1:]
    expect = live_hashes(manifest)
    shots = os.path.join(os.path.dirname(image), "shots")
    os.makedirs(shots, exist_ok=True)
    drive = road.Road(app_path, shots)
    failed = None
    try:
        drive.tag = tag
        drive.loop(image, read_only=True)
        if hung:
            other = os.path.join(drive.work, "hung.img")
            road.run(["mkfs.vfat", "-C", "-n", "HUNGELSE", other, str(16 * 1024)])
            drive.hanging_stick("elsewhere", "HUNGELSE", other, 0)
        drive.start_app("bench")
        up = time.time()
        drive.app.wait("the stick in the disk list", lambda: drive.app.ask("hover " + tag).get("ok"), 60)
        print("list %.3f" % (time.time() - up), flush=True)
        if hung:
            labels = drive.app.ask("labels QVSelectDiskViewController").get("labels", [])
            if not any(label.endswith("not answering") for label in labels):
                raise road.StepFailed("the hung stick is not listed as not answering: %s" % labels)
        # The timed phases start from an application at rest, the same with the hung stick as without.
        time.sleep(1)
        started = time.time()
        drive.click_scan(tag)
        until("the quick scan's end", drive.app.scan_ended, 300)
        print("quick %.3f" % (time.time() - started), flush=True)
        drive.dismiss_deep_scan_tip()
        said = silent_words(drive.app)
        if said:
            raise road.StepFailed("the quick scan said %s" % said)
        print("quick-recovery %.3f" % recover(drive, os.path.join(drive.work, "quick"), expect, False), flush=True)
        started = time.time()
        drive.app.do("click deepScanButton")
        until("the deep scan", lambda: drive.app.ask("find stopButton").get("enabled"), 20)
        until("the deep scan's end",
              lambda: not drive.app.ask("find stopButton").get("enabled") and drive.app.scan_ended(), 600)
        print("deep %.3f" % (time.time() - started), flush=True)
        said = silent_words(drive.app)
        if said:
            raise road.StepFailed("the deep scan said %s" % said)
        print("deep-recovery %.3f" % recover(drive, os.path.join(drive.work, "deep"), expect, True), flush=True)
        log = drive.app.errors()
        said = [line for line in log.splitlines() if LOG_WORDS.search(line)]
        if said:
            raise road.StepFailed("the log speaks of a disk in trouble: %s" % said[:3])
    except road.StepFailed as error:
        failed = str(error)
    finally:
        # The hung stick's server first: the application's look at it then ends, and so can the process.
        for pid in drive.hung_servers:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        drive.hung_servers = []
        drive.clean()
    if failed:
        print("FAILED %s" % failed, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
