"""Callable-sink dispatch: the callback marker, DispatchChannel, CallableDispatcher's registry and
generations, delivery and failure accounting, and reliability across threads, stuck sinks and forks."""
import contextlib
import gc
import json
import os
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import pytest

from support import run_child, wait_until

from quillframe import _native

D = _native.CallableDispatcher
LIMIT = 20.0  # seconds: every wait below ends, so a hang fails instead of stalling


@pytest.fixture
def unraisable(monkeypatch):
    """Collects what reaches sys.unraisablehook, on any thread."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_value))
    return seen


@contextlib.contextmanager
def recorded_warnings(action="always"):
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter(action)
        yield got


class Gate:
    """A sink that holds each call until opened (bounded), recording what it saw."""

    def __init__(self):
        self.lines = []
        self.entered = threading.Event()
        self.open = threading.Event()

    def __call__(self, line):
        self.entered.set()
        assert self.open.wait(LIMIT)
        self.lines.append(line)


# ---- callback marker ---------------------------------------------------------------------------

def test_callback_marker_nests_per_thread():
    _native.exit_callback()  # without an enter: stays at 0
    assert _native.in_callback() is False
    _native.enter_callback()
    _native.enter_callback()
    _native.exit_callback()
    assert _native.in_callback() is True
    other = []
    t = threading.Thread(target=lambda: other.append(_native.in_callback()))
    t.start()
    t.join(LIMIT)
    assert other == [False]
    _native.exit_callback()
    assert _native.in_callback() is False


def test_report_unraisable(unraisable):
    err = ValueError("x")
    assert _native.report_unraisable(err) is None
    assert unraisable == [err]
    with pytest.raises(TypeError, match="'int' object is not an instance of 'BaseException'") as info:
        _native.report_unraisable(42)
    assert "while processing 'error'" in info.value.__notes__


# ---- arguments -----------------------------------------------------------------------------------

@pytest.mark.parametrize("call, exc, text, param", [
    (lambda d: d.enqueue(1, 20, overflow="drop"), TypeError, "'int' object is not an instance of 'str'", "line"),
    (lambda d: d.enqueue("x", "20", overflow="drop"), TypeError, "", "level"),
    (lambda d: d.enqueue("x", 20, overflow=None), TypeError, "'None' is not an instance of 'str'", "overflow"),
    (lambda d: d.configure("ab", maxsize=1), TypeError, "", "callbacks"),
    (lambda d: d.configure([], maxsize=-1), OverflowError, "", "maxsize"),
    (lambda d: d.add(print, enabled=1), TypeError, "'int' object is not an instance of 'bool'", "enabled"),
    (lambda d: d.flush(stall_timeout="soon"), TypeError, "", "stall_timeout"),
    (lambda d: d.remove(2 ** 64), OverflowError, "", "token"),
])
def test_argument_errors(call, exc, text, param):
    d = D()
    with pytest.raises(exc, match=text or None) as info:
        call(d)
    assert f"while processing '{param}'" in info.value.__notes__
    assert d.idle() and d._channel is None  # nothing changed


def test_channel_is_not_constructible():
    with pytest.raises(TypeError):
        _native.DispatchChannel()


# ---- registry -------------------------------------------------------------------------------------

def test_new_dispatcher():
    d = D()
    assert d.idle() is True
    assert d._channel is None
    assert d.metrics() == {"callable_dropped": 0, "callable_errors": 0, "callable_depth": 0,
                           "callable_maxsize": 1024}
    d.flush = lambda stall_timeout=None: -1  # methods of one instance can be replaced
    assert d.flush() == -1


def test_add_tokens_and_spawning():
    d = D()
    assert d.add(print, enabled=False) == 1
    assert d.idle() and d._channel is None
    assert d.add(print, enabled=True) == 2
    ch = d._channel
    assert ch is not None and not d.idle() and ch.is_alive()
    assert d.add(print, enabled=True) == 3
    assert d._channel is ch  # a second add spawns nothing
    assert d.remove(-1) == (False, 0)  # configured tokens are never found
    assert d.remove(99) == (False, 0)
    for token in (1, 2):
        assert d.remove(token) == (True, 0)
    assert not d.idle()
    assert d.remove(3) == (True, 0)  # the last sink retires the generation
    assert d.idle() and d._channel is None
    assert wait_until(lambda: not ch.is_alive())
    assert d.add(print, enabled=True) == 4  # dispatch starts again
    assert not d.idle()
    assert d.stop(drain=False) == 0


def test_levels_and_level_callbacks():
    d = D()
    plain, warn_up, by_level = [], [], []
    d.configure([plain.append], maxsize=0)
    d.add(warn_up.append, 30, enabled=True)
    d.add(print, enabled=True, level_callback=lambda line, level: by_level.append((line, level)))
    for line, level in [("a", 20), ("b", 30), ("c", 50), ("d", -5)]:
        assert d.enqueue(line, level, overflow="block") is True
    assert d.flush(stall_timeout=LIMIT) == 0
    assert plain == ["a", "b", "c"]  # configured sinks take every level >= 0
    assert warn_up == ["b", "c"]
    assert by_level == [("a", 20), ("b", 30), ("c", 50)]  # only the level callback is called
    assert d.stop(drain=True) == 0


def test_enqueue_without_a_taker_or_inside_a_callback():
    d = D()
    assert d.enqueue("nobody", 20, overflow="drop") is True
    got = []
    d.add(got.append, 40, enabled=True)
    assert d.enqueue("too low", 20, overflow="drop") is True
    _native.enter_callback()
    try:
        assert d.enqueue("from a sink", 50, overflow="drop") is True
    finally:
        _native.exit_callback()
    inner = []
    d.add(lambda line: inner.append(d.enqueue("nested " + line, 50, overflow="block")), enabled=True)
    assert d.enqueue("outer", 50, overflow="block") is True
    assert d.flush(stall_timeout=LIMIT) == 0
    assert got == ["outer"]
    assert inner == [True]  # logged on the worker: bypassed, not queued
    assert d.stop(drain=True) == 0


def test_sync_compares_identity():
    d = D()

    def a(line):
        pass

    def b(line):
        pass
    d.sync([a], maxsize=8)
    ch = d._channel
    d.sync([a], maxsize=8)
    assert d._channel is ch
    d.sync([a, b], maxsize=8)
    assert d._channel is not ch and not ch.accepting
    ch = d._channel
    d.sync([a, b], maxsize=9)
    assert d._channel is not ch
    d.sync(None, maxsize=9)
    assert d.idle()
    d.sync(None, maxsize=9)
    assert d.idle()
    d.sync([a], maxsize=9)
    assert not d.idle()
    assert d.stop(drain=True) == 0
    d.sync([a], maxsize=9)  # stop then sync: resumes in a new generation
    assert not d.idle()
    assert d.disable() == 0
    assert d.idle()
    assert d.stop(drain=True) == 0


def test_configure_resets_counters_and_sync_keeps_them():
    d = D()

    def bad(line):
        raise KeyError(line)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        d.configure([bad], maxsize=0)
        d.enqueue("x", 20, overflow="block")
        d.flush(stall_timeout=LIMIT)
        assert d.metrics()["callable_errors"] == 1
        d.sync([bad, print], maxsize=0)
        assert d.metrics()["callable_errors"] == 1
        d.configure([bad], maxsize=0)
        assert d.metrics()["callable_errors"] == 0
        d.enqueue("x", 20, overflow="block")
        d.flush(stall_timeout=LIMIT)
        d.reset_drop_count()
        assert d.metrics()["callable_errors"] == 0
    assert d.stop(drain=True) == 0


def test_finalizer_runs_at_once_without_reservations():
    d = D()
    token = d.add(print, enabled=False)
    ran = []
    assert d.remove(token, finalizer=lambda: ran.append(1)) == (True, 0)
    assert ran == [1]
    assert d.remove(token, finalizer=lambda: ran.append(2)) == (False, 0)
    assert ran == [1, 2]

    def boom():
        raise RuntimeError("finalizer")

    token = d.add(print, enabled=False)
    with pytest.raises(RuntimeError, match="finalizer"):
        d.remove(token, finalizer=boom)
    assert d.remove(token) == (False, 0)  # removed all the same


# ---- DispatchChannel ----------------------------------------------------------------------------------

def test_channel_lifecycle():
    d = D()
    gate = Gate()
    d.configure([gate], maxsize=2)
    ch = d._channel
    assert ch.accepting and ch.is_alive()
    assert ch.qsize == 0 and ch.unfinished_tasks == 0 and ch.blocked_producers == 0
    assert ch.wait_retired(0) is False
    assert ch.wait_retired(-1) is False and ch.wait_retired(float("nan")) is False
    d.enqueue("a", 20, overflow="drop")
    assert gate.entered.wait(LIMIT)  # the worker holds "a"
    for line in "bc":
        d.enqueue(line, 20, overflow="drop")
    assert ch.qsize == 2 and ch.unfinished_tasks == 3

    blocked = threading.Thread(target=d.enqueue, args=("d", 20), kwargs={"overflow": "block"})
    blocked.start()
    assert wait_until(lambda: ch.blocked_producers == 1)
    ch.retire()
    ch.retire()
    assert not ch.accepting and ch.wait_retired(0.01) is True
    assert d.enqueue("refused", 20, overflow="drop") is False  # retired through its channel
    gate.open.set()
    blocked.join(LIMIT)
    ch.close(drain=False)
    ch.close(drain=True)
    assert gate.lines == ["a", "b", "c", "d"]  # the blocked producer was admitted before retire
    assert not ch.is_alive()
    assert d.stop(drain=True) == 0
    assert d.idle()


def test_channel_waits_return_inside_a_callback():
    d = D()
    seen = []

    def sink(line):
        ch = d._channel
        ch.flush()
        ch.close(drain=True)  # only retires here
        seen.append((ch.accepting, d.flush(), d.stop(drain=True)))

    d.configure([sink], maxsize=4)
    ch = d._channel
    d.enqueue("x", 20, overflow="drop")
    assert ch.wait_retired(LIMIT)
    ch.flush()
    assert seen == [(False, 0, 0)]
    assert wait_until(lambda: not ch.is_alive())


def test_generation_retired_before_any_record_ends():
    d = D()
    d.configure([print], maxsize=4)
    ch = d._channel
    ch.retire()
    assert wait_until(lambda: not ch.is_alive())


# ---- delivery and accounting -------------------------------------------------------------------

# A worker's warnings go through the process-wide filters: what the program set outside any
# catch_warnings, -W and PYTHONWARNINGS. Where warnings are context-aware (the free-threaded
# build's default) a catch_warnings block covers its own thread alone, so the child sets them the
# way a program does.
WORKER_WARNINGS = """
import sys, warnings
from quillframe import _native
shown, unraisable = [], []
sys.unraisablehook = lambda u: unraisable.append(f"{type(u.exc_value).__name__}: {u.exc_value}")
if sys.argv[1] == "program":
    warnings.simplefilter("always")
    warnings.showwarning = lambda message, *rest: shown.append(str(message))
d = _native.CallableDispatcher()
def bad(line):
    raise ValueError(line)
d.configure([bad], maxsize=0)
for i in range(2500):
    d.enqueue(str(i), 20, overflow="block")
assert d.flush(stall_timeout=20) == 0
assert d.metrics()["callable_errors"] == 2500
assert d.stop(drain=True) == 0
print(shown, unraisable)
"""
RAISED = [f"quillframe callable sink raised {n} time(s), latest ValueError" for n in (1, 1000, 2000)]


@pytest.mark.parametrize("mode, flags, env, shown, unraisable", [
    ("program", [], {}, RAISED, []),  # rate limited: the 1st, 1000th and 2000th failure
    ("-W", ["-W", "error::UserWarning"], {}, [], [f"UserWarning: {t}" for t in RAISED]),
    ("environment", [], {"PYTHONWARNINGS": "ignore::UserWarning"}, [], []),
])
def test_worker_warnings_follow_the_process_filters(mode, flags, env, shown, unraisable):
    r = run_child(WORKER_WARNINGS, mode, flags=flags, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == repr(shown) + " " + repr(unraisable)
    assert "quillframe callable sink raised" not in r.stderr  # shown, raised or ignored as filtered


def test_drops_are_counted_and_warned(unraisable):
    d = D()
    gate = Gate()
    d.configure([gate], maxsize=1)
    d.enqueue("held", 20, overflow="drop")
    assert gate.entered.wait(LIMIT)
    assert d.enqueue("queued", 20, overflow="drop") is True
    with recorded_warnings() as got:
        results = [d.enqueue("x", 20, overflow="anything but block") for _ in range(1000)]
    assert results == [False] * 1000
    texts = [str(w.message) for w in got if w.category is UserWarning]
    assert texts == [f"quillframe callable sinks dropped {n} delivery record(s): queue full" for n in (1, 1000)]
    assert d.metrics() == {"callable_dropped": 1000, "callable_errors": 0, "callable_depth": 1,
                           "callable_maxsize": 1}
    gate.open.set()
    assert d.flush(stall_timeout=LIMIT) == 0
    assert gate.lines == ["held", "queued"]
    assert d.stop(drain=True) == 0
    assert unraisable == []


# ---- reliability ------------------------------------------------------------------------------------

def test_order_across_reconfiguration():
    d = D()
    seen = []

    def sink(line):
        seen.append(int(line))

    d.configure([sink], maxsize=16)
    n = 6000
    results = []
    done = threading.Event()

    def producer():
        for i in range(n):
            results.append(d.enqueue(str(i), 20, overflow="block"))
        done.set()

    def reconfigure():
        k = 0
        while not done.is_set():
            if k % 3 == 0:
                d.configure([sink], maxsize=16, stall_timeout=LIMIT)
            else:
                d.sync([sink], maxsize=16 + k % 2)  # a new maxsize: replaced without waiting
            k += 1
            time.sleep(0.001)

    threads = [threading.Thread(target=producer), threading.Thread(target=reconfigure)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(LIMIT * 3)
    assert not any(t.is_alive() for t in threads)
    assert d.flush(stall_timeout=LIMIT) == 0
    assert results == [True] * n
    assert seen == list(range(n))  # in order, none twice, none lost
    assert d.stop(drain=True) == 0


def test_sink_blocking_forever_is_abandoned_and_the_process_exits():
    code = """
        import threading
        from quillframe import _native
        d = _native.CallableDispatcher()
        entered = threading.Event()
        def stuck(line):
            entered.set()
            threading.Event().wait()  # never returns
        d.configure([stuck], maxsize=8)
        for line in "abc":
            d.enqueue(line, 20, overflow="drop")
        assert entered.wait(20)
        abandoned = d.flush(stall_timeout=0.3)
        print("abandoned", abandoned >= 1, d.idle(), d._channel is None)
        d.sync([stuck], maxsize=8)
        print("sync", d.idle())
        got = []
        d.configure([got.append], maxsize=8, stall_timeout=0.3)
        d.enqueue("after", 20, overflow="drop")
        print("configure", d.flush(stall_timeout=20), got)
    """
    r = run_child(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["abandoned True True True", "sync True", "configure 0 ['after']"]


@pytest.mark.parametrize("stop_at_exit", [True, False])
def test_interpreter_exit_with_records_in_flight(tmp_path, stop_at_exit):
    # An atexit handler can still drain through the workers. Without one, finalization waits for
    # the batch in hand at most; the worker then cannot attach again and gives its generation up.
    out = tmp_path / "lines"
    code = f"""
        import atexit, time
        from quillframe import _native
        d = _native.CallableDispatcher()
        f = open({str(out)!r}, "w", buffering=1)
        def slow(line):
            f.write(line + "\\n")
            time.sleep(0.0002)
        d.configure([slow], maxsize=0)
        if {stop_at_exit}:
            atexit.register(lambda: print("abandoned", d.stop(drain=True, stall_timeout=20)))
        for i in range(3000):
            d.enqueue(str(i), 20, overflow="block")
    """
    r = run_child(code)
    assert r.returncode == 0 and "Fatal" not in r.stderr, r.stderr
    lines = out.read_text().splitlines()
    assert lines == [str(i) for i in range(len(lines))]
    if stop_at_exit:
        assert r.stdout == "abandoned 0\n"
        assert len(lines) == 3000


def test_remove_from_inside_the_sink_defers_the_finalizer():
    d = D()
    go = threading.Event()
    calls, finalized, seen_at_return = [], [], []

    def sink(line):
        if line == "gate":
            assert go.wait(LIMIT)
        calls.append(line)
        if line == "remove":
            seen_at_return.append(d.remove(token, finalizer=lambda: finalized.append(list(calls))))
            seen_at_return.append(list(finalized))

    token = d.add(sink, enabled=True)
    d.add(lambda line: None, enabled=True)  # keeps dispatch running
    for line in ("gate", "remove", "b", "c"):
        assert d.enqueue(line, 20, overflow="block") is True
    go.set()
    assert d.flush(stall_timeout=LIMIT) == 0
    assert seen_at_return == [(True, 0), []]  # returned at once, finalizer not yet due
    assert finalized == [["gate", "remove", "b", "c"]]  # once, after the last record that captured it
    d.enqueue("after", 20, overflow="block")
    assert d.flush(stall_timeout=LIMIT) == 0
    assert calls == ["gate", "remove", "b", "c"] and len(finalized) == 1
    assert d.stop(drain=True) == 0


def test_deferred_finalizer_failure_is_reported(unraisable):
    d = D()

    def boom():
        raise RuntimeError("deferred")

    def sink(line):
        d.remove(token, finalizer=boom)

    token = d.add(sink, enabled=True)
    d.add(lambda line: None, enabled=True)
    d.enqueue("x", 20, overflow="block")
    assert d.flush(stall_timeout=LIMIT) == 0
    assert [str(e) for e in unraisable] == ["deferred"]
    assert d.stop(drain=True) == 0


def test_fork_child_continues_in_a_real_child():
    code = """
        import json, os, threading
        from support import fork_child
        from quillframe import _native
        d = _native.CallableDispatcher()
        release, held = threading.Event(), threading.Event()
        finalized, got = [], []
        def holder(line):
            d.remove(1, finalizer=lambda: finalized.append(os.getpid()))  # deferred: this record holds it
            held.set()
            assert release.wait(20)
        assert d.add(holder, enabled=True) == 1
        assert d.add(got.append, enabled=True) == 2
        d.enqueue("parent", 20, overflow="block")
        assert held.wait(20)
        def in_child():
            child = d.fork_child(enabled=True)
            report = {"idle": child.idle(), "finalized": finalized == [os.getpid()],
                      "token": child.add(print, enabled=False), "metrics": child.metrics()}
            got.clear()
            child.enqueue("child", 20, overflow="block")
            report["flush"] = child.flush(stall_timeout=20)
            report["got"] = got
            report["stop"] = child.stop(drain=True)
            return json.dumps(report)

        text, status = fork_child(in_child)
        report = json.loads(text)
        release.set()
        assert d.flush(stall_timeout=20) == 0
        report["parent_finalized"] = finalized == [os.getpid()]
        report["child_status"] = status
        print(json.dumps(report, sort_keys=True))
    """
    r = run_child(code)
    assert r.returncode == 0, r.stderr
    report = json.loads(r.stdout)
    assert report == {
        "idle": False, "finalized": True, "token": 3,
        "metrics": {"callable_dropped": 0, "callable_errors": 0, "callable_depth": 0, "callable_maxsize": 1024},
        "flush": 0, "got": ["child"], "stop": 0, "parent_finalized": True, "child_status": 0,
    }


def test_deallocated_dispatcher_retires_its_generations():
    d = D()
    d.configure([print], maxsize=4)
    ch = d._channel
    d.self = d  # a cycle through the instance dict: only the collector can free it
    del d
    gc.collect()
    assert ch.wait_retired(LIMIT)
    assert wait_until(lambda: not ch.is_alive())


def test_last_reference_dropped_inside_a_sink():
    holder = [D()]
    go, dropped = threading.Event(), threading.Event()
    lines = []

    def sink(line):
        lines.append(line)
        if line == "a":
            assert go.wait(LIMIT)
            holder.clear()  # the dispatcher is deallocated here, on its own worker
            dropped.set()

    holder[0].configure([sink], maxsize=4)
    ch = holder[0]._channel
    for line in "abc":
        holder[0].enqueue(line, 20, overflow="block")
    go.set()
    assert dropped.wait(LIMIT)
    assert wait_until(lambda: not ch.is_alive())
    assert lines == ["a", "b", "c"]  # the retired generation still delivers what it accepted
