"""Reference-leak check of every public entry point of quillframe._native.

Run under the debug interpreter, which counts every reference (`sys.gettotalrefcount`):

    dev/run leaks [-k SUBSTRING] [--calls N]

Each row of CASES makes one call of one entry point, on its success path or on one of its error
paths. The runner calls a row `--calls` times per round, settles (waits for worker threads,
collects garbage) and reads the interpreter's total reference count and allocated block count.
After warm-up rounds (caches fill, types get their version tags), a row leaks when either figure
grows in every measured round. A failure names the entry point and the path.

Every public entry point must have at least one row: the check fails naming any function, class,
method or attribute of the module that no row covers. To cover a new one, add rows to CASES
(`ok(...)` for success paths, `err(...)` for calls that must raise).
"""

from __future__ import annotations

import argparse
import dataclasses
import datetime
import enum
import gc
import os
import sys
import tempfile
import threading
import uuid
import warnings
from typing import Callable, NamedTuple

from quillframe import _native as N

warnings.simplefilter("ignore")  # sink failure and drop warnings are expected here


class Case(NamedTuple):
    entry: str  # "function", "Class", "Class.member"
    path: str  # what the call exercises
    call: Callable[[], object]
    settle: Callable[[], object] | None = None  # run once per round, before measuring


def ok(entry, path, call, settle=None):
    return Case(entry, path, call, settle)


def err(entry, path, call, exc=BaseException, settle=None):
    """A call that must raise `exc`; the exception (with its notes and traceback) is dropped."""

    def expect():
        try:
            call()
        except exc:
            return
        raise AssertionError(f"{entry} [{path}] did not raise {exc.__name__}")

    return Case(entry, path, expect, settle)


# ---- values: ordinary, odd and hostile --------------------------------------------------------


class Color(enum.Enum):
    RED = (1, 2)


class Level(enum.IntEnum):
    HIGH = 7


@dataclasses.dataclass
class Point:
    x: int
    y: list


class BadIso:
    def isoformat(self):
        raise ValueError("no")


class InterruptIso:
    def isoformat(self):
        raise KeyboardInterrupt


class Weird:
    __slots__ = ()


def nested_value():
    cyclic = {"n": 1}
    cyclic["self"] = cyclic
    looped = [1]
    looped.append(looped)
    deep = []
    for _ in range(70):
        deep = [deep]
    return {
        "s": "text \x1b[31m \u202e \ud800",
        "i": -(2**63),
        "big": 2**100,
        "huge": 10**5000,  # more digits than int.__repr__ allows: a placeholder
        "f": 1.5,
        "nan": float("nan"),
        "t": (1, "a", None, True),
        "cyclic": cyclic,
        "looped": looped,
        "deep": deep,
        "enum": Color.RED,
        "intenum": Level.HIGH,
        "date": datetime.date(2024, 1, 2),
        "uuid": uuid.UUID(int=5),
        "dc": Point(1, [2, 3]),
        "bad_iso": BadIso(),
        "weird": Weird(),
        1: "int key",
        None: "none key",
        (1, 2): "tuple key",
        "\udc00": "surrogate key",
    }


VALUE = nested_value()
FIELDS = {"user": "ann", "password": "hunter2", "card": "4111 1111 1111 1111", "n": 12345678, "nested": [VALUE]}
PATTERNS = [r"\d{4}", r"(?P<w>hunter)\d"]
BT_PATTERNS = [r"(?<=card )\d+", r"(a+)+$"]


class Mutating(str):
    """A kwargs key whose hashing grows the dict being merged: the merge must fail cleanly."""

    target: dict | None = None

    def __hash__(self):
        if Mutating.target is not None:
            Mutating.target[object()] = 1
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


def resized_merge(fn):
    def call():
        kwargs = {Mutating("a"): 1, "b": 2}
        Mutating.target = kwargs
        try:
            fn(kwargs)
        finally:
            Mutating.target = None

    return call


# ---- fixtures kept for the whole run ------------------------------------------------------------

TMP = tempfile.mkdtemp(prefix="qf-leaks-")
RCONF = N.RedactionConfig(PATTERNS, "<$w>")
RT_JSON = N.RuntimeConfig("svc", ["password"], PATTERNS, "#", False, False, False, True)
RT_CONSOLE = N.RuntimeConfig("svc", None, BT_PATTERNS, None, True, True, True, False)
NULL_WRITER = N._NativeStringWriter(0, target="null")
MEM_WRITER = N._NativeStringWriter(0)
MEM_WRITER.try_enqueue("kept line\n")
MEM_WRITER.flush()
FULL_WRITER = N._NativeStringWriter(1, paused=True)
FULL_WRITER.try_enqueue("fills the queue\n")
CLOSED_WRITER = N._NativeStringWriter(1)
CLOSED_WRITER.close()
FILTER = N.NativeFilter(0.5, "warning", 3, 60.0)


def sink(line, *level):
    pass


def raising_sink(line, *level):
    raise ValueError("sink failed")


def boom():
    raise RuntimeError("finalizer failed")


DISPATCHER = N.CallableDispatcher()
DISPATCHER.configure([sink, raising_sink], maxsize=0)
DISPATCHER.add(sink, 30, enabled=True, level_callback=sink)
FULL_DISPATCHER = N.CallableDispatcher()
FULL_DISPATCHER.configure([sink], maxsize=1)
_gate = threading.Event()
FULL_DISPATCHER.add(lambda line: _gate.wait(60), enabled=True)
FULL_DISPATCHER.enqueue("holds the worker", 20, overflow="drop")
FULL_DISPATCHER.enqueue("fills the queue", 20, overflow="drop")


def flush_dispatcher():
    DISPATCHER.flush(stall_timeout=30)


def new_writer(**kw):
    w = N._NativeStringWriter(4, **kw)
    w.close()


def writer_then(method):
    def call():
        w = N._NativeStringWriter(2)
        w.try_enqueue("x\n")
        method(w)
        w.close()

    return call


def abandon_closed():
    w = N._NativeStringWriter(2)
    w.close()  # joined first, so abandoning leaks no thread here
    w.abandon()


def dispatcher_cycle(*ops):
    def call():
        d = N.CallableDispatcher()
        for op in ops:
            op(d)
        d.stop(drain=True, stall_timeout=30)

    return call


def channel_op(op):
    def call():
        d = N.CallableDispatcher()
        d.configure([sink], maxsize=4)
        ch = d._channel
        op(ch)
        d.stop(drain=True, stall_timeout=30)

    return call


class Hook:
    """Swaps sys.unraisablehook for a no-op while report_unraisable runs."""

    @staticmethod
    def quiet(call):
        def wrapped():
            old = sys.unraisablehook
            sys.unraisablehook = lambda args: None
            try:
                call()
            finally:
                sys.unraisablehook = old

        return wrapped


def callback_pair():
    N.enter_callback()
    N.in_callback()
    N.exit_callback()
    N.exit_callback()  # below zero stays at zero


json_args = dict(fields=FIELDS, logger="app", level="info", service="svc", message="m \x00")
REPEATED_BOUND, REPEATED_CTX = {"region": "eu", "n": 1}, {"trace": "t"}
log_args = ("app", "warning", "msg", {"a": 1, "password": "x"}, {"b": VALUE, "exc_info": True}, {"c": 3}, None, "stack")

# ---- the table ----------------------------------------------------------------------------------

CASES: list[Case] = [
    ok("version", "ok", lambda: N.version()),
    err("version", "extra argument", lambda: N.version(1), TypeError),
    ok("normalize_level", "ok", lambda: (N.normalize_level("warning"), N.normalize_level("custom"))),
    err("normalize_level", "not a str", lambda: N.normalize_level(5), TypeError),
    ok("syslog_severity", "ok", lambda: N.syslog_severity("CRITICAL")),
    err("syslog_severity", "missing argument", lambda: N.syslog_severity(), TypeError),
    ok("normalized_syslog_severity", "ok", lambda: N.normalized_syslog_severity("warn")),
    err("normalized_syslog_severity", "keyword", lambda: N.normalized_syslog_severity(lvl="x"), TypeError),
    ok("level_table", "ok", lambda: N.level_table()),
    ok("_default_sensitive_keys", "ok", lambda: N._default_sensitive_keys()),
    ok("_redacted_marker_key", "ok", lambda: N._redacted_marker_key()),
    ok("_convert_value_debug", "hostile value", lambda: N._convert_value_debug(VALUE)),
    err("_convert_value_debug", "KeyboardInterrupt propagates", lambda: N._convert_value_debug([InterruptIso()]),
        KeyboardInterrupt),
    ok("_conversion_stats", "hostile value", lambda: N._conversion_stats(VALUE)),
    err("_conversion_stats", "missing argument", lambda: N._conversion_stats(), TypeError),
    ok("_render_json_debug", "hostile value", lambda: N._render_json_debug(VALUE)),
    err("_render_json_debug", "KeyboardInterrupt propagates", lambda: N._render_json_debug({"k": InterruptIso()}),
        KeyboardInterrupt),
    ok("validate_patterns", "both engines", lambda: N.validate_patterns(PATTERNS + BT_PATTERNS, True)),
    err("validate_patterns", "syntax error", lambda: N.validate_patterns(["ok", "("]), ValueError),
    err("validate_patterns", "look-around refused", lambda: N.validate_patterns(BT_PATTERNS), ValueError),
    err("validate_patterns", "str as list", lambda: N.validate_patterns("abc"), TypeError),
    err("validate_patterns", "non-str item", lambda: N.validate_patterns(["a", 1]), TypeError),
    ok("render_line", "patterns, keys, stack", lambda: N.render_line(
        **json_args, timestamp="ts", sensitive_keys=["user"], sensitive_patterns=PATTERNS, stack="s\n",
        pattern_replacement="[$1]")),
    ok("render_line", "defaults", lambda: N.render_line({}, "a", "info", "s", "m")),
    err("render_line", "bad pattern", lambda: N.render_line(**json_args, sensitive_patterns=["("]), ValueError),
    err("render_line", "non-str field key", lambda: N.render_line({1: 2}, "a", "info", "s", "m"), TypeError),
    err("render_line", "wrong type", lambda: N.render_line(FIELDS, "a", 20, "s", "m"), TypeError),
    ok("render_line_with_config", "ok", lambda: N.render_line_with_config(
        **json_args, config=RCONF, sensitive_keys=[], stack="s")),
    err("render_line_with_config", "config type", lambda: N.render_line_with_config(**json_args, config=1),
        TypeError),
    ok("render_line_console", "colors, patterns", lambda: N.render_line_console(
        **json_args, colors=True, sensitive_patterns=PATTERNS, stack="a\nb", pattern_replacement="$$")),
    err("render_line_console", "bad pattern", lambda: N.render_line_console(
        **json_args, colors=False, sensitive_patterns=["(?=x)"]), ValueError),
    ok("render_console_with_config", "ok", lambda: N.render_console_with_config(
        {**FIELDS, "exception": "Trace\nback"}, "a", "error", "s", "m", False, RCONF)),
    err("render_console_with_config", "colors type", lambda: N.render_console_with_config(
        FIELDS, "a", "error", "s", "m", 1, RCONF), TypeError),
    ok("_render_tree_line", "ok", lambda: N._render_tree_line(**json_args, config=RCONF, stack="s")),
    ok("_render_tree_console", "ok", lambda: N._render_tree_console(
        {**FIELDS, "exception": "Trace\nback"}, "a", "error", "s", "m", True, RCONF)),
    ok("merge_fields", "plain", lambda: N.merge_fields({"a": 1}, {"a": 2, "exc_info": 1}, {"b": 3})),
    ok("merge_fields", "rendered mode", lambda: N.merge_fields({1: 1, "\ud800": 2}, {}, {"1": 3, "\udc00": 4})),
    err("merge_fields", "not a dict", lambda: N.merge_fields({}, [], {}), TypeError),
    err("merge_fields", "dict resized", resized_merge(lambda kw: N.merge_fields({}, kw, {})), BaseException),
    ok("in_callback", "ok", lambda: N.in_callback()),
    ok("enter_callback", "paired", callback_pair),
    ok("exit_callback", "paired", callback_pair),
    err("enter_callback", "extra argument", lambda: N.enter_callback(1), TypeError),
    ok("report_unraisable", "ok", Hook.quiet(lambda: N.report_unraisable(ValueError("x")))),
    err("report_unraisable", "not an exception", lambda: N.report_unraisable(42), TypeError),
    # NativeFilter
    ok("NativeFilter", "all stages", lambda: N.NativeFilter(0.5, "info", 10, 1.0)),
    err("NativeFilter", "out of range", lambda: N.NativeFilter(sample_rate=2.0), ValueError),
    err("NativeFilter", "wrong type", lambda: N.NativeFilter(rate_limit_max="x"), TypeError),
    ok("NativeFilter.allow", "str and int levels", lambda: (FILTER.allow("k", "info"), FILTER.allow("k", 40))),
    err("NativeFilter.allow", "key type", lambda: FILTER.allow(1, 20), TypeError),
    ok("NativeFilter.is_empty", "ok", lambda: FILTER.is_empty()),
    ok("NativeFilter.stats", "ok", lambda: FILTER.stats()),
    # RedactionConfig
    ok("RedactionConfig", "both engines", lambda: N.RedactionConfig(PATTERNS + BT_PATTERNS, "x", True)),
    err("RedactionConfig", "bad pattern", lambda: N.RedactionConfig(["("]), ValueError),
    err("RedactionConfig", "wrong type", lambda: N.RedactionConfig(["a"], replacement=1), TypeError),
    ok("RedactionConfig.len", "ok", lambda: (RCONF.len, bool(RCONF), bool(N.RedactionConfig([])))),
    err("RedactionConfig.len", "read-only", lambda: setattr(RCONF, "len", 1), AttributeError),
    # RuntimeConfig
    ok("RuntimeConfig", "all settings", lambda: N.RuntimeConfig("s", ["k"], BT_PATTERNS, "r", True, True, True, False)),
    err("RuntimeConfig", "bad pattern", lambda: N.RuntimeConfig("s", None, ["(?<=x)y"]), ValueError),
    err("RuntimeConfig", "wrong type", lambda: N.RuntimeConfig("s", "password"), TypeError),
    ok("RuntimeConfig.getters", "ok", lambda: (RT_JSON.service, RT_JSON.console, RT_JSON.colors, RT_JSON.blocking,
                                               RT_JSON.pattern_count)),
    ok("RuntimeConfig.redact_patterns", "match and none", lambda: (RT_JSON.redact_patterns("hunter2 1234"),
                                                                   RT_CONSOLE.redact_patterns("a" * 40 + "b"),
                                                                   RT_JSON.redact_patterns("clean"))),
    err("RuntimeConfig.redact_patterns", "wrong type", lambda: RT_JSON.redact_patterns(b"x"), TypeError),
    # _NativeStringWriter
    ok("_NativeStringWriter", "memory, failing, null", lambda: (new_writer(), new_writer(fail_after=1),
                                                                new_writer(target="null"))),
    ok("_NativeStringWriter", "rotating file", lambda: new_writer(
        file_path=os.path.join(TMP, "a", "app.log"), file_max_bytes=100, file_backup_count=2)),
    err("_NativeStringWriter", "unknown target", lambda: N._NativeStringWriter(1, target="file"), ValueError),
    err("_NativeStringWriter", "unopenable file", lambda: N._NativeStringWriter(1, file_path="/dev/null/x"),
        ValueError),
    err("_NativeStringWriter", "empty path", lambda: N._NativeStringWriter(1, file_path=""), ValueError),
    err("_NativeStringWriter", "negative maxsize", lambda: N._NativeStringWriter(-1), OverflowError),
    ok("_NativeStringWriter.try_enqueue", "accepted and full", lambda: (NULL_WRITER.try_enqueue("l\n"),
                                                                        FULL_WRITER.try_enqueue("l\n"))),
    err("_NativeStringWriter.try_enqueue", "bytes", lambda: NULL_WRITER.try_enqueue(b"l"), TypeError),
    ok("_NativeStringWriter.enqueue_blocking", "accepted and closed", lambda: (
        NULL_WRITER.enqueue_blocking("l\n"), CLOSED_WRITER.enqueue_blocking("l\n"))),
    ok("_NativeStringWriter.enqueue_outcome", "all outcomes", lambda: (
        NULL_WRITER.enqueue_outcome("l\n", True), FULL_WRITER.enqueue_outcome("l\n", False),
        CLOSED_WRITER.enqueue_outcome("l\n", True))),
    err("_NativeStringWriter.enqueue_outcome", "flag type", lambda: NULL_WRITER.enqueue_outcome("l", 1), TypeError),
    ok("_NativeStringWriter.render_enqueue_json", "with config", lambda: NULL_WRITER.render_enqueue_json(
        **json_args, blocking=True, config=RCONF, sensitive_keys=["n"], stack="s", timestamp="t")),
    err("_NativeStringWriter.render_enqueue_json", "keys as str", lambda: NULL_WRITER.render_enqueue_json(
        **json_args, blocking=True, sensitive_keys="password"), TypeError),
    ok("_NativeStringWriter.render_enqueue_json_outcome", "full", lambda: FULL_WRITER.render_enqueue_json_outcome(
        **json_args, blocking=False)),
    err("_NativeStringWriter.render_enqueue_json_outcome", "config type", lambda: (
        NULL_WRITER.render_enqueue_json_outcome(**json_args, blocking=False, config=RT_JSON)), TypeError),
    ok("_NativeStringWriter.log", "json, exception, created", lambda: NULL_WRITER.log(
        RT_JSON, *log_args[:6], ValueError("e"), "stack", 1.5)),
    ok("_NativeStringWriter.log", "console, slow merge, bad created", lambda: NULL_WRITER.log(
        RT_CONSOLE, "app", "error", "m", {"\ud800": 1}, {}, {"\udc00": 2}, None, None, "soon")),
    ok("_NativeStringWriter.log", "closed", lambda: CLOSED_WRITER.log(RT_JSON, *log_args)),
    # The same bound and context dicts every call, as a logger passes them: written as rendered text,
    # unless a call field collides with a bound key (the merge starts again without that text).
    ok("_NativeStringWriter.log", "repeated dicts, colliding call field", lambda: (
        NULL_WRITER.log(RT_JSON, "a", "info", "m", REPEATED_BOUND, {"k": VALUE}, REPEATED_CTX, None, None),
        NULL_WRITER.log(RT_JSON, "a", "info", "m", REPEATED_BOUND, {"region": VALUE}, REPEATED_CTX, None, None))),
    err("_NativeStringWriter.log", "non-str key", lambda: NULL_WRITER.log(RT_JSON, "a", "info", "m", {}, {1: 2}, {},
                                                                            None, None), TypeError),
    err("_NativeStringWriter.log", "dict resized", resized_merge(
        lambda kw: NULL_WRITER.log(RT_JSON, "a", "info", "m", {}, kw, {}, None, None)), BaseException),
    err("_NativeStringWriter.log", "KeyboardInterrupt in a value", lambda: NULL_WRITER.log(
        RT_JSON, "a", "info", "m", {"x": InterruptIso()}, {}, {}, None, None), KeyboardInterrupt),
    ok("_NativeStringWriter.log_capture", "json copy, both formats", lambda: (
        NULL_WRITER.log_capture(RT_JSON, *log_args, True), NULL_WRITER.log_capture(RT_CONSOLE, *log_args, True),
        NULL_WRITER.log_capture(RT_JSON, *log_args, False, 0))),
    err("_NativeStringWriter.log_capture", "missing json_copy", lambda: NULL_WRITER.log_capture(RT_JSON, *log_args),
        TypeError),
    ok("_NativeStringWriter.flush", "ok", lambda: NULL_WRITER.flush(stall_timeout=30)),
    err("_NativeStringWriter.flush", "stall type", lambda: NULL_WRITER.flush(stall_timeout="x"), TypeError),
    ok("_NativeStringWriter.close", "draining", writer_then(lambda w: w.close(1e9))),
    ok("_NativeStringWriter.flush", "stall abandons a paused writer", lambda: (
        lambda w: (w.try_enqueue("x"), w.flush(0.0), w.close()))(N._NativeStringWriter(2, paused=True))),
    ok("_NativeStringWriter.resume", "ok", writer_then(lambda w: w.resume())),
    ok("_NativeStringWriter.abandon", "ok", abandon_closed),
    ok("_NativeStringWriter.messages", "ok", lambda: MEM_WRITER.messages()),
    ok("_NativeStringWriter.metrics", "ok", lambda: MEM_WRITER.metrics()),
    ok("_NativeStringWriter.maxsize", "ok", lambda: FULL_WRITER.maxsize),
    # CallableDispatcher
    ok("CallableDispatcher", "ok", lambda: N.CallableDispatcher()),
    err("CallableDispatcher", "arguments", lambda: N.CallableDispatcher(1), TypeError),
    ok("CallableDispatcher.enqueue", "two kinds of sink, one raising", lambda: (
        DISPATCHER.enqueue("line", 40, overflow="block"), DISPATCHER.enqueue("low", 10, overflow="drop")),
       flush_dispatcher),
    ok("CallableDispatcher.enqueue", "dropped on a full queue", lambda: FULL_DISPATCHER.enqueue(
        "x", 20, overflow="drop")),
    ok("CallableDispatcher.enqueue", "inside a callback", lambda: (
        N.enter_callback(), DISPATCHER.enqueue("x", 20, overflow="drop"), N.exit_callback())),
    err("CallableDispatcher.enqueue", "line type", lambda: DISPATCHER.enqueue(1, 20, overflow="drop"), TypeError),
    ok("CallableDispatcher.add", "add and remove", dispatcher_cycle(
        lambda d: d.add(sink, 10, enabled=True, level_callback=sink), lambda d: d.remove(1, finalizer=lambda: None))),
    err("CallableDispatcher.add", "enabled type", lambda: N.CallableDispatcher().add(sink, enabled=1), TypeError),
    ok("CallableDispatcher.remove", "unknown token, finalizer now", lambda: N.CallableDispatcher().remove(
        5, finalizer=lambda: None, stall_timeout=1.0)),
    err("CallableDispatcher.remove", "finalizer raises", lambda: N.CallableDispatcher().remove(5, finalizer=boom),
        RuntimeError),
    ok("CallableDispatcher.configure", "configure twice", dispatcher_cycle(
        lambda d: d.configure([sink], maxsize=8), lambda d: d.configure([sink, sink], maxsize=8, stall_timeout=5))),
    err("CallableDispatcher.configure", "str as list", lambda: N.CallableDispatcher().configure("ab", maxsize=1),
        TypeError),
    ok("CallableDispatcher.sync", "match, mismatch, None", dispatcher_cycle(
        lambda d: d.sync([sink], maxsize=4), lambda d: d.sync([sink], maxsize=4), lambda d: d.sync([print], maxsize=4),
        lambda d: d.sync(None, maxsize=4))),
    err("CallableDispatcher.sync", "maxsize type", lambda: N.CallableDispatcher().sync([], maxsize="x"), TypeError),
    ok("CallableDispatcher.disable", "ok", dispatcher_cycle(
        lambda d: d.configure([sink], maxsize=8), lambda d: d.disable(stall_timeout=5))),
    ok("CallableDispatcher.stop", "ok", dispatcher_cycle(lambda d: d.configure([sink], maxsize=8))),
    err("CallableDispatcher.stop", "drain missing", lambda: N.CallableDispatcher().stop(), TypeError),
    ok("CallableDispatcher.flush", "ok", lambda: DISPATCHER.flush()),
    ok("CallableDispatcher.idle", "ok", lambda: DISPATCHER.idle()),
    ok("CallableDispatcher.metrics", "ok", lambda: DISPATCHER.metrics()),
    ok("CallableDispatcher.reset_drop_count", "ok", lambda: N.CallableDispatcher().reset_drop_count()),
    ok("CallableDispatcher.fork_child", "in the parent", lambda: DISPATCHER.fork_child(enabled=False)),
    ok("CallableDispatcher._channel", "ok", lambda: (DISPATCHER._channel, N.CallableDispatcher()._channel)),
    ok("CallableDispatcher.__dict__", "read, assign, a cycle through it", dispatcher_cycle(
        lambda d: d.__dict__.update(x=1), lambda d: setattr(d, "__dict__", {"me": d}))),
    err("CallableDispatcher.__dict__", "not a dict", lambda: setattr(N.CallableDispatcher(), "__dict__", 1), TypeError),
    # DispatchChannel
    err("DispatchChannel", "not constructible", lambda: N.DispatchChannel(), TypeError),
    ok("DispatchChannel.getters", "ok", channel_op(lambda ch: (ch.accepting, ch.qsize, ch.unfinished_tasks,
                                                               ch.blocked_producers))),
    ok("DispatchChannel.is_alive", "ok", channel_op(lambda ch: ch.is_alive())),
    ok("DispatchChannel.wait_retired", "ok", channel_op(lambda ch: (ch.wait_retired(0), ch.retire(),
                                                                    ch.wait_retired(float("nan"))))),
    err("DispatchChannel.wait_retired", "timeout type", channel_op(lambda ch: ch.wait_retired("x")), TypeError),
    ok("DispatchChannel.flush", "ok", channel_op(lambda ch: ch.flush())),
    ok("DispatchChannel.close", "ok", channel_op(lambda ch: (ch.close(drain=False), ch.close(drain=True)))),
]

# Members that are grouped into one row above.
GROUPED = {
    "RuntimeConfig.getters": ("service", "console", "colors", "blocking", "pattern_count"),
    "DispatchChannel.getters": ("accepting", "qsize", "unfinished_tasks", "blocked_producers"),
    "DispatchChannel.wait_retired": ("retire",),
}


def public_entry_points():
    names = []
    for name in N.__all__:
        obj = getattr(N, name)
        names.append(name)
        if isinstance(obj, type):
            names += [f"{name}.{m}" for m in vars(obj) if not m.startswith("__")]
    return names


def covered():
    seen = {c.entry for c in CASES}
    for group, members in GROUPED.items():
        if group in seen:
            cls = group.split(".")[0]
            seen.update(f"{cls}.{m}" for m in members)
    return seen


def measure(case, calls):
    for _ in range(calls):
        case.call()
    if case.settle is not None:
        case.settle()
    N.in_callback()  # any entry drains references released by worker threads
    gc.collect()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


def check(case, calls, warmup, rounds):
    """Per-round growth of the reference and block counts after `warmup` rounds."""
    refs, blocks = [0] * rounds, [0] * rounds  # preallocated: the bookkeeping must not allocate
    for _ in range(warmup):
        before = measure(case, calls)
    for i in range(rounds):
        after = measure(case, calls)
        refs[i], blocks[i] = after[0] - before[0], after[1] - before[1]
        before = after
    leaked = all(d > 0 for d in refs) or all(d > 0 for d in blocks)
    return leaked, refs, blocks


class Canary:
    """A reference nobody drops: the check must see it, or its figures mean nothing."""

    @staticmethod
    def leak():
        import ctypes

        ctypes.pythonapi.Py_IncRef(ctypes.py_object(Canary))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-k", default="", help="only rows whose entry point or path contains this text")
    parser.add_argument("--calls", type=int, default=50, help="calls per round")
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args(argv)
    if not hasattr(sys, "gettotalrefcount"):
        sys.exit("refleaks: needs the debug interpreter (python3.15d), which has sys.gettotalrefcount")
    failures = []
    if not check(ok("canary", "one reference kept per call", Canary.leak), args.calls, args.warmup, args.rounds)[0]:
        failures.append("canary: a leaked reference per call went unseen (is the module built with Py_DEBUG?)")
    rows = [c for c in CASES if args.k in f"{c.entry} [{c.path}]"]
    for case in rows:
        leaked, refs, blocks = check(case, args.calls, args.warmup, args.rounds)
        verdict = "LEAK" if leaked else "ok"
        print(f"{verdict:4}  {case.entry} [{case.path}]  refs {refs}  blocks {blocks}", flush=True)
        if leaked:
            failures.append(f"{case.entry} [{case.path}]: refs {refs}, blocks {blocks} per {args.calls} calls")
    missing = [] if args.k else [e for e in public_entry_points() if e not in covered()]
    for e in missing:
        failures.append(f"{e}: no row in tests/leaks/refleaks.py CASES")
    _gate.set()
    print(f"refleaks: {len(rows)} rows over {len({c.entry for c in rows})} entry points, "
          f"{args.calls} calls x {args.warmup + args.rounds} rounds each; {len(failures)} failure(s)")
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
