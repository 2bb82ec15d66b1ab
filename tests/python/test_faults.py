"""Faults from outside: full disks, read-only and vanished directories, signal storms, destinations
and sink callables that never return (also at exit), storms of raising signal handlers during
blocking waits, forks while workers are busy and a forked child outliving its parent, hostile paths.

Each case checks the same three things: nothing crashes or hangs beyond the stall bound it was
given (pytest-timeout and child-process timeouts turn a hang into a failure), the counters tell the
truth (every accepted line is written, counted as a sink error, or reported as abandoned), and
nothing written is corrupted (every line in a file is a whole record, except the cut-short tail of
a write the disk refused, which the next write terminates).

Mounting a small tmpfs needs root (the toolchain root runs tests as root in a private mount
namespace); elsewhere those cases are skipped.
"""
import contextlib
import json
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

from support import run_child

from quillframe import _native

W = _native._NativeStringWriter
D = _native.CallableDispatcher
CONFIG = _native.RuntimeConfig("svc")
LIMIT = 30.0  # seconds: the bound of every wait here


def log(w, tag, n):
    for i in range(n):
        assert w.log(CONFIG, "faults", "info", f"{tag} {i}", {"i": i}, {}, {}, None, None) == 0


def accounted(w, pending=0):
    """Every accepted line was written, failed, or was still pending when the writer gave up."""
    m = w.metrics()
    assert m["enqueued"] == m["written"] + m["sink_errors"] + pending, m
    assert m["dropped"] == 0 and m["depth"] == 0 and m["in_flight"] == 0, m
    return m


def records(path):
    """The records of a log file. A piece that is not a whole record must be the cut-short start of
    one (a write the disk refused part of): never two records run together."""
    out = []
    for piece in path.read_text().split("\n"):
        if not piece:
            continue
        try:
            out.append(json.loads(piece))
        except ValueError:
            assert piece.startswith('{"') and piece.count('{"') == 1, f"corrupted line {piece!r}"
    return out


def rotated_records(path):
    """The records of a rotated log file, oldest first: its backups from the highest number down,
    then the file itself; checks that nothing else but the lock file lies beside them."""
    names = {p.name for p in path.parent.iterdir() if p.name.startswith(path.name)}
    numbers = sorted(int(n.rsplit(".", 1)[1]) for n in names if n.rsplit(".", 1)[1].isdigit())
    # A kill in the middle of a rotation may leave a gap among the backups, never a lost file.
    assert names == {path.name, path.name + ".lock"} | {f"{path.name}.{k}" for k in numbers}
    return [r for k in reversed(numbers) for r in records(path.with_name(f"{path.name}.{k}"))] + records(path), numbers


def messages(recs, tag):
    return [r["message"] for r in recs if r["message"].startswith(tag + " ")]


@contextlib.contextmanager
def tmpfs(path, size):
    """A tmpfs of `size` mounted at `path` for the duration; skips the test where mounting fails."""
    path.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", str(path)],
                          capture_output=True)
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs here (needs root in a private mount namespace)")
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], capture_output=True)


def remount(path, mode):
    subprocess.run(["mount", "-o", f"remount,{mode}", str(path)], check=True, capture_output=True)


def fill(disk):
    """Fills the file system at `disk` until it refuses more; returns the filler file."""
    filler = disk / "filler"
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass
        try:
            while True:
                f.write(b"\0")
        except OSError:
            pass
    return filler


# ---- full disk -----------------------------------------------------------------------------------


def test_dev_full_counts_every_line_as_a_sink_error(tmp_path):
    path = tmp_path / "app.log"
    path.symlink_to("/dev/full")
    w = W(0, file_path=str(path), file_max_bytes=200, file_backup_count=2)
    log(w, "lost", 50)
    assert w.close(stall_timeout=LIMIT) == 0
    m = accounted(w)
    assert (m["written"], m["sink_errors"]) == (0, 50)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["app.log", "app.log.lock"]


@pytest.mark.timeout(120)
def test_full_disk_loses_only_what_it_refused_and_recovers(tmp_path):
    with tmpfs(tmp_path / "disk", "256k") as disk:
        path = disk / "app.log"
        w = W(0, file_path=str(path))
        log(w, "before", 20)
        assert w.flush(stall_timeout=LIMIT) == 0
        filler = fill(disk)
        log(w, "full", 200)
        assert w.flush(stall_timeout=LIMIT) == 0
        full = accounted(w)
        assert full["sink_errors"] > 0
        filler.unlink()
        log(w, "after", 200)
        assert w.close(stall_timeout=LIMIT) == 0
        m = accounted(w)
        assert m["sink_errors"] == full["sink_errors"]
        recs = records(path)
        assert messages(recs, "before") == [f"before {i}" for i in range(20)]
        assert messages(recs, "after") == [f"after {i}" for i in range(200)]
        written_full = messages(recs, "full")
        assert written_full == [f"full {i}" for i in range(len(written_full))]  # the first ones, in order
        # What the disk took whole is what was counted as written; a line cut short just before its
        # newline reads as a record but counted as failed.
        assert len(written_full) - (full["written"] - 20) in (0, 1)


@pytest.mark.timeout(120)
def test_full_disk_during_rotation_keeps_whole_lines(tmp_path):
    with tmpfs(tmp_path / "disk", "64k") as disk:
        path = disk / "app.log"
        w = W(0, file_path=str(path), file_max_bytes=2000, file_backup_count=1000)
        log(w, "r", 2000)  # far more than fits: rotations and writes start failing
        assert w.close(stall_timeout=LIMIT) == 0
        m = accounted(w)
        assert m["sink_errors"] > 0 and m["written"] > 0
        files = sorted(disk.glob("app.log*"))
        got = [msg for f in files if not f.name.endswith(".lock") for msg in messages(records(f), "r")]
        assert len(got) == len(set(got)) <= m["written"]


# ---- read-only and vanished directories ------------------------------------------------------------


def test_read_only_file_system_is_refused_at_construction(tmp_path):
    with tmpfs(tmp_path / "disk", "64k") as disk:
        remount(disk, "ro")
        with pytest.raises(ValueError, match="Read-only file system"):
            W(0, file_path=str(disk / "logs" / "app.log"))


READ_ONLY_DIR = """
    import json, os, sys
    logs = sys.argv[1]
    if os.geteuid() == 0:  # root ignores permission bits: become nobody, who owns the directory
        os.setgid(65534)
        os.setuid(65534)
    from quillframe import _native
    config = _native.RuntimeConfig("svc")
    path = os.path.join(logs, "app.log")
    w = _native._NativeStringWriter(0, file_path=path)
    def log(tag):
        for i in range(10):
            assert w.log(config, "ro", "info", f"{tag} {i}", {}, {}, {}, None, None) == 0
        assert w.flush(stall_timeout=30) == 0
        return w.metrics()
    log("rw")
    os.unlink(path)  # the next line has to create the file again
    os.chmod(logs, 0o555)
    refused = None
    try:
        _native._NativeStringWriter(0, file_path=os.path.join(logs, "sub", "app.log"))
    except ValueError as e:
        refused = str(e)
    during = log("ro")
    os.chmod(logs, 0o755)
    log("again")
    assert w.close(stall_timeout=30) == 0
    print(json.dumps({"refused": refused, "during": during, "after": w.metrics()}))
"""


@pytest.fixture
def reachable_dir():
    """A fresh directory that the unprivileged user of READ_ONLY_DIR can reach (pytest's own temp
    root is private to root)."""
    top = tempfile.mkdtemp(prefix="qf-faults-")
    os.chmod(top, 0o755)
    try:
        yield pathlib.Path(top)
    finally:
        shutil.rmtree(top, ignore_errors=True)


@pytest.mark.thread_unsafe(reason="its copies would share the one directory the fixture makes")
def test_read_only_directory(reachable_dir):
    logs = reachable_dir / "logs"
    logs.mkdir()
    if os.geteuid() == 0:
        os.chown(logs, 65534, 65534)
    done = run_child(READ_ONLY_DIR, logs, timeout=60)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert "Permission denied" in result["refused"]
    assert (result["during"]["written"], result["during"]["sink_errors"]) == (10, 10)
    after = result["after"]
    assert (after["enqueued"], after["written"], after["sink_errors"]) == (30, 20, 10)
    assert [r["message"] for r in records(logs / "app.log")] == [f"again {i}" for i in range(10)]


def test_deleted_log_directory(tmp_path):
    logs = tmp_path / "logs"
    w = W(0, file_path=str(logs / "app.log"), file_max_bytes=1000, file_backup_count=100)
    log(w, "first", 30)
    assert w.flush(stall_timeout=LIMIT) == 0
    shutil.rmtree(logs)
    log(w, "gone", 30)
    assert w.flush(stall_timeout=LIMIT) == 0
    m = accounted(w)
    assert (m["written"], m["sink_errors"]) == (30, 30)
    logs.mkdir()
    log(w, "back", 30)
    assert w.close(stall_timeout=LIMIT) == 0
    accounted(w)
    files = sorted(logs.glob("app.log*"), key=lambda p: -int(p.suffix[1:]) if p.suffix[1:].isdigit() else 0)
    got = [r["message"] for f in files if not f.name.endswith(".lock") for r in records(f)]
    assert got == [f"back {i}" for i in range(30)]


# ---- processes killed mid-stream -------------------------------------------------------------------

KILLED_WRITER = """
    import os, sys, time
    from quillframe import _native
    path, tag, stop, pace = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    config = _native.RuntimeConfig("svc")
    # A deep queue, so that a kill finds lines accepted but not yet written.
    w = _native._NativeStringWriter(2000, file_path=path, file_max_bytes=20000, file_backup_count=100000)
    i = 0
    while not os.path.exists(stop) and i < 100000:
        assert w.log(config, "kill", "info", f"{tag} {i}", {"i": i}, {}, {}, None, None) == 0
        i += 1
        if i == 100:
            print("writing", flush=True)
        if pace and i % 20 == 0:
            time.sleep(pace)
    assert w.close(stall_timeout=30) == 0
    m = w.metrics()
    assert (m["written"], m["sink_errors"]) == (i, 0), m
    print(i, flush=True)
"""


@pytest.mark.timeout(240)
def test_writer_killed_mid_stream_loses_only_its_queued_lines(tmp_path, spawn):
    """Four processes share one rotating file; one of them is SIGKILLed at random moments and
    started again. The lock dies with its holder, so nobody waits for the dead; the survivors'
    lines are all there once, and the victim's are a prefix of what it logged each time."""
    path, stop = tmp_path / "kill.log", tmp_path / "stop"
    rng = random.Random()
    seed = rng.randrange(1 << 32)
    rng.seed(seed)
    survivors = [spawn(KILLED_WRITER, path, f"s{k}", stop, 0.01, stdout=subprocess.PIPE, text=True) for k in range(3)]
    victims = []
    for round in range(10):
        victim = spawn(KILLED_WRITER, path, f"v{round}", stop, 0, stdout=subprocess.PIPE, text=True)
        assert victim.stdout.readline() == "writing\n"  # bounded by the test's timeout
        time.sleep(rng.uniform(0.0, 0.15))
        victim.send_signal(signal.SIGKILL)
        assert victim.wait(LIMIT) == -signal.SIGKILL, f"seed {seed}"
        victims.append(f"v{round}")
    stop.touch()
    counts = {}
    for k, s in enumerate(survivors):
        out, _ = s.communicate(timeout=LIMIT * 2)
        assert s.returncode == 0, f"seed {seed}"
        counts[f"s{k}"] = int(out.split()[-1])

    recs, numbers = rotated_records(path)
    assert len(numbers) > 10
    for tag, n in counts.items():
        assert [int(m.split()[1]) for m in messages(recs, tag)] == list(range(n)), f"seed {seed}"
    for tag in victims:
        got = [int(m.split()[1]) for m in messages(recs, tag)]
        assert got == list(range(len(got))), f"{tag}, seed {seed}"
    assert len(recs) == sum(counts.values()) + sum(len(messages(recs, tag)) for tag in victims)


RECREATED_DIR_WRITER = """
    import sys
    from quillframe import _native
    path, tag, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    config = _native.RuntimeConfig("svc")
    w = _native._NativeStringWriter(64, file_path=path, file_max_bytes=2000, file_backup_count=10**9)
    def log(first, last):
        for i in range(first, last):
            assert w.log(config, "dir", "info", f"{tag} {i}", {"i": i}, {}, {}, None, None) == 0
        assert w.flush(stall_timeout=30) == 0
    log(0, 10)
    print("logged", flush=True)
    sys.stdin.readline()
    log(10, n)
    assert w.close(stall_timeout=30) == 0
    print(w.metrics()["sink_errors"], flush=True)
"""


@pytest.mark.timeout(120)
def test_log_directory_recreated_between_a_running_and_a_new_process(tmp_path, spawn):
    """The running writer must give up the lock file that went with the old directory, or it and
    the new one would rotate the same files unexcluded and lose lines."""
    path, n = tmp_path / "logs" / "app.log", 3000
    kw = dict(stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    old = spawn(RECREATED_DIR_WRITER, path, "old", n, **kw)
    assert old.stdout.readline() == "logged\n"
    shutil.rmtree(path.parent)
    path.parent.mkdir()
    new = spawn(RECREATED_DIR_WRITER, path, "new", n, **kw)
    assert new.stdout.readline() == "logged\n"
    for child in (old, new):
        child.stdin.write("go\n")
        child.stdin.flush()
    for child in (old, new):
        out, _ = child.communicate(timeout=LIMIT * 2)
        assert child.returncode == 0 and out.split()[-1] == "0"
    recs, numbers = rotated_records(path)
    assert len(numbers) > 50
    assert messages(recs, "old") == [f"old {i}" for i in range(10, n)]  # the first ten went with the directory
    assert messages(recs, "new") == [f"new {i}" for i in range(n)]


# ---- hostile paths -------------------------------------------------------------------------------


def test_path_with_a_nul_byte_is_refused(tmp_path):
    with pytest.raises(ValueError, match="null byte"):
        W(0, file_path=str(tmp_path / "a\x00b.log"))
    assert list(tmp_path.iterdir()) == []  # nothing opened under a cut-short name


FIFO_NO_READER = """
    import sys
    from quillframe import _native
    try:
        _native._NativeStringWriter(0, file_path=sys.argv[1])
    except ValueError as e:
        print("refused:", e)
"""


def test_fifo_without_a_reader_does_not_hang_the_constructor(tmp_path):
    fifo = tmp_path / "app.log"
    os.mkfifo(fifo)
    done = run_child(FIFO_NO_READER, fifo, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("refused:"), done.stdout


STUCK_FIFO = """
    import json, os, sys, threading
    from quillframe import _native
    fifo = sys.argv[1]
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # a reader that never reads
    w = _native._NativeStringWriter(0, file_path=fifo)
    config = _native.RuntimeConfig("svc")
    for i in range(5000):  # far more than the pipe holds: the worker blocks in write()
        w.log(config, "l", "info", "x" * 100, {}, {}, {}, None, None)
    pending = w.close(stall_timeout=0.5)
    m = w.metrics()
    print(json.dumps({"pending": pending, "again": w.close(stall_timeout=0.5),
                      "late": w.enqueue_outcome("late\\n", True), "metrics": m}))
    # The stuck thread is leaked; the interpreter still exits.
"""


def test_destination_that_blocks_forever_is_abandoned_after_the_stall(tmp_path):
    fifo = tmp_path / "app.log"
    os.mkfifo(fifo)
    done = run_child(STUCK_FIFO, fifo, timeout=90)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    m = result["metrics"]
    assert result["pending"] >= 1 and result["again"] == 0 and result["late"] == "closed"
    assert m["closed"] and m["worker_done"]
    assert m["enqueued"] == 5000 == m["written"] + m["sink_errors"] + result["pending"]


# ---- signal storms ----------------------------------------------------------------------------------

EINTR_STORM = """
    import json, os, signal, sys, threading
    from quillframe import _native
    path, n = sys.argv[1], int(sys.argv[2])
    hits = [0]
    def on_alarm(signum, frame):
        hits[0] += 1
    signal.signal(signal.SIGALRM, on_alarm)
    signal.siginterrupt(signal.SIGALRM, True)  # no SA_RESTART: every blocked call sees EINTR
    signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
    config = _native.RuntimeConfig("svc", blocking=True)
    w = _native._NativeStringWriter(64, file_path=path, file_max_bytes=20000, file_backup_count=1000,
                                    also_stdout=True)
    seen = []
    d = _native.CallableDispatcher()
    d.configure([seen.append], maxsize=16)

    def produce(tag):
        for i in range(n):
            line = f"{tag} {i}"
            assert w.log(config, "storm", "info", line, {"i": i}, {}, {}, None, None) == 0
            assert d.enqueue(line, 20, overflow="block")
            if i % 500 == 0:
                assert w.flush() == 0
                assert d.flush() == 0

    threads = [threading.Thread(target=produce, args=(f"t{k}",)) for k in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert w.close() == 0
    assert d.stop(drain=True) == 0
    signal.setitimer(signal.ITIMER_REAL, 0, 0)
    print(json.dumps({"hits": hits[0], "metrics": w.metrics(), "seen": seen, "dispatch": d.metrics()}),
          file=sys.stderr)
"""


@pytest.mark.timeout(180)
def test_eintr_storm_loses_and_splits_nothing(tmp_path):
    path, n = tmp_path / "storm.log", 3000
    done = run_child(EINTR_STORM, path, n, timeout=150)
    assert done.returncode == 0, done.stderr[-3000:]
    result = json.loads(done.stderr.strip().splitlines()[-1])
    m = result["metrics"]
    assert result["hits"] > 10  # the storm really blew
    assert (m["enqueued"], m["written"], m["sink_errors"]) == (3 * n, 3 * n, 0)
    from_stdout = [json.loads(line)["message"] for line in done.stdout.splitlines()]
    files = sorted(tmp_path.glob("storm.log*"), key=lambda p: -int(p.suffix[1:]) if p.suffix[1:].isdigit() else 0)
    from_files = [r["message"] for f in files if not f.name.endswith(".lock") for r in records(f)]
    for got in (from_stdout, from_files, result["seen"]):
        assert sorted(got) == sorted(f"t{k} {i}" for k in range(3) for i in range(n))
        for k in range(3):
            mine = [int(s.split()[1]) for s in got if s.startswith(f"t{k} ")]
            assert mine == list(range(n))
    assert result["dispatch"]["callable_errors"] == 0 and result["dispatch"]["callable_dropped"] == 0


INTERRUPT_STORM = """
    import json, os, signal, sys, threading, time
    from quillframe import _native
    fifo, n = sys.argv[1], int(sys.argv[2])

    class Interrupt(Exception):
        pass

    # Raises only once the main thread has been in its call for longer than a wait's slice, that is
    # inside a wait: a handler that runs only after the call returned finds the line queued.
    hits, armed = [0], [0.0]
    def on_alarm(signum, frame):
        hits[0] += 1
        if armed[0] and time.monotonic() - armed[0] > 0.03:
            raise Interrupt

    # A destination read in bursts, so producers keep waiting for room and flushes for the reader.
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    w = _native._NativeStringWriter(4, file_path=fifo)
    chunks = []
    def read_slowly():
        os.set_blocking(reader, True)
        while chunk := os.read(reader, 4096):
            chunks.append(chunk)
            time.sleep(0.1)
    slow_reader = threading.Thread(target=read_slowly)
    slow_reader.start()
    got = []
    def sink(line):
        time.sleep(0.0002)
        got.append(line)
    d = _native.CallableDispatcher()
    d.configure([sink], maxsize=2)
    config = _native.RuntimeConfig("svc", blocking=True)

    def until_done(call):
        # Runs a wait until it returns; returns how often an interrupt ended it.
        interrupted = 0
        while True:
            try:
                armed[0] = time.monotonic()
                call()
                armed[0] = 0.0
                return interrupted
            except Interrupt:
                armed[0] = 0.0
                interrupted += 1

    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    cut = 0
    for i in range(n):
        # An interrupted blocking log has not queued its line: logged again until it has, and never
        # twice (the count tells whether a raise came after the line was accepted).
        before = w.metrics()["enqueued"]
        while True:
            try:
                armed[0] = time.monotonic()
                w.log(config, "storm", "info", f"line {i}", {}, {}, {}, None, None)
                armed[0] = 0.0
                break
            except Interrupt:
                armed[0] = 0.0
                if w.metrics()["enqueued"] > before:
                    break
                cut += 1
        cut += until_done(lambda: d.enqueue(f"line {i}", 20, overflow="block"))
        if i % 200 == 0:
            cut += until_done(w.flush) + until_done(d.flush)
    cut += until_done(lambda: d.stop(drain=True))
    cut += until_done(w.close)
    signal.setitimer(signal.ITIMER_REAL, 0, 0)
    slow_reader.join(30)
    lines = [json.loads(line)["message"] for line in b"".join(chunks).decode().splitlines()]
    print(json.dumps({"hits": hits[0], "cut": cut, "lines": lines, "got": got, "metrics": w.metrics()}))
"""


@pytest.mark.timeout(180)
def test_interrupt_storm_during_blocking_waits_loses_nothing(tmp_path):
    """Signal handlers that raise, a thousand signals a second, while the main thread waits for room,
    for a flush and for a close: every wait ends, every line is written exactly once."""
    fifo, n = tmp_path / "storm.log", 1000
    os.mkfifo(fifo)
    done = run_child(INTERRUPT_STORM, fifo, n, timeout=150)
    assert done.returncode == 0, done.stderr[-3000:]
    result = json.loads(done.stdout)
    assert result["cut"] > 10  # waits really were interrupted
    expected = [f"line {i}" for i in range(n)]
    assert result["lines"] == expected
    m = result["metrics"]
    assert (m["enqueued"], m["written"], m["sink_errors"]) == (n, n, 0)
    # A dispatcher enqueue that an interrupt ended after it had queued is sent again: the line may
    # come twice in a row, never out of order, never missing.
    assert [line for k, line in enumerate(result["got"]) if k == 0 or result["got"][k - 1] != line] == expected


EXIT_WITH_A_STUCK_SINK = """
    import os, sys, threading
    from quillframe import _native
    case, path = sys.argv[1], sys.argv[2]
    if case == "writer into a pipe nobody reads":
        reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)  # opened, never read
        w = _native._NativeStringWriter(0, file_path=path)
        for i in range(2000):
            w.try_enqueue("x" * 200 + "\\n")  # far more than the pipe holds
        threading.Thread(target=lambda w=w: threading.Event().wait(), daemon=True).start()
        del w
    else:
        entered = threading.Event()
        def stuck(line):
            entered.set()
            threading.Event().wait()
        d = _native.CallableDispatcher()
        d.configure([stuck], maxsize=8)
        for i in range(5):
            assert d.enqueue(f"l{i}", 20, overflow="block")
        assert entered.wait(20)
        if case == "dispatcher dropped":
            del d
    print("exiting", flush=True)
"""


@pytest.mark.parametrize("case", ["dispatcher kept", "dispatcher dropped", "writer into a pipe nobody reads"])
def test_exit_ends_although_a_sink_is_stuck_for_good(tmp_path, case):
    """The exit waits for stuck sinks only as long as its stall bound: the process always ends."""
    path = tmp_path / "stuck.log"
    os.mkfifo(path)
    done = run_child(EXIT_WITH_A_STUCK_SINK, case, path, timeout=LIMIT)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "exiting\n"


# ---- fork: the abandoned writer's descriptors -------------------------------------------------------

LOCK_HELD_ACROSS_FORK = """
    import fcntl, os, sys, time, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # forking a process with threads, on purpose
    from quillframe import _native
    fifo = sys.argv[1]
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # never read: the worker blocks in its write
    w = _native._NativeStringWriter(0, file_path=fifo)
    assert w.try_enqueue("x" * 100000 + "\\n")
    probe = os.open(fifo + ".lock", os.O_RDWR)
    for _ in range(2000):  # until the worker holds the lock, inside the write
        try:
            fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
            fcntl.flock(probe, fcntl.LOCK_UN)
            time.sleep(0.01)
        except BlockingIOError:
            break
    else:
        raise AssertionError("the worker never took the lock")
    os.close(probe)
    if os.fork() == 0:
        w.abandon()  # what the package does in a forked child
        print("child", os.getpid(), flush=True)
        time.sleep(60)
        os._exit(0)
    print("parent", flush=True)
    time.sleep(60)
"""


@pytest.mark.timeout(120)
def test_a_forked_child_does_not_keep_a_dead_parents_lock(tmp_path, spawn):
    """The parent dies inside a write, holding the file's lock; its forked child lives on. The lock
    must die with the parent: the child closed its inherited copy of the descriptor."""
    import fcntl

    fifo = tmp_path / "app.log"
    os.mkfifo(fifo)
    parent = spawn(LOCK_HELD_ACROSS_FORK, fifo, stdout=subprocess.PIPE, text=True)
    lines = sorted(parent.stdout.readline().split() for _ in range(2))  # bounded by the test's timeout
    child = int(lines[0][1])
    try:
        assert lines[1] == ["parent"]
        parent.send_signal(signal.SIGKILL)
        assert parent.wait(LIMIT) == -signal.SIGKILL
        probe = os.open(f"{fifo}.lock", os.O_RDWR)
        try:
            deadline = time.monotonic() + 5
            while True:
                try:
                    fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    assert time.monotonic() < deadline, "the lock outlived its holder"
                    time.sleep(0.01)
        finally:
            os.close(probe)
    finally:
        os.kill(child, signal.SIGKILL)


# ---- sink callables that raise or block ---------------------------------------------------------------


@pytest.mark.parametrize("exc", [ValueError, KeyboardInterrupt, SystemExit, GeneratorExit, MemoryError])
def test_sink_raising_anything_is_counted_and_delivery_goes_on(exc):
    got = []

    def bad(line):
        raise exc("from the sink")

    d = D()
    d.configure([bad, got.append, bad], maxsize=0)
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for i in range(100):
            assert d.enqueue(f"l{i}", 20, overflow="block")
        assert d.flush(stall_timeout=LIMIT) == 0
    assert got == [f"l{i}" for i in range(100)]
    assert d.metrics()["callable_errors"] == 200
    assert d.stop(drain=True, stall_timeout=LIMIT) == 0


@pytest.mark.timeout(120)
def test_blocked_producers_are_released_when_a_stuck_sink_is_abandoned():
    release = threading.Event()
    entered = threading.Event()
    delivered = []

    def stuck(line):
        entered.set()
        release.wait(LIMIT * 2)
        delivered.append(line)

    d = D()
    d.configure([stuck], maxsize=2)
    results = []
    lock = threading.Lock()

    def produce(k):
        mine = [d.enqueue(f"p{k} {i}", 20, overflow="block") for i in range(5)]
        with lock:
            results.extend(mine)

    threads = [threading.Thread(target=produce, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    assert entered.wait(LIMIT)
    ch = d._channel
    for _ in range(1000):  # the queue fills and producers queue up behind it
        if ch.blocked_producers > 0:
            break
        threading.Event().wait(0.005)
    abandoned = d.stop(drain=True, stall_timeout=0.3)
    for t in threads:
        t.join(LIMIT)
    assert not any(t.is_alive() for t in threads)
    queued = results.count(True)
    assert len(results) == 20 and abandoned >= 1
    assert d.idle() and not ch.accepting
    release.set()
    assert ch.wait_retired(0)
    # Whatever was queued before the abandonment is delivered by nobody but the stuck call.
    assert len(delivered) <= 1 and queued >= 1


# ---- fork while workers are busy --------------------------------------------------------------------

FORK_BUSY = """
    import json, os, sys, threading, time, warnings
    from support import fork_child
    warnings.simplefilter("ignore", DeprecationWarning)  # forking a process with threads, on purpose
    from quillframe import _native
    path = sys.argv[1]
    config = _native.RuntimeConfig("svc")
    w = _native._NativeStringWriter(16, file_path=path)
    got = []
    def slow(line):
        time.sleep(0.0005)
        got.append(line)
    d = _native.CallableDispatcher()
    d.configure([slow], maxsize=32)
    stop = False
    counts = {}

    def busy(tag):
        i = 0
        while not stop:
            line = f"{tag} {i}"
            assert w.log(config, "parent", "info", line, {}, {}, {}, None, None) == 0
            assert d.enqueue(line, 20, overflow="block")
            i += 1
        counts[tag] = i

    threads = [threading.Thread(target=busy, args=(f"t{k}",)) for k in range(2)]
    for t in threads:
        t.start()
    reports = []
    for round in range(6):
        time.sleep(0.03)
        def in_child():
            w.abandon()
            child_d = d.fork_child(enabled=True)
            child_got = []
            child_d.configure([child_got.append], maxsize=8)
            fresh = _native._NativeStringWriter(0, file_path=path)
            code = fresh.log(config, "child", "info", f"child {round}", {}, {}, {}, None, None)
            child_d.enqueue(f"child {round}", 20, overflow="block")
            assert fresh.close(stall_timeout=10) == 0
            assert child_d.stop(drain=True, stall_timeout=10) == 0
            return f"ok {code} {child_got}"

        text, status = fork_child(in_child)
        reports.append(text if status == 0 else f"{text} (exit {status})")
    stop = True
    for t in threads:
        t.join(30)
    assert w.close(stall_timeout=30) == 0
    assert d.stop(drain=True, stall_timeout=30) == 0
    print(json.dumps({"reports": reports, "counts": counts, "got": got, "metrics": w.metrics()}))
"""


@pytest.mark.timeout(180)
def test_fork_while_workers_are_busy(tmp_path):
    path = tmp_path / "fork.log"
    done = run_child(FORK_BUSY, path, timeout=150)
    assert done.returncode == 0, done.stderr[-3000:]
    result = json.loads(done.stdout)
    assert result["reports"] == [f"ok 0 ['child {k}']" for k in range(6)]
    recs = records(path)
    assert sorted(r["message"] for r in recs if r["logger"] == "child") == [f"child {k}" for k in range(6)]
    parent = [r["message"] for r in recs if r["logger"] == "parent"]
    for got in (parent, result["got"]):
        for tag, n in result["counts"].items():
            assert [int(s.split()[1]) for s in got if s.startswith(tag + " ")] == list(range(n))
    m = result["metrics"]
    assert m["enqueued"] == m["written"] == sum(result["counts"].values())
