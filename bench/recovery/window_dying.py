#!/usr/bin/env python3
"""The application's window (kestrova-app under Xvfb, driven through its road socket as the road does)
over a stick that dies part-way (bench-window-dying.sh makes it): every sector past 40 % of the disk
hanging HANG_S seconds and then answering ("late"), or failing at once ("fail"). Each run starts the
application afresh, scans the stick (quick; "deep": the quick scan, then the deep scan) and recovers
every file listed. "late-deep" hangs from the deep scan's start (the quick scan reads a healthy disk),
so that the deep scan itself meets the point; "late-quick" from the start. Whenever the page or the
recovery's progress window says the disk stopped answering, the run waits until the disk answers again
(the server's release) and presses Go on. Writes WORK/NAME.json for each run and WORK/NAME (the
recovered files).

  window_dying.py run APP WORK TAG HANG_S NAME...    (root; NAME: fail-quick, fail-deep, late-quick, late-deep)
  window_dying.py report WORK NAME...                the table and the goals; exit 3 when a goal is missed

WORK holds disk.img (labelled TAG), files/ (the files as written), files.xml (fiwalk's), ok-quick and
ok-deep (the healthy image's recoveries by scan-image), as bench-window-dying.sh leaves them.
"""

import json
import os
import re
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "road"))
sys.path.insert(0, HERE)
import dying_device  # noqa: E402  (where the files lie, the count of a run's files)
import road  # noqa: E402  (the road's application driver and sticks)

SECTOR = 512
SILENT = "The disk stopped answering"
FAILED = "The disk failed"


def point_of(work):
    """The first sector that fails or hangs (40 % of the disk, as bench-failing-device.sh's dying mode),
    and the last (the last MiB answers: the kernel's and udev's probes of a new disk read it)."""
    sectors = os.path.getsize(os.path.join(work, "disk.img")) // SECTOR
    return sectors * 2 // 5, sectors - 2049


class Run:
    def __init__(self, app, work, tag, hang_s, name):
        self.work, self.tag, self.hang_s, self.name = work, tag, hang_s, name
        self.case, self.kind = name.split("-")
        self.log = os.path.join(work, name + ".requests")
        self.released = os.path.join(work, name + ".released")
        self.shots = os.path.join(work, "shots-" + name)
        os.makedirs(self.shots, exist_ok=True)
        self.drive = road.Road(app, self.shots)
        self.drive.tag = tag
        # pauses: each time the application said the disk stopped answering: the phase, seconds from its
        # start and from the last answered request, the note, when Go on was pressed (or None).
        self.result = {"pauses": [], "failing_said": None, "released_at": None, "phases": {}, "notes": {},
                       "capped": None}
        self.pause = None
        self.started = None
        self.last_growth = (time.time(), -1)

    def log_size(self):
        try:
            return os.path.getsize(self.log)
        except OSError:
            return 0

    def serve(self):
        first, last = point_of(self.work)
        faults = ["--bad", "%d-%d" % (first, last)] if self.case == "fail" else \
            ["--hang", "%d-%d" % (first, last), "--release-after", str(self.hang_s), "--released-file", self.released]
        if self.case == "late" and self.kind == "deep":
            faults += ["--hang-on-signal", "1"]  # from the deep scan's start
        # As bench-failing-device.sh reads it: every request of the application reaches the server.
        _, self.server = self.drive.served_stick(self.name, os.path.join(self.work, "disk.img"),
                                                 faults + ["--log", self.log, "--uncached", "1"], direct_io=True)

    def now(self):
        return time.time() - self.started

    def silent(self, phase):
        """What the application says of a disk that stopped answering while phase runs, or None."""
        app = self.drive.app
        if phase == "recovery":
            return app.text("silentTitle") if app.ask("find silentGoOnButton").get("found") else None
        note = app.text("unreadableLabel") or ""
        if note.startswith(FAILED) and self.result["failing_said"] is None:
            self.result["failing_said"] = round(self.now(), 1)
        return note if note.startswith(SILENT) and app.text("remainTimeLabel") == "Paused" else None

    def look(self, phase, phase_start):
        """One look at the application while phase runs: notes what it says; Go on once the disk answers
        again after it said the disk stopped answering."""
        size = self.log_size()
        if size != self.last_growth[1]:
            self.last_growth = (time.time(), size)
        note = self.silent(phase)
        if not note:
            return
        if self.pause is None:
            # Said: from the phase's start, and from the last request the disk answered.
            self.pause = {"phase": phase, "said": round(time.time() - phase_start, 1),
                          "gap": round(time.time() - self.last_growth[0], 1), "note": note, "go_on": None}
            self.result["pauses"].append(self.pause)
            self.drive.shot("%s-%s-paused" % (self.name, phase))
        if not os.path.exists(self.released):
            return
        if self.result["released_at"] is None:
            self.result["released_at"] = round(self.now(), 1)
        # The user's Go on, once the disk answers again; once only, until the page shows it going on
        # (a second click of the page's button would pause the scan).
        self.drive.app.do("click " + ("silentGoOnButton" if phase == "recovery" else "pauseButton"))
        self.pause["go_on"] = round(time.time() - phase_start, 1)
        self.drive.app.wait("the application to go on", lambda: not self.silent(phase), 30)
        self.pause = None

    def follow(self, phase, ended):
        """Looks at the application every 0.2 s until ended() holds; (seconds) of the phase."""
        phase_start = time.time()
        self.pause = None  # a pause that a phase's end ended (a quick scan gives up on what did not answer)
        cap = self.hang_s + 400
        while not ended():
            if time.time() - phase_start > cap:
                self.result["capped"] = phase
                raise road.StepFailed("%s did not end within %d s (%s)" % (phase, cap, self.drive.app.describe()))
            self.look(phase, phase_start)
            time.sleep(0.2)
        took = time.time() - phase_start
        self.result["phases"][phase] = round(took, 1)
        return took

    def scan(self):
        app = self.drive.app
        app.wait("the stick in the disk list", lambda: app.ask("hover " + self.tag).get("ok"), 60)
        self.started = time.time()
        self.drive.click_scan(self.tag)
        self.follow("quick scan", app.scan_ended)
        self.result["notes"]["quick scan"] = app.text("unreadableLabel")
        self.drive.dismiss_deep_scan_tip()
        if self.kind == "deep":
            if self.case == "late":
                os.kill(self.server, signal.SIGUSR2)  # the disk starts hanging past the point now
            app.do("click deepScanButton")
            app.wait("the deep scan", lambda: app.ask("find stopButton").get("enabled"), 20)
            self.follow("deep scan", lambda: not app.ask("find stopButton").get("enabled") and app.scan_ended())
            self.result["notes"]["deep scan"] = app.text("unreadableLabel")
        self.result["notes"]["header"] = app.text("remainTimeLabel")

    def recover(self):
        app = self.drive.app
        # A deep scan's result may come a moment after its header says it ended, unchecked.
        for attempt in range(3):
            try:
                self.drive.check_everything(every_root=self.kind == "deep")
                break
            except road.StepFailed:
                if attempt == 2 or app.ask("find recoveryButton").get("enabled"):
                    raise
                time.sleep(1)
        folder = os.path.join(self.work, self.name)
        os.makedirs(folder)
        app.do("click recoveryButton")
        app.panel()
        app.do("choose " + folder)
        self.follow("recovery", lambda: any(w["class"] == "QVScanEndSaveWindowController"
                                            for w in app.ask("windows").get("windows", [])))
        self.result["notes"]["recovery"] = app.text("recoveryEndNode")
        incomplete = []
        if app.ask("find incompleteButton").get("found"):
            app.do("click incompleteButton")
            incomplete = app.wait("the incomplete files", lambda: app.text("incompleteList"), 10).splitlines()
        self.drive.shot(self.name + "-recovered")
        app.do("click okButton")
        self.result["incomplete"] = [os.path.relpath(path, folder) if path.startswith(folder + "/") else path
                                     for path in incomplete]

    def go(self):
        failed = None
        try:
            self.serve()
            self.drive.start_app(self.name)
            self.scan()
            self.recover()
            self.result["time"] = round(self.now(), 1)
        except (road.StepFailed, RuntimeError) as error:
            failed = str(error)
            self.result["failed"] = failed
            if self.started:
                self.result["time"] = round(self.now(), 1)
        finally:
            try:
                self.result["log"] = [line for line in self.drive.app.errors().splitlines()
                                      if re.search(r"stopped answering|no answer for|failed", line, re.I)][:20] \
                    if self.drive.app else []
            except OSError:
                pass
            for pid in self.drive.hung_servers:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.drive.hung_servers = []
            self.drive.clean()
        with open(os.path.join(self.work, self.name + ".json"), "w") as f:
            json.dump(self.result, f, indent=1)
        print("%s: %s" % (self.name, "FAILED " + failed if failed else "done in %.0f s" % self.result["time"]),
              flush=True)


def report(work, names):
    point, _ = point_of(work)
    tally = dying_device.Tally(work, point)
    ok = True
    goals = []

    def goal(text, met):
        nonlocal ok
        goals.append("   %-4s %s" % ("ok" if met else "MISS", text))
        ok = ok and met

    print("point: sector %d (40 %%); before = a file whose every sector (and its directory entry) lies before it"
          % point)
    print("%-11s %8s %17s %6s %8s %6s %22s %22s %6s" % (
        "run", "time s", "said s (in)", "(gap)", "go on", "failed", "before exact/marked", "past exact/marked/unl.",
        "wrong"))
    runs = {}
    for name in names:
        path = os.path.join(work, name + ".json")
        if not os.path.exists(path):
            continue
        with open(path) as f:
            result = json.load(f)
        case, kind = name.split("-")
        label = "%s %s scan + recovery in the window:" % (
            "failing at once:" if case == "fail" else "hanging from the deep scan's start, then answering:"
            if kind == "deep" else "hanging, then answering:", kind)
        if result.get("failed"):
            print("%-11s %8s  failed: %s" % (name, result.get("time", "-"), result["failed"]))
            goal("%s runs to its end (%s)" % (label, result["failed"]), False)
            continue
        c = tally.count(kind, os.path.join(work, name), set(result.get("incomplete", [])))
        runs[name] = c
        pauses = result["pauses"]
        said = "-" if not pauses else "%.1f (%s)" % (pauses[0]["said"], pauses[0]["phase"])
        gap = max([p["gap"] for p in pauses] or [None], key=lambda g: -1 if g is None else g)
        failing = "-" if result["failing_said"] is None else "%.1f" % result["failing_said"]
        print("%-11s %8.1f %17s %6s %8d %6s %11s of %-4d %11s of %-4d %6d" % (
            name, result["time"], said, "-" if gap is None else "%.1f" % gap,
            sum(p["go_on"] is not None for p in pauses), failing, "%d+%d" % (c.before_exact, c.before_marked), c.before,
            "%d+%d+%d" % (c.past_exact, c.past_marked, c.past_unlisted), c.past, c.wrong))
        for p in pauses:
            print("   paused in the %s: said after %.1f s (%.1f s after the last answered request), %s" % (
                p["phase"], p["said"], p["gap"], "Go on at %.1f s" % p["go_on"] if p["go_on"] is not None
                else "the %s ended by itself before the disk answered again" % p["phase"]))
        if result["released_at"] is not None:
            print("   the disk answered again %.1f s after Scan (seen at a pause)" % result["released_at"])
        for phase, note in result["notes"].items():
            if note:
                print("   %s: %s" % (phase, note))
        for last, rel in sorted(c.lost_before)[:10]:
            print("   (before the point but neither exact nor marked: %s, last sector %d)" % (rel, last))
        if case == "late":
            goal("%s the pause said within 60 s of the last answered request (at most %s s after it)" % (label, gap),
                 gap is not None and gap <= 60)
        else:
            goal("%s no pause (a failing disk answers)" % label, not pauses)
        goal("%s every file wholly before the point exact (%d of %d)" % (label, c.before_exact, c.before),
             c.before_exact == c.before)
        theirs = runs.get("fail-" + kind)
        if case == "late" and theirs is not None:
            goal("%s files wholly before the point exact %d >= failing at once's %d" % (
                label, c.before_exact, theirs.before_exact), c.before_exact >= theirs.before_exact)
        goal("%s nothing wrong passed as whole (%d%s)" % (
            label, c.wrong, ", %d of them not in a healthy run" % c.extra_wrong if c.extra_wrong else ""), c.wrong == 0)
    print("columns: time s = from Scan to the recovery's end window; said s = from the start of the phase (quick "
          "scan, deep scan, recovery) until it first says the disk stopped answering; (gap) = from the last request "
          "the disk answered (the longest of its pauses); go on = Go on pressed (each once the disk answered "
          "again); failed = from Scan until the page says the disk failed; marked = listed as incomplete; unl. = "
          "not listed")
    print("\n".join(goals))
    return 0 if ok else 3


def main():
    args = sys.argv[1:]
    if len(args) >= 6 and args[0] == "run":
        app, work, tag, hang_s = args[1], args[2], args[3], int(args[4])
        for name in args[5:]:
            Run(app, work, tag, hang_s, name).go()
        return 0
    if len(args) >= 2 and args[0] == "report":
        return report(args[1], args[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
