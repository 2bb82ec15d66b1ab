"""Field merging: precedence of bound, kwargs and contextvars; rendered mode; hostile keys."""
import json
import re
import sys
import threading
import time

import pytest

from support import LIMIT, run_child

from quillframe import _native


class Twin(str):
    """A str whose equality and hash make it unequal to the plain str of the same text."""

    def __eq__(self, other):
        return self is other

    def __hash__(self):
        return id(self)


TWIN_USER = Twin("user")


@pytest.mark.parametrize(
    "bound, kwargs, contextvars, expected",
    [
        pytest.param({"a": 1, "b": 2}, {"b": 3, "c": 4}, {}, [("a", 1), ("b", 3), ("c", 4)], id="kwargs-override-in-place"),
        pytest.param({}, {"exc_info": True, "stack_info": False, "x": 1}, {}, [("x", 1)], id="call-options-excluded"),
        pytest.param({"exc_info": 1}, {}, {"stack_info": 2}, [("exc_info", 1), ("stack_info", 2)],
                     id="option-names-are-fields-outside-kwargs"),
        pytest.param({"a": 1}, {}, {"a": 2, "b": 3}, [("a", 1), ("b", 3)], id="contextvars-never-override"),
        pytest.param({}, {"a": 1}, {"a": 2}, [("a", 1)], id="contextvars-never-override-kwargs"),
        pytest.param({"z": 0}, {"y": 1}, {"x": 2}, [("z", 0), ("y", 1), ("x", 2)], id="source-order"),
        pytest.param({1: "a"}, {}, {1.0: "b"}, [(1, "a")], id="membership-by-equality"),
        pytest.param({1: "a"}, {1.0: "b"}, {}, [(1, "b")], id="existing-key-object-kept"),
        pytest.param({}, {TWIN_USER: 1}, {"user": 2}, [(TWIN_USER, 1)], id="rendered-same-text-skipped"),
        pytest.param({"\ud800": 1}, {}, {"\udc00": 2}, [("\ud800", 1)], id="rendered-surrogates-render-alike"),
        pytest.param({1: "a"}, {}, {"1": "b"}, [(1, "a"), ("1", "b")], id="rendered-non-str-keys-not-rendered"),
        pytest.param({}, {}, {"\ud800": 1, "\udc00": 2}, [("\ud800", 1), ("\udc00", 2)],
                     id="rendered-contextvars-added-alike"),
        pytest.param({"a": 1}, {}, {"b": 2, "\ud800": 3}, [("a", 1), ("b", 2), ("\ud800", 3)],
                     id="rendered-different-texts-added"),
    ],
)
def test_merge_precedence(bound, kwargs, contextvars, expected):
    sources = [dict(bound), dict(kwargs), dict(contextvars)]
    merged = _native.merge_fields(bound, kwargs, contextvars)
    assert type(merged) is dict
    assert list(merged.items()) == expected
    assert [type(k) for k in merged] == [type(k) for k, _ in expected]
    assert [bound, kwargs, contextvars] == sources  # arguments untouched


def test_result_is_a_new_dict_of_the_same_objects():
    value = object()

    class Sub(dict):
        pass

    bound = Sub(a=value)
    merged = _native.merge_fields(bound, {}, {})
    assert merged is not bound and type(merged) is dict
    assert merged["a"] is value


@pytest.mark.parametrize("position, name", [(0, "bound"), (1, "kwargs"), (2, "contextvars")])
def test_arguments_must_be_dicts(position, name):
    args = [{}, {}, {}]
    args[position] = [("a", 1)]
    with pytest.raises(TypeError) as info:
        _native.merge_fields(*args)
    assert str(info.value) == "'list' object is not an instance of 'dict'"
    assert f"while processing '{name}'" in info.value.__notes__


class Boom(Exception):
    pass


class Hostile:
    """A key whose hash or equality can be made to raise after it was stored."""

    def __init__(self, raise_hash=False, raise_eq=False):
        self.raise_hash = raise_hash
        self.raise_eq = raise_eq
        self.armed = False

    def __hash__(self):
        if self.armed and self.raise_hash:
            raise Boom("hash")
        return 7

    def __eq__(self, other):
        if self.armed and self.raise_eq:
            raise Boom("eq")
        return self is other


@pytest.mark.parametrize(
    "kind, make",
    [
        # hash: the hostile key is hashed when stored or looked up in the result;
        # eq: it is the stored key that a colliding key is compared with.
        ("hash", lambda k: ({}, {k: 1}, {})),
        ("eq", lambda k: ({k: 0}, {Hostile(): 1}, {})),
        ("hash", lambda k: ({"a": 1}, {}, {k: 1})),
        ("eq", lambda k: ({k: 0}, {}, {Hostile(): 1})),
    ],
    ids=["kwargs-set-hash", "kwargs-set-eq", "contextvars-membership-hash", "contextvars-membership-eq"],
)
def test_hostile_key_errors_propagate(kind, make):
    key = Hostile(raise_hash=kind == "hash", raise_eq=kind == "eq")
    args = make(key)
    key.armed = True
    with pytest.raises(Boom, match=kind):
        _native.merge_fields(*args)


def _native_fault_of(call):
    """Runs `call` and returns what escaped it, proving `except Exception` does not catch it."""
    try:
        try:
            call()
        except Exception as e:  # noqa: BLE001 - the point is that this must not catch it
            return ("caught by except Exception", e)
    except BaseException as e:  # noqa: BLE001
        return e
    return None


def _assert_fault(escaped, *messages):
    assert type(escaped).__name__ == "NativeFault", escaped
    assert not isinstance(escaped, Exception)
    assert escaped.args[0] in messages


class Mutating(str):
    """A kwargs key whose hashing (during `result[key] = value`) changes the kwargs dict."""

    action = None

    def __hash__(self):
        if Mutating.action is not None:
            action, Mutating.action = Mutating.action, None
            action()
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


@pytest.mark.parametrize(
    "mutate, message",
    [
        (lambda d: d.__setitem__("new", 1), "dictionary changed size during iteration"),
        (lambda d: d.pop("c"), "dictionary changed size during iteration"),
        (lambda d: (d.pop("a"), d.__setitem__("d", 4)), "dictionary keys changed during iteration"),
    ],
    ids=["grow", "shrink", "replace"],
)
@pytest.mark.thread_unsafe(reason="arms a class-level hook that its copies on other threads would fire")
def test_dict_changed_during_iteration_is_a_native_fault(mutate, message):
    first = Mutating("a")
    kwargs = {first: 1, "b": 2, "c": 3}
    Mutating.action = lambda: mutate(kwargs)
    try:
        escaped = _native_fault_of(lambda: _native.merge_fields({}, kwargs, {}))
    finally:
        Mutating.action = None
    _assert_fault(escaped, message)


class PyHashed(str):
    """Hashed by Python code, so a GIL build can switch threads in the middle of the merge."""

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


def test_dict_resized_by_another_thread_is_a_native_fault():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    escaped = None
    try:
        for _ in range(20):
            kwargs = {PyHashed(f"k{i}"): i for i in range(20_000)}
            started = threading.Event()
            stop = threading.Event()

            def grow():
                i = 0
                while not stop.is_set() and i < 2_000_000:
                    kwargs[f"extra{i}"] = i
                    i += 1
                    started.set()

            t = threading.Thread(target=grow)
            t.start()
            try:
                assert started.wait(timeout=30)
                escaped = _native_fault_of(lambda: _native.merge_fields({}, kwargs, {}))
            finally:
                stop.set()
                t.join(timeout=30)
            assert not t.is_alive()
            if escaped is not None:
                break
    finally:
        sys.setswitchinterval(interval)
    _assert_fault(escaped, "dictionary changed size during iteration", "dictionary keys changed during iteration")


def test_contextvars_resized_by_a_key_hash_is_a_native_fault():
    ctx = {}

    class Grower(str):
        armed = False

        def __hash__(self):
            if Grower.armed:
                Grower.armed = False
                ctx["late"] = 1
            return str.__hash__(self)

        def __eq__(self, other):
            return str.__eq__(self, other)

    ctx.update({"a": 0, Grower("b"): 1, "c": 2})
    Grower.armed = True  # the membership test hashes the key
    escaped = _native_fault_of(lambda: _native.merge_fields({}, {}, ctx))
    _assert_fault(escaped, "dictionary changed size during iteration")


# ---- the fused path's merge (through _NativeStringWriter.log_capture) --------------------------

needs_writer = pytest.mark.skipif(not hasattr(_native, "_NativeStringWriter"), reason="needs the writer")


def logged_fields(bound, kwargs, contextvars, exception=None):
    writer = _native._NativeStringWriter(16)
    try:
        code, line, _ = writer.log_capture(_native.RuntimeConfig("svc", sensitive_keys=[]), "app", "info", "m",
                                           bound, kwargs, contextvars, exception, None, False, 0.0)
    finally:
        writer.close(stall_timeout=30)
    assert code == 0
    record = json.loads(line)
    for fixed in ("logger", "level", "severity", "timestamp", "service", "message"):
        record.pop(fixed)
    return list(record.items())


class Interrupting:
    """Converting it raises a BaseException, which the conversion lets propagate."""

    def isoformat(self):
        raise KeyboardInterrupt


@needs_writer
@pytest.mark.parametrize(
    "bound, kwargs, contextvars, exception, expected",
    [
        pytest.param({"a": 1, "b": 2}, {"b": 3, "c": 4, "exc_info": True, "stack_info": 1}, {"a": 9, "d": 5}, None,
                     [("a", 1), ("b", 3), ("c", 4), ("d", 5)], id="fast-path-precedence"),
        pytest.param({"exception": 1, "x": 2}, {}, {}, "boom", [("exception", "boom"), ("x", 2)],
                     id="exception-replaces-in-place"),
        pytest.param({}, {"exception": 1}, {"exception": 2}, ValueError("x"),
                     [("exception", "<unsupported: ValueError>")], id="exception-over-kwargs"),
        pytest.param({"a": 1}, {}, {"a": Interrupting()}, None, [("a", 1)], id="present-contextvar-not-converted"),
        pytest.param({}, {TWIN_USER: 1}, {"user": 2}, None, [("user", 1)], id="slow-path-rendered-mode"),
        pytest.param({"\ud800": 1, "k": 0}, {"\udc00": 2}, {}, None, [("\ufffd", 2), ("k", 0)],
                     id="slow-path-collapse-first-position-last-value"),
    ],
)
def test_merge_record_fields(bound, kwargs, contextvars, exception, expected):
    assert logged_fields(bound, kwargs, contextvars, exception) == expected


@needs_writer
def test_merge_record_fields_errors():
    with pytest.raises(TypeError, match="^field keys must be strings$"):
        logged_fields({}, {1: "x"}, {})
    key = Hostile(raise_hash=True)
    kwargs = {key: 1}
    key.armed = True
    with pytest.raises(Boom):
        logged_fields({}, kwargs, {})
    with pytest.raises(KeyboardInterrupt):
        logged_fields({"a": Interrupting()}, {}, {})


# ---- references across a step ----------------------------------------------------------------

RELEASE_RUNS_DEL = """
    import sys
    from quillframe import _native
    NativeFault = None

    def hostile_contextvars():
        cv = {}
        class K(str):
            def __hash__(self):
                return str.__hash__("a")
            def __eq__(self, other):
                del cv[self]
                cv["y"] = 0
                return True
            def __del__(self):
                cv.pop("z")  # frees the value the next step reads, unless the merge owns it
        cv[K("a")] = 1
        cv["z"] = type("V", (), {})()
        return cv

    writer = _native._NativeStringWriter(0)
    config = _native.RuntimeConfig("svc")
    for route in ("merge_fields", "log"):
        try:
            if route == "merge_fields":
                _native.merge_fields({"a": 1}, {}, hostile_contextvars())
            else:
                writer.log(config, "l", "info", "m", {"a": 1}, {}, hostile_contextvars(), None, None)
            print(route, "ok")
        except BaseException as e:
            print(route, type(e).__name__, e)
    writer.close(stall_timeout=10)
"""


def test_a_key_whose_release_drops_the_next_value_is_survived():
    # The old key's __del__ runs when the merge lets it go; the merge must already own the next
    # entry. Before, the process died with SIGSEGV (under ASan: heap-use-after-free).
    done = run_child(RELEASE_RUNS_DEL)
    assert done.returncode == 0, done.stderr
    for route in ("merge_fields", "log"):
        assert f"{route} ok" in done.stdout or f"{route} NativeFault dictionary changed size" in done.stdout, done.stdout


def _routes():
    writer = _native._NativeStringWriter(0, target="null")
    json_config = _native.RuntimeConfig("svc")
    console = _native.RuntimeConfig("svc", console=True)

    def fused(config, json_copy):
        return lambda fields: writer.log_capture(config, "l", "info", "m", {}, fields, {}, None, None, json_copy)

    return {
        "log-json": fused(json_config, False),
        "log-console": fused(console, False),
        "log-console-json-copy": fused(console, True),
        "render_enqueue_json": lambda fields: writer.render_enqueue_json(fields, "l", "info", "svc", "m", False),
        "render_line": lambda fields: _native.render_line(fields, "l", "info", "svc", "m"),
    }


@needs_writer
@pytest.mark.parametrize("route", list(_routes()))
@pytest.mark.parametrize("fields", [
    pytest.param(lambda v: {"password": v}, id="sensitive-key"),
    pytest.param(lambda v: {"user": {"token": v}}, id="nested-sensitive-key"),
    pytest.param(lambda v: {"items": [{"Secret": v}]}, id="sensitive-key-in-a-list"),
    pytest.param(lambda v: {"logger": v}, id="field-replaced-by-a-fixed-text"),
    pytest.param(lambda v: {"level": v}, id="field-the-console-hides"),
    pytest.param(lambda v: {"_quillframe_redacted": v}, id="marker-key"),
])
def test_a_value_the_line_does_not_show_is_converted_on_every_route(route, fields):
    # Every route converts every value before redaction, so what the conversion runs (here an
    # isoformat() that raises KeyboardInterrupt) happens on all of them alike. Before, only the
    # tree routes (render_line, console with a JSON copy) raised; the others skipped the value.
    with pytest.raises(KeyboardInterrupt):
        _routes()[route](fields(Interrupting()))


class EmptiesHome:
    """Converting it empties the dict it was logged from, so that dict drops every other value."""

    def __init__(self, home):
        self.home = home

    def isoformat(self):
        self.home.clear()
        return "emptied"


@needs_writer
@pytest.mark.parametrize("route", list(_routes()))
def test_values_outlive_a_conversion_that_empties_their_dict(route):
    # The record must own what it writes once some value's conversion can run Python code: here the
    # texts after the odd value would otherwise be freed before they are written (under ASan:
    # heap-use-after-free).
    fields = {}
    fields["first"] = "a fresh text " * 3 + str(id(fields))
    fields["odd"] = EmptiesHome(fields)
    fields["after"] = ["another fresh text " * 3 + str(id(fields)), 7]
    want = {"first": fields["first"], "odd": "emptied", "after": list(fields["after"])}
    result = _routes()[route](fields)
    line = result[1] if isinstance(result, tuple) else result
    if isinstance(line, str):
        record = json.loads(line) if line.startswith("{") else None
        if record is not None:
            assert {k: record[k] for k in want} == want
        else:
            assert all(str(v) in line for v in (want["first"], want["after"][0]))


# ---- one snapshot of a shared dict -----------------------------------------------------------------

@needs_writer
@pytest.mark.parametrize("console", [False, True], ids=["json", "console"])
def test_a_shared_dict_is_logged_as_one_snapshot(console):
    """Loggers share bound and context dicts that other threads change, each change one locked
    update keeping a pair of fields opposite: every record shows each dict from one change. The
    changes come in bursts, so the dicts also stay the same long enough for their rendered runs to be
    made and used; some add keys made afresh that are not ASCII, whose UTF-8 the reader must not
    make inside the dict's critical section (it would take the key's lock there).

    One thread changes each dict: on the free-threaded build an update that replaces a value made
    by another thread may wait for the interpreter's reference-merge lock inside the update, which
    suspends the dict's critical section, so two updaters of one dict can leave it torn whoever
    reads it (docs/free-threading.md)."""
    writer = _native._NativeStringWriter(0, target="memory")
    config = _native.RuntimeConfig("svc", sensitive_keys=[], console=console)
    bound = [{"a": 0, "b": 0}, {"a": 0, "b": 0, "zone": "z"}]
    context = [{"c": 0, "e": 0}, {"c": 0, "e": 0, "ctx": 1}]
    stop = threading.Event()

    def change(m):
        v = 0
        while not stop.is_set():
            v += 1
            bound[m].update({"a": v, "b": -v})
            context[m] |= {"c": v, "e": -v}
            if v % 32 == 0:
                fresh = "".join(["é", str(v % 3)])  # a new str object, without its UTF-8
                bound[m].update({"a": -v, "b": v, fresh: v})
            if v % 16 == 0:
                time.sleep(0.001)

    def log(k):
        for i in range(3000):
            writer.log(config, "app", "info", "m", bound[(k + i) % 2], {"i": i}, context[k % 2], None, None)

    threads = [threading.Thread(target=change, args=(m,)) for m in range(2)]
    loggers = [threading.Thread(target=log, args=(k,)) for k in range(4)]
    for t in threads + loggers:
        t.start()
    for t in loggers:
        t.join(LIMIT)
    stop.set()
    for t in threads:
        t.join(LIMIT)
    assert not any(t.is_alive() for t in threads + loggers)
    assert writer.close(stall_timeout=LIMIT) == 0
    lines = writer.messages()
    assert len(lines) == 4 * 3000

    def field(line, key):  # "key":N in a JSON line, key=N in a console one
        return int(re.search(rf'[\s{{,]"?{key}"?[=:](-?\d+)', line)[1])

    torn = [line for line in lines if field(line, "a") != -field(line, "b") or field(line, "c") != -field(line, "e")]
    assert torn == []
