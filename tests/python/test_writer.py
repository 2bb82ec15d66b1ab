"""_NativeStringWriter: construction, plain methods, the fused log entry points, and reliability
across threads, processes, forks and stuck destinations."""
import inspect
import json
import math
import os
import re
import stat
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from support import run_child, start_child, wait_until

from quillframe import _native

W = _native._NativeStringWriter
METRIC_KEYS = ["enqueued", "dropped", "dequeued", "written", "sink_errors", "depth", "maxsize", "in_flight",
               "closed", "worker_done", "paused"]
TS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")


def log_args(**over):
    args = dict(logger="app", level="info", message="hello", bound={}, kwargs={}, contextvars={}, exception=None,
                stack=None)
    args.update(over)
    return args


# ---- construction and plain methods -------------------------------------------------------------

def test_memory_writer_basics():
    w = W(4)
    assert w.maxsize == 4
    assert w.try_enqueue("one line\n") is True
    assert w.flush() == 0
    assert w.messages() == ["one line\n"]
    m = w.metrics()
    assert list(m) == METRIC_KEYS
    assert m == {"enqueued": 1, "dropped": 0, "dequeued": 1, "written": 1, "sink_errors": 0, "depth": 0,
                 "maxsize": 4, "in_flight": 0, "closed": False, "worker_done": False, "paused": False}
    with pytest.raises(AttributeError):
        w.maxsize = 5


def test_paused_queue_full_and_resume():
    w = W(1, paused=True)
    assert w.try_enqueue("a\n") is True
    assert w.try_enqueue("b\n") is False
    assert w.enqueue_outcome("c\n", False) == "full"
    m = w.metrics()
    assert (m["dropped"], m["depth"], m["paused"], m["written"]) == (2, 1, True, 0)
    w.resume()
    assert w.flush() == 0
    assert w.messages() == ["a\n"]
    assert w.metrics()["paused"] is False


def test_fail_after_counts_sink_errors():
    w = W(0, fail_after=1)
    assert w.try_enqueue("1\n") and w.try_enqueue("2\n")
    assert w.flush() == 0
    assert w.messages() == ["1\n"]
    m = w.metrics()
    assert (m["written"], m["sink_errors"], m["dequeued"]) == (1, 1, 2)


def test_close_is_idempotent_and_refuses_later_lines():
    w = W(2, paused=True)
    w.try_enqueue("queued\n")
    assert w.close() == 0
    assert w.close() == 0
    assert w.messages() == ["queued\n"]  # a paused writer is drained by close
    assert w.try_enqueue("x\n") is False
    assert w.enqueue_blocking("x\n") is False
    assert w.enqueue_outcome("x\n", True) == "closed"
    assert w.flush() == 0
    m = w.metrics()
    assert (m["enqueued"], m["dropped"], m["closed"], m["worker_done"]) == (1, 0, True, True)


@pytest.mark.parametrize("stall", [0.2, float("nan"), 0, -1.0])
def test_flush_stall_abandons_a_paused_writer(stall):
    w = W(0, paused=True)
    for _ in range(3):
        w.try_enqueue("x\n")
    assert w.flush(stall_timeout=stall) == 3
    m = w.metrics()
    assert m["closed"] and m["worker_done"]
    assert w.enqueue_outcome("y\n", True) == "closed"
    assert w.flush() == 0 and w.close() == 0


def test_infinite_stall_waits_for_progress():
    w = W(0, paused=True)
    w.try_enqueue("x\n")
    resumer = threading.Timer(0.3, w.resume)
    resumer.start()
    try:
        assert w.flush(stall_timeout=float("inf")) == 0
    finally:
        resumer.join(10)
    assert w.messages() == ["x\n"]


def test_target_selection(tmp_path, capfd):
    out = W(1, paused=True, target="stdout")  # paused only affects memory targets
    assert out.try_enqueue("to stdout\n")
    assert out.flush() == 0 and out.close() == 0
    assert out.metrics()["paused"] is False
    with pytest.raises(ValueError, match=r"^unknown writer target: file$"):
        W(1, target="file")
    both = W(1, target="file", also_stdout=True)  # also_stdout wins over an unknown target
    both.try_enqueue("also\n")
    both.close()
    null = W(0, target="null")
    null.try_enqueue("gone\n")
    null.close()
    assert null.messages() == [] and null.metrics()["written"] == 1
    deep = tmp_path / "a" / "b" / "app.log"
    f = W(0, file_path=str(deep), target="nonsense", fail_after=0)
    f.try_enqueue("in file\n")
    f.close()
    assert deep.read_text() == "in file\n"
    assert stat.S_IMODE(deep.stat().st_mode) == 0o600
    assert capfd.readouterr().out == "to stdout\nalso\n"


@pytest.mark.parametrize("kwargs, exc, message, note", [
    (dict(maxsize=-1), OverflowError, None, "maxsize"),
    (dict(maxsize="1"), TypeError, None, "maxsize"),
    (dict(maxsize=1, paused=1), TypeError, "'int' object is not an instance of 'bool'", "paused"),
    (dict(maxsize=1, fail_after=-1), OverflowError, None, "fail_after"),
    (dict(maxsize=1, target=None), TypeError, "'None' is not an instance of 'str'", "target"),
    (dict(maxsize=1, file_path=b"x"), TypeError, "'bytes' object is not an instance of 'str'", "file_path"),
    (dict(maxsize=1, file_max_bytes=-1), OverflowError, None, "file_max_bytes"),
    (dict(maxsize=1, file_backup_count=1.5), TypeError, None, "file_backup_count"),
    (dict(maxsize=1, also_stdout="yes"), TypeError, "'str' object is not an instance of 'bool'", "also_stdout"),
    (dict(maxsize=1, file_path=""), ValueError, "cannot make an empty path absolute", None),
])
def test_constructor_errors(kwargs, exc, message, note):
    with pytest.raises(exc) as info:
        W(**kwargs)
    if message:
        assert str(info.value) == message
    if note:
        assert f"while processing '{note}'" in getattr(info.value, "__notes__", [])


def test_file_open_failure_is_a_value_error(tmp_path):
    blocker = tmp_path / "plain"
    blocker.write_text("")
    with pytest.raises(ValueError, match="Not a directory"):
        W(0, file_path=str(blocker / "x.log"))


@pytest.mark.parametrize("call, note", [
    (lambda w: w.try_enqueue(b"x"), "message"),
    (lambda w: w.enqueue_blocking(1), "message"),
    (lambda w: w.enqueue_outcome("x", 0), "blocking"),
    (lambda w: w.flush(stall_timeout="soon"), "stall_timeout"),
    (lambda w: w.close("soon"), "stall_timeout"),
])
def test_method_argument_errors(call, note):
    w = W(1)
    with pytest.raises(TypeError) as info:
        call(w)
    assert f"while processing '{note}'" in info.value.__notes__
    with pytest.raises(TypeError, match=r"^_NativeStringWriter.__new__\(\) missing 1 required positional argument: "
                                        r"'maxsize'$"):
        W()
    with pytest.raises(TypeError, match=r"^_NativeStringWriter.flush\(\) takes from 0 to 1 positional arguments "
                                        r"but 2 were given$"):
        w.flush(1, 2)


def test_surrogates_in_a_message_are_repaired():
    w = W(0)
    w.try_enqueue("a\ud800b\n")
    w.flush()
    assert w.messages() == ["a\ufffdb\n"]


def test_signatures_and_class_shape():
    assert str(inspect.signature(W)) == ("(maxsize, paused=False, fail_after=None, target='memory', file_path=None, "
                                         "file_max_bytes=0, file_backup_count=0, also_stdout=False)")
    expected = {
        "try_enqueue": "(message)", "enqueue_blocking": "(message)", "enqueue_outcome": "(message, blocking)",
        "flush": "(stall_timeout=None)", "close": "(stall_timeout=None)", "resume": "()", "abandon": "()",
        "messages": "()", "metrics": "()",
        "log": "(config, logger, level, message, bound, kwargs, contextvars, exception, stack, created=None)",
        "log_capture": "(config, logger, level, message, bound, kwargs, contextvars, exception, stack, json_copy, "
                       "created=None)",
        "render_enqueue_json": "(fields, logger, level, service, message, blocking, config=None, "
                               "sensitive_keys=None, stack=None, timestamp=None)",
    }
    w = W(1)
    for name, sig in expected.items():
        assert str(inspect.signature(getattr(w, name))) == sig, name
    assert W.enqueue_outcome.__doc__.endswith("Return the enqueue outcome without racing a later close or reconfigure.")
    assert W.abandon.__doc__.endswith("Neutralize after a fork; the caller replaces this with a fresh writer.")
    assert "stall_timeout" in W.flush.__doc__ and "idempotent" in W.close.__doc__.lower()
    assert W.__module__ == "builtins"
    with pytest.raises(TypeError):
        type("Sub", (W,), {})
    with pytest.raises(AttributeError):
        W(1).anything = 1


# ---- the fused entry points ---------------------------------------------------------------------

@pytest.fixture
def config():
    return _native.RuntimeConfig("svc")


def logged(w, config, **over):
    assert w.log(config, *log_args(**over).values()) == 0
    w.flush()
    return json.loads(w.messages()[-1])


def test_log_merges_fields_in_order(config):
    w = W(0)
    rec = logged(w, config, bound={"a": 1, "b": "x"}, kwargs={"a": 2, "exc_info": True, "stack_info": False, "c": 3},
                 contextvars={"b": "ctx", "d": 4})
    assert list(rec)[:4] == ["a", "b", "c", "d"]
    assert (rec["a"], rec["b"], rec["c"], rec["d"]) == (2, "x", 3, 4)
    assert "exc_info" not in rec and "stack_info" not in rec
    assert (rec["logger"], rec["level"], rec["service"], rec["message"]) == ("app", "INFO", "svc", "hello")
    assert "exception" not in rec and "stack" not in rec
    assert w.messages()[-1].endswith("}\n")


def test_log_exception_field_replaces_a_bound_one(config):
    w = W(0)
    rec = logged(w, config, bound={"exception": "old"}, exception="Traceback: boom", stack="frame 1")
    assert rec["exception"] == "Traceback: boom"
    assert rec["stack"] == "frame 1"


def test_log_redacts_with_the_configuration():
    config = _native.RuntimeConfig("svc", sensitive_patterns=[r"\d{4}-\d{4}"])
    w = W(0)
    rec = logged(w, config, kwargs={"password": "hunter2", "note": "card 1234-5678"})
    assert rec["password"] == "[REDACTED]"
    assert rec["note"] == "card [REDACTED]"


class FloatRaising:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


@pytest.mark.parametrize("created, expected", [
    (0, "1970-01-01T00:00:00.000000Z"),
    (1.5, "1970-01-01T00:00:01.500000Z"),
    (0.9999999, "1970-01-01T00:00:01.000000Z"),
    (True, "1970-01-01T00:00:01.000000Z"),
    ("1.5", None), (float("nan"), None), (1e20, None), (object(), None), (FloatRaising(ValueError("no")), None),
])
def test_created_timestamps(config, created, expected):
    w = W(0)
    rec = logged(w, config, created=created)
    if expected is not None:
        assert rec["timestamp"] == expected
    else:
        assert TS.match(rec["timestamp"]) and not rec["timestamp"].startswith("1970")


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_created_conversion_lets_non_exceptions_propagate(config, exc):
    w = W(0)
    with pytest.raises(exc):
        w.log(config, *log_args().values(), FloatRaising(exc()))
    assert w.metrics()["enqueued"] == 0


def test_log_capture_json(config):
    w = W(0)
    code, line, js = w.log_capture(config, *log_args(kwargs={"k": "v"}).values(), True, 2.0)
    assert code == 0 and line.endswith("\n") and js == line[:-1]
    assert json.loads(js)["timestamp"] == "1970-01-01T00:00:02.000000Z"
    code, line2, js2 = w.log_capture(config, *log_args().values(), False)
    assert js2 is None
    w.flush()
    assert w.messages() == [line, line2]


def test_log_capture_console_with_json_copy():
    config = _native.RuntimeConfig("svc", console=True)
    w = W(0)
    code, line, js = w.log_capture(config, *log_args(kwargs={"token": "secret", "n": 1}).values(), True, 3.0)
    assert code == 0
    assert line.startswith("1970-01-01T00:00:03.000000Z") and line.endswith("\n") and "secret" not in line
    rec = json.loads(js)
    assert rec["timestamp"] == "1970-01-01T00:00:03.000000Z"
    assert rec["token"] == "[REDACTED]" and rec["n"] == 1
    w.flush()
    assert w.messages() == [line]


def test_log_outcome_codes():
    w = W(1, paused=True)
    blocking, dropping = _native.RuntimeConfig("s"), _native.RuntimeConfig("s", blocking=False)
    assert w.log(dropping, *log_args().values()) == 0
    assert w.log(dropping, *log_args().values()) == 1
    assert w.metrics()["dropped"] == 1
    w.close()
    before = w.metrics()["enqueued"]
    assert w.log(blocking, *log_args().values()) == 2
    assert w.log_capture(dropping, *log_args().values(), False)[0] == 2
    assert w.metrics()["enqueued"] == before


def test_log_argument_errors(config):
    w = W(0)
    with pytest.raises(TypeError) as info:
        w.log(_native.RedactionConfig([]), *log_args().values())
    assert "while processing 'config'" in info.value.__notes__
    with pytest.raises(TypeError) as info:
        w.log(config, *log_args(bound=[]).values())
    assert "while processing 'bound'" in info.value.__notes__
    with pytest.raises(TypeError) as info:
        w.log_capture(config, *log_args().values(), 1)
    assert "while processing 'json_copy'" in info.value.__notes__
    with pytest.raises(TypeError, match="field keys must be strings"):
        w.log(config, *log_args(kwargs={1: 2}).values())
    assert w.metrics()["enqueued"] == 0


def test_render_enqueue_json_matches_the_standalone_renderers():
    w = W(0)
    fields = {"user": "ann", "password": "pw"}
    ts = "2024-01-02T03:04:05.000006Z"
    assert w.render_enqueue_json(fields, "lg", "warning", "svc", "msg", False, timestamp=ts, stack="st") is True
    rc = _native.RedactionConfig([r"ann"])
    assert w.render_enqueue_json_outcome(fields, "lg", "info", "svc", "msg", True, config=rc,
                                         sensitive_keys=["user"], timestamp=ts) == "accepted"
    w.flush()
    assert w.messages() == [
        _native.render_line(fields, "lg", "warning", "svc", "msg", timestamp=ts, stack="st") + "\n",
        _native.render_line_with_config(fields, "lg", "info", "svc", "msg", rc, timestamp=ts,
                                        sensitive_keys=["user"]) + "\n",
    ]
    with pytest.raises(TypeError) as info:
        w.render_enqueue_json(fields, "lg", "info", "svc", "msg", False, sensitive_keys="user")
    assert "while processing 'sensitive_keys'" in info.value.__notes__
    full = W(1, paused=True)
    assert full.render_enqueue_json_outcome({}, "l", "info", "s", "m", False) == "accepted"
    assert full.render_enqueue_json_outcome({}, "l", "info", "s", "m", False) == "full"
    assert full.render_enqueue_json({}, "l", "info", "s", "m", False) is False
    full.close()
    assert full.render_enqueue_json_outcome({}, "l", "info", "s", "m", True) == "closed"


# ---- reliability ---------------------------------------------------------------------------------

ROTATING_CHILD = """
    import sys
    from quillframe import _native
    path, tag, n, max_bytes, backups = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    w = _native._NativeStringWriter(16, file_path=path, file_max_bytes=max_bytes, file_backup_count=backups)
    for i in range(n):
        assert w.enqueue_blocking(f"{tag} {i:06d} " + "x" * 40 + "\\n")
    assert w.close(30) == 0
    m = w.metrics()
    assert m["written"] == n and m["sink_errors"] == 0, m
"""
LINE = re.compile(r"^(p\d) (\d{6}) x{40}$")


def rotating_run(tmp_path, processes, n, max_bytes, backups):
    path = tmp_path / "shared.log"
    children = [start_child(ROTATING_CHILD, path, f"p{k}", n, max_bytes, backups) for k in range(processes)]
    for c in children:
        assert c.wait(timeout=60) == 0
    names = {p.name for p in tmp_path.iterdir()}
    backups_present = sorted(int(p.rsplit(".", 1)[1]) for p in names if re.fullmatch(r"shared\.log\.\d+", p))
    assert names == {"shared.log", "shared.log.lock"} | {f"shared.log.{k}" for k in backups_present}
    # Oldest first: the highest backup down to 1, then the live file.
    files = [tmp_path / f"shared.log.{k}" for k in reversed(backups_present)] + [path]
    lines = []
    for f in files:
        text = f.read_text()
        assert text.endswith("\n")
        assert len(text.encode()) <= max(max_bytes, 60)
        lines += text.splitlines()
    return backups_present, lines


@pytest.mark.timeout(120)
def test_processes_share_a_rotating_file_exactly_once(tmp_path):
    processes, n = 4, 300
    backups, lines = rotating_run(tmp_path, processes, n, max_bytes=1000, backups=400)
    assert backups == list(range(1, len(backups) + 1)) and len(backups) > 20
    seen = {}
    for line in lines:
        m = LINE.match(line)
        assert m, f"split or merged line: {line!r}"
        tag, i = m.group(1), int(m.group(2))
        assert seen.get(tag, -1) == i - 1, f"{tag} out of order or duplicated at {i}"
        seen[tag] = i
    assert seen == {f"p{k}": n - 1 for k in range(processes)}


@pytest.mark.timeout(120)
def test_processes_with_few_backups_keep_whole_lines(tmp_path):
    backups, lines = rotating_run(tmp_path, 4, 300, max_bytes=1000, backups=3)
    assert backups == [1, 2, 3]
    last = {}
    for line in lines:
        m = LINE.match(line)
        assert m, f"split or merged line: {line!r}"
        tag, i = m.group(1), int(m.group(2))
        assert i > last.get(tag, -1)
        last[tag] = i


@pytest.mark.parametrize("how", ["delete", "move"])
def test_log_file_removed_while_writing_is_recreated(tmp_path, how):
    path = tmp_path / "app.log"
    w = W(0, file_path=str(path), file_max_bytes=10_000, file_backup_count=2)
    w.try_enqueue("before\n")
    w.flush()
    if how == "delete":
        path.unlink()
    else:
        path.rename(tmp_path / "moved.log")
    w.try_enqueue("after\n")
    w.close()
    assert path.read_text() == "after\n"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert w.metrics()["sink_errors"] == 0


def rotate_slot_by_slot(files, name, backups):
    """The rotation rule one slot at a time: backup `backups` is removed, every backup k from
    `backups` - 1 down to 1 that exists moves to k + 1, and the log file becomes backup 1."""
    files = dict(files)
    files.pop(f"{name}.{backups}", None)
    for k in range(backups - 1, 0, -1):
        if f"{name}.{k}" in files:
            files[f"{name}.{k + 1}"] = files.pop(f"{name}.{k}")
    files[f"{name}.1"] = files.pop(name)
    return files


def rotate_once(directory, present, backups):
    """Lays out the log file and `present` (backup numbers or other names), rotates once by
    writing one line, and returns what the directory holds then (less the lock file)."""
    before = {"app.log": "live\n"}
    before.update({f"app.log.{k}" if isinstance(k, int) else k: f"old {k}\n" for k in present})
    for name, text in before.items():
        (directory / name).write_text(text)
    w = W(0, file_path=str(directory / "app.log"), file_max_bytes=1, file_backup_count=backups)
    assert w.try_enqueue("new\n")
    assert w.close(stall_timeout=10) == 0  # slot by slot, a huge backup count would take hours
    assert w.metrics()["sink_errors"] == 0
    after = {p.name: p.read_text() for p in directory.iterdir() if p.name != "app.log.lock"}
    return before, after


@pytest.mark.parametrize("backups, present", [
    (3, []),
    (3, [1]),
    (3, [1, 2, 3]),                     # the oldest slot present: it goes
    (5, [2, 3]),                        # no NAME.1
    (5, [1, 3, 5]),                     # gaps, oldest present
    (6, [2, 4]),                        # gaps stay gaps, shifted up
    (4, [1, 2, 6, 7]),                  # beyond backup_count: never touched
    (1, [1, 2]),
    (3, [1, "app.log.01", "app.log.0", "app.log.2x", "app.log.-2", "app.log.+2", "other.log.1",
         "app.log.2.gz", "app.log.18446744073709551617"]),  # not backups of this file
])
def test_rotation_matches_the_slot_by_slot_rule(tmp_path, backups, present):
    before, after = rotate_once(tmp_path, present, backups)
    assert after == rotate_slot_by_slot(before, "app.log", backups) | {"app.log": "new\n"}


@pytest.mark.timeout(60)
def test_rotation_cost_is_bounded_by_the_backups_present(tmp_path):
    n = 10**12
    _, after = rotate_once(tmp_path, [2, n - 1, n], n)
    assert after == {"app.log": "new\n", "app.log.1": "live\n", "app.log.3": "old 2\n",
                     f"app.log.{n}": f"old {n - 1}\n"}


def test_unwritable_file_with_stdout_still_reaches_stdout(tmp_path, capfd):
    path = tmp_path / "app.log"
    w = W(0, file_path=str(path), also_stdout=True)
    path.unlink()
    path.mkdir()  # the file can no longer be opened for appending
    lines = [f"line {i}\n" for i in range(20)]
    for line in lines:
        assert w.try_enqueue(line)
    assert w.close() == 0
    assert capfd.readouterr().out == "".join(lines)
    m = w.metrics()
    assert (m["written"], m["sink_errors"]) == (20, 20)


# A process started with standard descriptors closed (a daemon, some service managers): the
# writer's own files must not take their numbers, or standard output would land in them.
CLOSED_STANDARD = """
    import json, os, sys
    closed, path = [int(fd) for fd in sys.argv[1].split(",")], sys.argv[2]
    for fd in closed:
        os.close(fd)
    from quillframe import _native
    w = _native._NativeStringWriter(0, file_path=path, also_stdout=True)
    for i in range(3):
        assert w.try_enqueue(f"line {i}\\n")
    assert w.close(stall_timeout=20) == 0
    m = w.metrics()
    with open(path + ".report", "w") as report:
        json.dump([m["written"], m["sink_errors"]], report)
"""


@pytest.mark.parametrize("closed", ["0,1,2", "1"])
def test_own_files_never_take_closed_standard_descriptors(tmp_path, closed):
    path = tmp_path / "app.log"
    done = run_child(CLOSED_STANDARD, closed, path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert done.returncode == 0
    assert path.read_text() == "line 0\nline 1\nline 2\n"
    assert (tmp_path / "app.log.lock").read_bytes() == b""
    # Standard output is closed: every line's write there fails and is counted; the file took each.
    assert json.loads((tmp_path / "app.log.report").read_text()) == [3, 3]


STUCK_CHILD = """
    import json, sys, threading, time
    from quillframe import _native
    mode, report = sys.argv[1], sys.argv[2]
    result = {}
    line = "y" * 99 + "\\n"

    def fill(w, n=3000):  # far more than the pipe holds: the worker blocks in write()
        for _ in range(n):
            w.try_enqueue(line)

    if mode in ("flush", "close"):
        w = _native._NativeStringWriter(0, target="stdout")
        fill(w)
        start = time.monotonic()
        result["pending"] = w.flush(stall_timeout=0.5) if mode == "flush" else w.close(stall_timeout=0.5)
        result["seconds"] = time.monotonic() - start
        result["after"] = w.enqueue_outcome("late\\n", True)
        result["again"] = w.close(stall_timeout=0.5)
        result["metrics"] = w.metrics()
    elif mode == "drop":
        w = _native._NativeStringWriter(0, target="stdout")
        fill(w)
        start = time.monotonic()
        del w  # an unclosed writer whose sink never returns
        result["seconds"] = time.monotonic() - start
    elif mode == "producers":
        w = _native._NativeStringWriter(4, target="stdout")
        config = _native.RuntimeConfig("svc", blocking=True)
        codes = []
        def produce():
            mine = []
            while True:
                code = w.log(config, "l", "info", "m" * 80, {}, {}, {}, None, None)
                mine.append(code)
                if code == 2:
                    break
            codes.extend(mine)
        threads = [threading.Thread(target=produce) for _ in range(6)]
        for t in threads:
            t.start()
        time.sleep(0.5)  # let them fill the pipe and block on the full queue
        result["pending"] = w.close(stall_timeout=0.5)
        for t in threads:
            t.join(20)
        result["alive"] = sum(t.is_alive() for t in threads)
        result["accepted"] = codes.count(0)
        result["other"] = sorted(set(codes) - {0, 2})
        result["metrics"] = w.metrics()
    with open(report, "w") as f:
        json.dump(result, f)
"""


@pytest.mark.timeout(120)
@pytest.mark.parametrize("mode", ["flush", "close", "drop", "producers"])
def test_stuck_stdout_sink_never_hangs_the_process(tmp_path, mode):
    report = tmp_path / "report.json"
    # stdout is a pipe nobody reads until the child has exited.
    child = start_child(STUCK_CHILD, mode, report, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert child.wait(timeout=60) == 0
    finally:
        if child.poll() is None:
            child.kill()
        child.stdout.close()
    result = json.loads(report.read_text())
    if mode in ("flush", "close"):
        assert result["pending"] > 0
        assert result["seconds"] < 30
        assert result["after"] == "closed" and result["again"] == 0
        m = result["metrics"]
        assert m["closed"] and m["worker_done"]
    elif mode == "drop":
        assert result["seconds"] < 30
    else:
        assert result["alive"] == 0 and result["other"] == []
        m = result["metrics"]
        assert m["enqueued"] == result["accepted"]
        # Every accepted line was written, failed, or was still unfinished at abandonment.
        assert m["enqueued"] == m["written"] + m["sink_errors"] + result["pending"]
        assert result["pending"] >= 1


@pytest.mark.timeout(60)
def test_blocking_producers_against_close():
    w = W(4, target="null")
    config = _native.RuntimeConfig("svc", blocking=True)
    codes = []
    lock = threading.Lock()

    def produce():
        mine = []
        while True:
            code = w.log(config, *log_args(bound={"a": 1}).values())
            mine.append(code)
            if code == 2:
                break
        with lock:
            codes.extend(mine)

    threads = [threading.Thread(target=produce) for _ in range(8)]
    for t in threads:
        t.start()
    wait_until(lambda: w.metrics()["enqueued"] >= 2000)
    assert w.close() == 0
    for t in threads:
        t.join(20)
    assert not any(t.is_alive() for t in threads)
    assert set(codes) <= {0, 2} and codes.count(2) == len(threads)
    m = w.metrics()
    assert m["enqueued"] == codes.count(0) == m["written"] + m["sink_errors"]
    assert m["depth"] == 0 and m["dropped"] == 0


FORK_CHILD = """
    import os, sys, threading, time, warnings
    from support import fork_child
    warnings.simplefilter("ignore", DeprecationWarning)  # forking a process with threads, on purpose
    from quillframe import _native
    path = sys.argv[1]
    config = _native.RuntimeConfig("svc")
    w = _native._NativeStringWriter(8, file_path=path)
    stop = False

    def busy():
        while not stop:
            w.log(config, "parent", "info", "busy", {"k": 1}, {}, {}, None, None)

    threads = [threading.Thread(target=busy) for _ in range(2)]
    for t in threads:
        t.start()
    reports = []
    for round in range(5):
        time.sleep(0.02)
        def in_child():
            w.abandon()
            assert w.close() == 0  # touches no lock a vanished thread may hold
            fresh = _native._NativeStringWriter(0, file_path=path)
            code = fresh.log(config, "child", "info", f"child {round}", {}, {}, {}, None, None)
            assert fresh.close() == 0
            return f"ok {code}"  # the abandoned handle is leaked, untouched

        text, status = fork_child(in_child)
        reports.append(text if status == 0 else f"{text} (exit {status})")
    stop = True
    for t in threads:
        t.join(20)
    assert w.close() == 0
    print(" | ".join(reports))
"""


@pytest.mark.timeout(120)
def test_abandon_in_a_forked_child(tmp_path):
    path = tmp_path / "fork.log"
    done = run_child(FORK_CHILD, path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == " | ".join(["ok 0"] * 5)
    lines = path.read_text().splitlines()
    assert sorted(json.loads(l)["message"] for l in lines if '"child"' in l) == [f"child {i}" for i in range(5)]
    for l in lines:
        json.loads(l)  # every line whole


# ---- producers and memory under pressure -----------------------------------------------------------

F_SETPIPE_SZ = 1031


@pytest.mark.thread_unsafe(reason="a dozen copies of the slow reader on two cores starve the one under test")
def test_a_blocked_producer_is_admitted_as_soon_as_a_slot_frees(tmp_path):
    # A destination that takes one 4 KiB line per 50 ms (a one-page pipe read slowly), a full queue,
    # and a thread refilling it with try_enqueue as fast as it can: the blocking producer must get
    # the next free slot. Before, it was woken only once the queue had fallen by half (32 lines,
    # 1.6 s here), and the competing thread took those slots first, so it waited without end.
    # The file is in admission order, so the lines ahead of the producer's, less those admitted
    # before it asked, are the slots others took while it waited (how soon its thread is scheduled
    # to return does not count). The worker frees a whole batch of slots at once and the competitor
    # may take all but the reserved one: fewer than a queue's worth, or two if a batch was freed
    # between reading the count and asking.
    import fcntl

    fifo = tmp_path / "slow.log"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    fcntl.fcntl(reader, F_SETPIPE_SZ, 4096)
    line = "x" * 4095 + "\n"
    w = W(64, file_path=str(fifo))
    read = [0]
    found = []
    slow = threading.Event()
    slow.set()
    stop = threading.Event()

    def drain():
        while not stop.is_set():
            try:
                chunk = os.read(reader, 4096)
            except BlockingIOError:
                time.sleep(0.001)
                continue
            at = chunk.find(b"B")
            if at >= 0 and not found:
                found.append((read[0] + at) // 4096)
            read[0] += len(chunk)
            if slow.is_set():
                time.sleep(0.05)

    def compete():
        while slow.is_set():
            w.try_enqueue(line)

    wait_until(lambda: not w.try_enqueue(line))  # the queue is full, the worker blocked in write()
    threads = [threading.Thread(target=drain), threading.Thread(target=compete)]
    for t in threads:
        t.start()
    admitted = []

    def produce():
        before = w.metrics()["enqueued"]
        admitted.append((w.enqueue_blocking("B" * 4095 + "\n"), before))

    producer = threading.Thread(target=produce)
    producer.start()
    producer.join(30)
    slow.clear()
    try:
        assert not producer.is_alive(), "the blocking producer was never admitted"
        ok, admitted_before = admitted[0]
        assert ok is True
        wait_until(lambda: found)
        assert found[0] - admitted_before < 2 * 64
    finally:
        assert w.close(stall_timeout=10) == 0
        producer.join(10)
        stop.set()
        threads[0].join(10)
        threads[1].join(10)
        os.close(reader)


HEAP_AFTER_BURST = """
    import ctypes, json
    from quillframe import _native

    class mallinfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                     "keepcost")]

    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = mallinfo2

    def in_use():
        info = libc.mallinfo2()
        return info.uordblks + info.hblkhd

    w = _native._NativeStringWriter(0, target="null")
    line = "m" * 7000 + "\\n"
    before = in_use()
    for _ in range(20000):  # lines that come with their own buffers, handed to the pool once written
        w.try_enqueue(line)
    assert w.flush(stall_timeout=30) == 0
    assert w.metrics()["depth"] == 0
    print(json.dumps({"growth": in_use() - before}))
"""


def test_a_burst_of_large_lines_leaves_little_memory_pinned():
    # Written lines' buffers are kept for reuse only up to a few MiB. Before, a count bound kept up
    # to 16,384 of them: 275 MB stayed allocated after this burst until the writer was dropped.
    done = run_child(HEAP_AFTER_BURST, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["growth"] < 16 * 1024 * 1024
