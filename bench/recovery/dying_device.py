#!/usr/bin/env python3
"""Helpers of the dying-disk mode of bench-failing-device.sh (a disk whose every sector past 40 % fails,
hangs, or hangs for a while and then answers or fails):

  dying_device.py run NAME WORK REQUEST-LOG CAP-S [--server PID] [--waiting FILE] -- COMMAND...
      runs COMMAND (standard output to WORK/NAME.out, standard error to WORK/NAME.err, each line of it
      also timed in WORK/NAME.timed) and writes WORK/NAME.json: wall time; CPU time (user and system,
      of all its threads); when standard error said the device stopped answering, counted from the
      start and from the last request the disk answered (the request log's last growth before it);
      when it first said the disk failed, could not be read or stopped answering; the most threads of
      the command waiting on the device at once (state D); whether it ended on its own. A run ends when the command
      exits, or when its listing is complete but the command cannot exit (a thread still waits on
      the device), or after CAP-S seconds. Then, if it is still there, the FUSE server PID is killed
      (its waiting requests fail, and the threads waiting on them are let go; FILE, the connection's
      "waiting", is read first: the requests never answered) and the command is ended.
  dying_device.py report WORK POINT
      prints the table of the runs of WORK and the goals, and exits 3 when a goal is missed.
"""

import functools
import hashlib
import json
import os
import re
import signal
import struct
import subprocess
import sys
import threading
import time
import types
import xml.etree.ElementTree as ElementTree

SECTOR = 512


def tasks_waiting(pid):
    """Threads of the process in uninterruptible sleep (waiting on the device)."""
    count = 0
    try:
        for task in os.listdir('/proc/%d/task' % pid):
            try:
                with open('/proc/%d/task/%s/stat' % (pid, task)) as f:
                    if f.read().rsplit(')', 1)[1].split()[0] == 'D':
                        count += 1
            except OSError:
                pass
    except OSError:
        pass
    return count


def cpu_seconds(pid):
    """User and system time of the process so far (all its threads), from /proc."""
    try:
        with open('/proc/%d/stat' % pid) as f:
            fields = f.read().rsplit(')', 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')
    except (OSError, IndexError, ValueError):
        return None


def reap(child, block):
    """Waits for the child (or only looks, unless block) as Popen does, keeping its resource usage."""
    if child.returncode is not None:
        return True
    pid, status, usage = os.wait4(child.pid, 0 if block else os.WNOHANG)
    if pid == 0:
        return False
    child.returncode = os.waitstatus_to_exitcode(status)
    child.cpu = usage.ru_utime + usage.ru_stime
    return True


def run(args):
    name, work, request_log, cap = args[0], args[1], args[2], float(args[3])
    rest = args[4:]
    server = waiting = None
    while rest and rest[0] != '--':
        if rest[0] == '--server':
            server = int(rest[1])
        elif rest[0] == '--waiting':
            waiting = rest[1]
        rest = rest[2:]
    command = rest[1:]
    out_path = '%s/%s.out' % (work, name)
    result = {'said': None, 'said_after_answer': None, 'said_failed': None, 'waiting_threads': 0,
              'ended': True, 'unanswered': None, 'cpu': None}
    last_growth = [time.monotonic(), -1]  # when the request log last grew, its size then

    def log_size():
        try:
            return os.path.getsize(request_log)
        except OSError:
            return 0

    start = time.monotonic()
    last_growth[1] = log_size()
    with open(out_path, 'wb') as out:
        child = subprocess.Popen(command, stdout=out, stderr=subprocess.PIPE)
    timed = open('%s/%s.timed' % (work, name), 'w')
    err = open('%s/%s.err' % (work, name), 'wb')

    def read_errors():
        for line in child.stderr:
            now = time.monotonic()
            err.write(line)
            err.flush()
            timed.write('%.2f %s' % (now - start, line.decode(errors='replace')))
            timed.flush()
            if result['said_failed'] is None and re.search(
                    rb'stopped answering|the disk failed|could not be read: reads', line):
                result['said_failed'] = now - start
            if result['said'] is None and b'stopped answering' in line:
                size = log_size()
                answered_at = now if size != last_growth[1] else last_growth[0]
                result['said'] = now - start
                result['said_after_answer'] = now - answered_at

    reader = threading.Thread(target=read_errors, daemon=True)
    reader.start()
    listed_at = None
    child.cpu = None
    while True:
        now = time.monotonic()
        size = log_size()
        if size != last_growth[1]:
            last_growth[:] = [now, size]
        result['waiting_threads'] = max(result['waiting_threads'], tasks_waiting(child.pid))
        if reap(child, False):
            break
        result['cpu'] = cpu_seconds(child.pid)
        if listed_at is None:
            try:
                with open(out_path, 'rb') as f:
                    if re.search(rb'^recovered: ', f.read(), re.M):
                        listed_at = now
            except OSError:
                pass
        if listed_at is not None and now - listed_at > 3:
            break  # the listing is complete, a thread still waits on the device
        if now - start > cap:
            result['capped'] = True
            break
        time.sleep(0.05)
    end = listed_at if listed_at is not None and child.returncode is None else time.monotonic()
    result['time'] = end - start
    if child.returncode is None:
        result['ended'] = False
        result['stuck_threads'] = tasks_waiting(child.pid)
        # Where its threads wait: the system call (number, arguments) and the kernel's stack of each.
        with open('%s/%s.stuck' % (work, name), 'w') as stuck:
            for task in sorted(os.listdir('/proc/%d/task' % child.pid)):
                for part in ('stat', 'syscall', 'stack'):
                    try:
                        with open('/proc/%d/task/%s/%s' % (child.pid, task, part)) as f:
                            stuck.write('%s %s: %s\n' % (task, part, f.read().strip()))
                    except OSError:
                        pass
        if waiting:
            try:
                with open(waiting) as f:
                    result['unanswered'] = int(f.read())
            except (OSError, ValueError):
                pass
        if server:
            try:
                os.kill(server, signal.SIGKILL)
            except ProcessLookupError:
                pass
        child.send_signal(signal.SIGTERM)
        for _ in range(600):
            if reap(child, False):
                break
            time.sleep(0.1)
        else:
            child.kill()
            reap(child, True)
    else:
        result['cpu'] = child.cpu
    reader.join(10)
    result['exit'] = child.returncode
    with open('%s/%s.json' % (work, name), 'w') as f:
        json.dump(result, f)


def digest(path):
    with open(path, 'rb') as f:
        return hashlib.sha256(f.read()).hexdigest()


def tree(folder):
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            files[os.path.relpath(path, folder)] = path
    return files


# The image's files are named f<four digits><extension>; a deleted one's short name lost its first letter.
FILE_KEY = re.compile(r'^.(\d{4})(\.[^/]*)?$')
UNNUMBERED = re.compile(r'^FILE\d+(\.[^/]*)?$')
CARVED = re.compile(r'^(\d+)-(\d+)(_|\.|$)')


def carved_by_place(files):
    """The files under names without the carver's running number ("A-B_N.EXT" as "A-B.EXT"), which
    depends on what else the run found: a file carved from the same sectors is the same file."""
    return {re.sub(r'(^|/)(\d+-\d+)_\d+(\.[^/]*)?$', r'\1\2\3', rel): path for rel, path in files.items()}


def file_sectors(work):
    """The last sector of each file of the image (by its number): of its data (fiwalk's byte runs) and of
    the directory entry that names it (sleuthkit numbers a FAT file by its entry's place: 16 a sector
    from the data area's first sector, from 3)."""
    with open(work + '/disk.img', 'rb') as f:
        boot = f.read(512)
    reserved, fats, fat_sectors = struct.unpack_from('<H', boot, 14)[0], boot[16], struct.unpack_from('<I', boot, 36)[0]
    data_start = reserved + fats * fat_sectors
    last = {}
    for _, element in ElementTree.iterparse(work + '/files.xml'):
        if not element.tag.endswith('fileobject'):
            continue
        name = element.find('{*}filename')
        m = FILE_KEY.match(os.path.basename(name.text or '')) if name is not None else None
        if m:
            runs = [(int(run.get('img_offset')), int(run.get('len'))) for run in element.iter()
                    if run.tag.endswith('byte_run') and run.get('img_offset') is not None]
            inode = element.find('{*}inode')
            entry = data_start + (int(inode.text) - 3) // 16 if inode is not None else 0
            if runs:
                last[m.group(1)] = max([entry] + [(offset + length - 1) // SECTOR for offset, length in runs
                                                  if length])
        element.clear()
    return last


# What Tally.count answers of a run.
COUNTS = ('before', 'before_exact', 'before_marked', 'before_both', 'past', 'past_exact', 'past_marked', 'past_both',
          'past_unlisted', 'wrong', 'extra_wrong', 'unplaced', 'lost_before')


class Tally:
    """Counts a run's recovered files against the healthy run's (WORK/ok-quick, WORK/ok-deep) and the
    files as they were written (WORK/files), by where each lies against the point where the disk dies."""

    def __init__(self, work, point):
        self.work, self.point = work, point
        self.last_sector = file_sectors(work)
        with open(work + '/disk.img', 'rb') as f:
            self.image = f.read()

    @functools.lru_cache(maxsize=None)  # the same healthy files are placed for each run
    def last_of(self, rel, path):
        """The last sector a file of a run holds: by its name, else where its bytes lie on the disk."""
        base = os.path.basename(rel)
        m = FILE_KEY.match(base)
        if m:
            return self.last_sector.get(m.group(1))
        m = CARVED.match(base)
        if m:
            return int(m.group(2))
        return self.last_by_content(path)

    def last_by_content(self, path):
        """The last sector of the first place on the disk that holds the file's bytes, or None."""
        with open(path, 'rb') as f:
            content = f.read()
        at = self.image.find(content) if content else -1
        return (at + len(content) - 1) // SECTOR if at >= 0 else None

    def original_of(self, rel):
        """The file as it was written to the image, by the number in its name, or None."""
        m = FILE_KEY.match(os.path.basename(rel))
        path = m and '%s/files/f%s%s' % (self.work, m.group(1), m.group(2) or '')
        return path if path and os.path.exists(path) else None

    def count(self, kind, folder, marked):
        """The files of a run's recovery in folder (marked: those said not to be whole, relative to
        folder) against the healthy run of the same kind ("quick", "deep"): before (wholly before the
        point), before_exact, before_marked, before_both (of them, marked copies whose bytes are exact all
        the same, such as the filler of zeros whose reads the stopped disk gave up on: one file, counted
        once where exact and marked ones are added up), past, past_exact,
        past_marked, past_both, past_unlisted, wrong (passed as whole with other bytes), extra_wrong (of
        them, files no healthy run finds), unplaced (healthy files not placed on the disk) and lost_before
        ((last sector, name) of the files before the point neither exact nor marked)."""
        oracle = carved_by_place(tree('%s/ok-%s' % (self.work, kind)))
        got = carved_by_place(tree(folder))
        marked = set(carved_by_place({rel: rel for rel in marked}))
        by_content = {(os.path.dirname(r), digest(p)): p for r, p in got.items() if UNNUMBERED.match(os.path.basename(r))}
        got_rel = {p: r for r, p in got.items()}
        # A carved file named by its running number whose bytes the disk no longer gave (a marked copy
        # of a disk that stopped answering) has neither its name nor its bytes to pair it by: it pairs
        # with a marked file of the same folder and extension that nothing else paired with.
        paired = set(got[r] for r in oracle if r in got) | set(by_content.get((os.path.dirname(r), digest(p)))
                                                              for r, p in oracle.items()
                                                              if UNNUMBERED.match(os.path.basename(r)))
        spare_marked = {}
        for r, p in got.items():
            if p not in paired and r in marked and UNNUMBERED.match(os.path.basename(r)):
                spare_marked.setdefault((os.path.dirname(r), os.path.splitext(r)[1]), []).append(p)
        before = before_exact = before_marked = before_both = past = past_exact = past_marked = past_both = 0
        past_unlisted = wrong = unplaced = 0
        lost_before = []  # files wholly before the point neither exact nor marked: (last sector, name)
        for rel, path in oracle.items():
            last = self.last_of(rel, path)
            if last is None:
                unplaced += 1
                continue
            copy = got.get(rel)
            if copy is None and UNNUMBERED.match(os.path.basename(rel)):
                # A carved file named by its running number alone: the same bytes in the same folder.
                copy = by_content.get((os.path.dirname(rel), digest(path)))
                spare = spare_marked.get((os.path.dirname(rel), os.path.splitext(rel)[1]), [])
                if copy is None and spare:
                    copy = spare.pop()
                rel = got_rel.get(copy, rel)
            # Exact: the healthy run's copy, or the file as it was written (a deleted file that the
            # healthy run placed by a guess may come out right where the guess's place cannot be read).
            original = self.original_of(rel)
            exact = copy is not None and (digest(copy) == digest(path) or
                                          original is not None and digest(copy) == digest(original))
            is_marked = rel in marked
            if copy is not None and not exact and not is_marked:
                wrong += 1
            if last < self.point:
                before += 1
                before_exact += exact
                before_marked += copy is not None and is_marked
                before_both += exact and is_marked
                if not exact and not (copy is not None and is_marked):
                    lost_before.append((last, rel))
            else:
                past += 1
                past_exact += exact
                past_marked += copy is not None and is_marked
                past_both += exact and is_marked
                past_unlisted += copy is None
        # Files of the run that a healthy run does not find (carved pieces cut at the point, ...):
        # one passed whole that reaches the point, or whose bytes are nowhere on the disk, holds bytes
        # the disk never gave.
        extra_wrong = 0
        for rel in got:
            if rel not in oracle and rel not in marked:
                last = self.last_of(rel, got[rel])
                # A carved name's numbers need not be its sectors (a message catalogue's carries more
                # digits): one that seems to reach the point is looked for by its bytes.
                if last is not None and last >= self.point:
                    last = self.last_by_content(got[rel])
                extra_wrong += last is None or last >= self.point
        wrong += extra_wrong
        return types.SimpleNamespace(**{key: value for key, value in locals().items() if key in COUNTS})


def report(args):
    work, point = args[0], int(args[1])
    tally = Tally(work, point)
    names = ['%s-%s' % (case, kind) for case in ('whole', 'fail', 'hang', 'late', 'gaveup')
             for kind in ('quick', 'deep', 'ddrescue')]
    requests = {}
    for name in names:
        if os.path.exists('%s/%s.json' % (work, name)):
            failed = total = 0
            with open('%s/%s.log' % (work, name)) as f:
                for line in f:
                    total += 1
                    failed += line.split()[2] != '0'
            requests[name] = (total, failed)

    ok = True
    goals = []

    def goal(text, met):
        nonlocal ok
        goals.append('   %-4s %s' % ('ok' if met else 'MISS', text))
        ok = ok and met

    print('point: sector %d (40 %%); before = a file whose every sector lies before it' % point)
    print('%-13s %7s %6s %8s %7s %6s %9s %6s %5s %13s %22s %6s %9s' % (
        'run', 'time s', 'cpu s', 'requests', 'failed', 'unans', 'said s', '(gap)', 'D max', 'before exact',
        'past exact/marked/unl.', 'wrong', 'exit'))
    runs = {}  # name: (time, before exact)
    times = {}  # name: wall time
    for name in requests:
        with open('%s/%s.json' % (work, name)) as f:
            times[name] = json.load(f)['time']
    for name in names:
        if name not in requests:
            continue
        with open('%s/%s.json' % (work, name)) as f:
            result = json.load(f)
        total, failed = requests[name]
        case, kind = name.split('-')
        # Said: that it stopped answering (a disk that hangs), else the first word that the disk failed.
        said = result['said'] if case == 'hang' or result.get('said_failed') is None else result['said_failed']
        said = '-' if said is None else '%.1f' % said
        cpu = '-' if result.get('cpu') is None else '%.1f' % result['cpu']
        gap = '-' if result['said_after_answer'] is None else '%.1f' % result['said_after_answer']
        unanswered = '-' if result.get('unanswered') is None else str(result['unanswered'])
        # How it ended: its exit status; stuck(N): its listing was complete but N threads still waited on
        # the device; cap(N): it did not end within the time it was given, N threads waiting on the device.
        if result['ended']:
            end = '%d' % result['exit']
        else:
            end = '%s(%d)' % ('cap' if result.get('capped') else 'stuck', result.get('stuck_threads', 0))
        if kind == 'ddrescue':
            print('%-13s %7.1f %6s %8d %7d %6s %9s %6s %5d %13s %22s %6s %9s' % (
                name, result['time'], cpu, total, failed, unanswered, said, gap, result['waiting_threads'], '-', '-',
                '-', end))
            runs[name] = (result['time'], None)
            continue
        err = open('%s/%s.err' % (work, name), errors='replace').read()
        folder = '%s/%s' % (work, name)
        marked = set()
        for path in re.findall(r'^scan-image: (.*) not recovered whole', err, re.M):
            marked.add(os.path.relpath(path, folder) if path.startswith(folder) else path)
        c = tally.count(kind, folder, marked)
        (before, before_exact, before_marked, before_both, past, past_exact, past_marked, past_both, past_unlisted,
         wrong, extra_wrong, unplaced, lost_before) = (getattr(c, key) for key in COUNTS)
        # Exact, marked (but not exact) and not listed: each file once.
        print('%-13s %7.1f %6s %8d %7d %6s %9s %6s %5d %6d of %-4d %6d+%d+%-4d of %-4d %6d %9s' % (
            name, result['time'], cpu, total, failed, unanswered, said, gap, result['waiting_threads'], before_exact,
            before, past_exact, past_marked - past_both, past_unlisted, past, wrong, end))
        runs[name] = (result['time'], before_exact)
        label = '%s %s scan + recovery' % ({'whole': 'whole:', 'fail': 'failing:', 'hang': 'hanging:',
                                            'late': 'hanging, then answering:',
                                            'gaveup': 'hanging, then failing:'}[case], kind)
        if case == 'whole':
            goal('%s every file exact (%d of %d)' % (label, before_exact + past_exact, before + past),
                 before_exact + past_exact == before + past)
            goal('%s nothing wrong passed as whole (%d)' % (label, wrong), wrong == 0)
            continue
        if case == 'fail' and 'fail-ddrescue' in requests:
            theirs = requests['fail-ddrescue'][1]
            goal('%s failed requests %d <= 2 x ddrescue -n\'s %d' % (label, failed, theirs), failed <= 2 * theirs)
        if case == 'fail' and 'fail-ddrescue' in times and 'whole-' + kind in times:
            whole_s, ddrescue_s = times['whole-' + kind], times['fail-ddrescue']
            goal('%s %.1f s <= the whole device\'s %.1f s + 3 x ddrescue -n\'s %.1f s' % (
                label, result['time'], whole_s, ddrescue_s), result['time'] <= whole_s + 3 * ddrescue_s)
        if case == 'fail':
            goal('%s the disk said to have failed within 60 s (%s s)' % (label, said),
                 result.get('said_failed') is not None and result['said_failed'] <= 60)
        if case == 'hang':
            gap_s = result['said_after_answer']
            goal('%s said within 60 s of the last answered request (%s s)' % (label, gap),
                 gap_s is not None and gap_s <= 60)
            goal('%s then ends with its partial result (%s)' % (label, end), not result.get('capped'))
        if case != 'hang':
            goal('%s every file wholly before the point exact (%d of %d)' % (label, before_exact, before),
                 before_exact == before)
        if case in ('late', 'gaveup') and 'fail-' + kind in runs:
            theirs = runs['fail-' + kind][1]
            goal('%s files wholly before the point exact %d >= the failing device\'s %d' % (
                label, before_exact, theirs), before_exact >= theirs)
        if case == 'hang':
            # Once the disk stopped answering, every later read of it is given up on (a loop device holds
            # every request behind the one never answered, as a drive that stopped answering does): a
            # file copied after that is marked, not exact.
            goal('%s every file wholly before the point exact or marked (%d exact, %d marked, of %d)' % (
                label, before_exact, before_marked - before_both, before),
                before_exact + before_marked - before_both == before)
        if case == 'late':  # the disk answers again: those read after that are exact
            goal('%s every file past the point exact, marked or not listed (%d + %d + %d of %d)' % (
                label, past_exact, past_marked - past_both, past_unlisted, past),
                past_exact + past_marked - past_both + past_unlisted == past)
        else:
            goal('%s every file past the point marked or not listed (%d + %d of %d)' % (
                label, past_marked, past_unlisted, past), past_marked + past_unlisted == past)
        goal('%s nothing wrong passed as whole (%d%s)' % (
            label, wrong, ', %d of them not in a healthy run' % extra_wrong if extra_wrong else ''), wrong == 0)
        if unplaced:
            print('   (%s: %d files of a healthy run not placed on the disk, left out)' % (name, unplaced))
        for last, rel in sorted(lost_before)[:10]:
            print('   (%s: before the point but neither exact nor marked: %s, last sector %d, %d before the point)'
                  % (name, rel, last, point - last))
    print('columns: cpu s = user + system time; failed = requests the disk failed; unans = requests never '
          'answered (hanging); said s = seconds from the start until standard error says "stopped answering" '
          '(hang), else that the disk failed, could not be read or stopped answering; (gap) = from the last '
          'answered request; D max = most threads waiting on the device at once; past exact/marked/unl. = '
          'exact + marked + not listed')
    print('\n'.join(goals))
    return 0 if ok else 3


if __name__ == '__main__':
    if len(sys.argv) > 1 and sys.argv[1] == 'run':
        run(sys.argv[2:])
        sys.exit(0)
    if len(sys.argv) > 1 and sys.argv[1] == 'report':
        sys.exit(report(sys.argv[2:]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
