"""The program's life around the module: the interpreter's exit (accepted lines reach their sink,
a stuck sink cannot hold the exit), Ctrl-C during every kind of wait, and the garbage collection
of a dispatcher reachable only through its own sinks. Exits and interrupts run in child
interpreters, so a hang is a timeout rather than a stalled run."""
import gc
import json
import os
import signal
import subprocess
import threading
import time
import weakref

import pytest

from support import LIMIT, run_child, wait_until

from quillframe import _native

D = _native.CallableDispatcher

# ---- exit ---------------------------------------------------------------------------------------

EXIT_WITH_A_LIVE_WRITER = """
    import gc, sys, threading
    from quillframe import _native
    path, holder, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    config = _native.RuntimeConfig("svc")
    w = _native._NativeStringWriter(0, file_path=path)
    for i in range(n):
        assert w.log(config, "exit", "info", f"line {i}", {}, {}, {}, None, None) == 0
    if holder == "daemon thread":
        threading.Thread(target=lambda w=w: threading.Event().wait(), daemon=True).start()
    else:
        gc.disable()
        cycle = [w]
        cycle.append(cycle)
        del cycle
    del w
"""


# `first` is what the program set up before importing the module, so its exit handler runs after the
# module's own: an atexit handler, or logging (whose shutdown flushes and closes the handlers).
LATE_LOGGER = """
    import atexit, sys, threading
    path, first, n = sys.argv[1], sys.argv[2], int(sys.argv[3])

    def log_all():
        for i in range(n):
            assert w.log(config, "late", "info", f"line {i}", {}, {}, {}, None, None) == 0

    if first == "atexit":
        atexit.register(log_all)
    elif first == "logging":
        import logging

        class Closing(logging.Handler):
            def emit(self, record):
                pass

            def close(self):
                log_all()
                super().close()

        logging.getLogger().addHandler(Closing())
    from quillframe import _native
    if first == "import":
        atexit.register(log_all)
    config = _native.RuntimeConfig("svc")
    w = _native._NativeStringWriter(0, file_path=path)
    # Alive to the end: no deallocation drains it.
    threading.Thread(target=lambda w=w: threading.Event().wait(), daemon=True).start()
"""


@pytest.mark.parametrize("script, variant", [
    (EXIT_WITH_A_LIVE_WRITER, "daemon thread"),
    (EXIT_WITH_A_LIVE_WRITER, "cycle"),
    (LATE_LOGGER, "atexit"),
    (LATE_LOGGER, "logging"),
    (LATE_LOGGER, "import"),
], ids=["held by a daemon thread", "held by a cycle", "atexit before import", "logging before import",
        "atexit after import"])
def test_exit_writes_every_accepted_line(tmp_path, script, variant):
    path, n = tmp_path / "exit.log", 20000
    done = run_child(script, path, variant, n, timeout=LIMIT * 3)
    assert done.returncode == 0, done.stderr
    assert [json.loads(line)["message"] for line in path.read_text().splitlines()] == [f"line {i}" for i in range(n)]


# ---- Ctrl-C -----------------------------------------------------------------------------------------

# Ctrl-C as a terminal sends it; the handler is installed even when this run inherited SIGINT
# ignored (started as a background job), where the interpreter would leave it ignored.
CTRL_C = "    import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"

INTERRUPTED = CTRL_C + """
    import json, os, sys, threading, time
    from quillframe import _native
    case, fifo = sys.argv[1], sys.argv[2]
    config = _native.RuntimeConfig("svc", blocking=True)
    if case.startswith("writer"):
        # A destination that stopped reading: the worker is stuck inside its first line's write.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        w = _native._NativeStringWriter(2, file_path=fifo)
        big = "x" * 100000 + "\\n"
        assert w.try_enqueue(big)
        for _ in range(2000):
            if w.metrics()["dequeued"] == 1:
                break
            time.sleep(0.01)
        assert w.try_enqueue("a\\n") and w.try_enqueue("b\\n")  # queued, the queue full
        wait = {
            "writer flush": lambda: w.flush(),
            "writer close": lambda: w.close(),
            "writer enqueue_blocking": lambda: w.enqueue_blocking("c\\n"),
            "writer enqueue_outcome": lambda: w.enqueue_outcome("c\\n", True),
            "writer log": lambda: w.log(config, "app", "info", "c", {}, {}, {}, None, None),
        }[case]
    else:
        release, entered, got = threading.Event(), threading.Event(), []
        def stuck(line):
            entered.set()
            release.wait(60)
            got.append(line)
        d = _native.CallableDispatcher()
        d.configure([stuck], maxsize=1)
        assert d.enqueue("l0", 20, overflow="block") and entered.wait(20)
        assert d.enqueue("l1", 20, overflow="block")  # queued, the queue full
        ch = d._channel
        wait = {
            "dispatcher flush": lambda: d.flush(),
            "dispatcher stop": lambda: d.stop(drain=True),
            "dispatcher disable": lambda: d.disable(),
            "dispatcher configure": lambda: d.configure([], maxsize=1),
            "dispatcher remove": lambda: d.remove(99),
            "dispatcher enqueue": lambda: d.enqueue("blocked", 20, overflow="block"),
            "channel flush": lambda: ch.flush(),
            "channel close": lambda: ch.close(drain=True),
            "channel wait_retired": lambda: ch.wait_retired(1e6),
        }[case]
    print("waiting", flush=True)
    try:
        wait()
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "interrupted"
    # Nothing was lost: what was queued is still there, and is written once the sink moves.
    if case.startswith("writer"):
        queued = w.metrics()["depth"]
        os.set_blocking(reader, True)
        chunks = []
        drain = threading.Thread(target=lambda: chunks.extend(iter(lambda: os.read(reader, 1 << 16), b"")))
        drain.start()
        assert w.close(stall_timeout=20) == 0
        drain.join(20)
        text = b"".join(chunks).decode()
        assert text.startswith(big)
        result = [outcome, queued, text[len(big):].splitlines(keepends=True)]
    else:
        queued = ch.unfinished_tasks
        release.set()
        assert d.stop(drain=True, stall_timeout=20) == 0
        result = [outcome, queued, got]
    print(json.dumps(result), flush=True)
"""

WRITER_WAITS = ["writer flush", "writer close", "writer enqueue_blocking", "writer enqueue_outcome", "writer log"]
DISPATCHER_WAITS = ["dispatcher flush", "dispatcher stop", "dispatcher disable", "dispatcher configure",
                    "dispatcher remove", "dispatcher enqueue", "channel flush", "channel close",
                    "channel wait_retired"]


@pytest.mark.parametrize("case", WRITER_WAITS + DISPATCHER_WAITS)
def test_ctrl_c_interrupts_every_wait_and_loses_nothing(spawn, tmp_path, case):
    fifo = tmp_path / "stuck.log"
    os.mkfifo(fifo)
    child = spawn(INTERRUPTED, case, fifo, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "waiting\n"
    try:
        child.wait(0.5)  # the wait has begun, and goes on
    except subprocess.TimeoutExpired:
        pass
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=LIMIT)
    assert child.returncode == 0, err
    outcome, queued, written = json.loads(out)
    assert outcome == "interrupted"
    if case.startswith("writer"):
        assert queued == 2 and written == ["a\n", "b\n"]  # an interrupted enqueue queued nothing
    else:
        assert queued == 2 and written == ["l0", "l1"]


# Another process holds the log's lock file for good; the constructor waits for it while another
# writer of this process keeps logging.
LOCKED_OUT = CTRL_C + """
    import fcntl, json, os, sys, threading
    from quillframe import _native
    path = sys.argv[1]
    config = _native.RuntimeConfig("svc")
    other = _native._NativeStringWriter(0, file_path=path + ".other")
    holder = open(path + ".lock", "a")
    fcntl.flock(holder, fcntl.LOCK_EX)  # a description of its own: the constructor's flock waits
    stop = threading.Event()
    def keep_logging():
        while not stop.is_set():
            other.log(config, "other", "info", "busy", {}, {}, {}, None, None)
    busy = threading.Thread(target=keep_logging)
    busy.start()
    before = sorted(os.listdir("/proc/self/fd"))
    print("waiting", flush=True)
    try:
        _native._NativeStringWriter(0, file_path=path)
        outcome = "returned"
    except KeyboardInterrupt:
        outcome = "interrupted"
    stop.set()
    busy.join(20)
    print(json.dumps([outcome, sorted(os.listdir("/proc/self/fd")) == before, other.close(stall_timeout=20)]))
"""


def test_ctrl_c_ends_the_wait_for_another_process_s_lock(spawn, tmp_path):
    child = spawn(LOCKED_OUT, tmp_path / "locked.log", stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "waiting\n"
    try:
        child.wait(0.5)
    except subprocess.TimeoutExpired:
        pass
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=LIMIT)
    assert child.returncode == 0, err
    assert json.loads(out) == ["interrupted", True, 0]  # nothing left open


# ---- garbage collection -------------------------------------------------------------------------


class Owner:
    """The common pattern: an object that registers its own bound method with its dispatcher."""

    def __init__(self, register):
        self.lines = []
        self.d = D()
        register(self)

    def sink(self, line):
        self.lines.append(line)

    def leveled(self, line, level):
        self.lines.append(line)

    def close(self):
        pass


REGISTRATIONS = {
    "runtime sink": lambda o: o.d.add(o.sink, enabled=True),
    "level callback": lambda o: o.d.add(o.close, 10, enabled=True, level_callback=o.leveled),
    "configured sink": lambda o: o.d.configure([o.sink], maxsize=8),
    "removed with a finalizer": lambda o: (o.d.add(o.sink, enabled=True),
                                           o.d.remove(o.d.add(o.close, enabled=False), finalizer=o.close)),
}


@pytest.mark.parametrize("name", REGISTRATIONS)
def test_dispatcher_reachable_only_through_its_own_sinks_is_collected(name):
    o = Owner(REGISTRATIONS[name])
    for level in (20, 30):  # the level cache holds the sinks too
        assert o.d.enqueue(f"at {level}", level, overflow="block")
    assert o.d.flush(stall_timeout=LIMIT) == 0
    assert o.lines == ["at 20", "at 30"]
    channel, owner = o.d._channel, weakref.ref(o)
    del o
    gc.collect()
    assert owner() is None
    wait_until(lambda: not channel.is_alive())  # collected, its worker ended


def test_a_dispatcher_with_queued_records_is_collected_once_they_are_delivered():
    got, release = [], threading.Event()

    class Slow:
        def __init__(self):
            self.d = D()
            self.d.add(self.sink, enabled=True)

        def sink(self, line):
            release.wait(LIMIT)
            got.append(line)

    s = Slow()
    for i in range(3):
        assert s.d.enqueue(f"l{i}", 20, overflow="block")
    channel, owner = s.d._channel, weakref.ref(s)
    del s
    gc.collect()
    assert owner() is not None  # the queued records hold the sink: nothing is cleared under them
    release.set()
    wait_until(lambda: gc.collect() >= 0 and owner() is None)
    wait_until(lambda: not channel.is_alive())
    assert got == ["l0", "l1", "l2"]


# ---- sub-interpreters -------------------------------------------------------------------------------

# The main interpreter's objects at work while sub-interpreters try the module and are destroyed:
# a stdout writer whose reader is slow, a dispatcher, and method lookups on user classes that the
# interpreter may number like ours.
SUB_INTERPRETERS = """
    import _interpreters, json, os, sys, time
    from quillframe import _native
    config, results = sys.argv[1], {}
    w = _native._NativeStringWriter(0, target="stdout")
    got = []
    d = _native.CallableDispatcher()
    d.configure([got.append], maxsize=16)
    for i in range(200):
        w.try_enqueue(f"before {i}\\n")
    for kind in config.split(","):
        interp = _interpreters.create(kind)
        err = _interpreters.exec(interp, "from quillframe import _native")
        _interpreters.destroy(interp)
        results[kind] = [err.type.__name__, err.msg] if err is not None else None
    for i in range(200):
        w.try_enqueue(f"after {i}\\n")
    assert d.enqueue("delivered", 20, overflow="block")
    assert d.flush(stall_timeout=10) == 0
    # User classes with a method of the writer's name, called through one call site with a writer
    # in between, so the interpreter specialises it on both.
    classes = [type(f"Other{i}", (), {"flush": lambda self, stall_timeout=None, i=i: i}) for i in range(64)]
    def call(o):
        return o.flush(stall_timeout=5)
    for _ in range(50):
        for i, c in enumerate(classes):
            assert call(c()) == i
        assert call(w) == 0
    results["idle"] = d.idle()
    results["got"] = got
    assert w.flush(stall_timeout=20) == 0
    results["metrics"] = {k: w.metrics()[k] for k in ("enqueued", "written", "closed")}
    sys.stderr.write(json.dumps(results) + "\\n")
"""


def test_sub_interpreters_are_refused_and_leave_the_main_one_working(spawn):
    child = spawn(SUB_INTERPRETERS, "legacy,isolated", stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # A slow reader: the writer's worker waits on the pipe while the sub-interpreters come and go.
    lines, deadline = [], time.monotonic() + LIMIT * 2
    while time.monotonic() < deadline:
        chunk = child.stdout.read1(4096) if hasattr(child.stdout, "read1") else child.stdout.read(4096)
        if not chunk:
            break
        lines.append(chunk)
        time.sleep(0.005)
    child.wait(LIMIT)
    err = child.stderr.read().decode()
    assert child.returncode == 0, err
    results = json.loads(err.splitlines()[-1])
    refused = ["ImportError", "module quillframe._native does not support loading in subinterpreters"]
    assert results["legacy"] == refused and results["isolated"] == refused
    assert results["got"] == ["delivered"] and results["idle"] is False
    assert results["metrics"] == {"enqueued": 400, "written": 400, "closed": False}
    out = b"".join(lines).decode().splitlines()
    assert out == [f"before {i}" for i in range(200)] + [f"after {i}" for i in range(200)]
