"""The fused entry points and the standalone renderers render straight from the Python objects; the
unlisted tree references convert the fields into the owned tree first. Over random records, both
must give the same line, byte for byte: JSON and console, colored and plain, with and without value
patterns on both engines."""
import dataclasses
import datetime
import decimal
import enum
import json
import uuid

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from quillframe import _native

MARKER = _native._redacted_marker_key()
CREATED = 1714564800.25


class Color(enum.Enum):
    RED = "red"
    BLUE = 3


class Text(str):
    pass


class Number(int):
    pass


class Mapping(dict):
    pass


@dataclasses.dataclass
class Point:
    x: int
    password: str


def cyclic_list():
    items = [1, "a"]
    items.append(items)
    return items


def cyclic_dict():
    d = {"k": 1}
    d["self"] = d
    return d


def deep(n):
    value = "bottom"
    for _ in range(n):
        value = [value]
    return value


# Objects the walk hands to the conversion, and the walk's own limits.
ODD = [
    Color.RED, Color.BLUE, datetime.datetime(2024, 5, 1, 12, 0, 1), datetime.date(2020, 1, 2),
    uuid.UUID(int=7), decimal.Decimal("1.5"), Text("sub-str"), Number(12), Mapping(a=1, password="x"),
    Point(1, "hunter2"), object(), 2**64, -(2**70), 10**30, cyclic_list(), cyclic_dict(), deep(70), deep(63),
    {1: "int key", None: "none key"}, {Text("password"): "str-subclass key"}, {"lone\ud800": 1, "lone\udfff": 2},
    (1, (2, [3])), float("nan"), float("inf"), -0.0, 1e16, 0.1 + 0.2,
]

KEYS = st.sampled_from([
    "a", "user", "card", "password", "Token", "API_KEY", "message", "level", "logger", "severity", "timestamp",
    "service", "stack", "exception", MARKER, "exc_info", "stack_info", "pässword", "ﬃ", "k\ud800",
]) | st.text(max_size=6)

SCALARS = (
    st.none() | st.booleans() | st.integers() | st.integers(min_value=-(2**80), max_value=2**80)
    | st.floats() | st.text(max_size=12) | st.sampled_from(["4111 1111 1111 1111", "ann 123456", "a\x1b[2Jb\u202e"])
    | st.sampled_from(ODD)
)
VALUES = st.recursive(
    SCALARS,
    lambda inner: st.lists(inner, max_size=4) | st.tuples(inner, inner) | st.dictionaries(KEYS, inner, max_size=4),
    max_leaves=12,
)
FIELDS = st.dictionaries(KEYS, VALUES, max_size=6)

# (patterns, replacement, allow_backtracking): none; RE2 on values; RE2 rewriting keys too; PCRE2
# look-around; a replacement with groups.
POLICIES = [
    (None, None, False),
    (["\\d{3,}"], None, False),
    (["a"], "<$0>", False),
    (["(?<=a)n+", "RED"], "#", True),
    (["(?P<d>\\d)\\d*"], "${d}x", False),
]
KEY_LISTS = [None, [], ["user", "PASSWORD", "Stack", "exception"]]


def timestamp_of(created):
    writer = _native._NativeStringWriter(0, paused=True)
    config = _native.RuntimeConfig("svc")
    _, line, _ = writer.log_capture(config, "l", "info", "m", {}, {}, {}, None, None, False, created)
    return json.loads(line)["timestamp"]


TS = timestamp_of(CREATED)


def tree_lines(merged, logger, level, message, stack, patterns, replacement, backtracking, keys, colors):
    config = _native.RedactionConfig(patterns or [], replacement, backtracking)
    common = dict(timestamp=TS, sensitive_keys=keys, stack=stack)
    json_line = _native._render_tree_line(merged, logger, level, "svc", message, config, **common)
    console = _native._render_tree_console(merged, logger, level, "svc", message, colors, config, **common)
    # The standalone renderers, with the patterns compiled once and (linear ones) per call.
    assert _native.render_line_with_config(merged, logger, level, "svc", message, config, **common) == json_line
    assert _native.render_console_with_config(merged, logger, level, "svc", message, colors, config,
                                              **common) == console
    if not backtracking:
        per_call = dict(common, sensitive_patterns=patterns, pattern_replacement=replacement)
        assert _native.render_line(merged, logger, level, "svc", message, **per_call) == json_line
        assert _native.render_line_console(merged, logger, level, "svc", message, colors, **per_call) == console
    return json_line, console


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    bound=FIELDS, kwargs=FIELDS, contextvars=FIELDS,
    exception=st.none() | st.just("Traceback\n  KeyError: 'k'") | VALUES,
    stack=st.none() | st.just("stack line 1\nline 2"),
    level=st.sampled_from(["info", "warning", "error", "CRITICAL", "trace", "custom\u202e"]),
    message=st.text(max_size=8) | st.just("user ann 4111"),
    policy=st.sampled_from(POLICIES), keys=st.sampled_from(KEY_LISTS), colors=st.booleans(),
)
def test_fused_lines_equal_tree_lines(bound, kwargs, contextvars, exception, stack, level, message, policy, keys,
                                      colors):
    patterns, replacement, backtracking = policy
    merged = _native.merge_fields(bound, kwargs, contextvars)
    if exception is not None:
        merged["exception"] = exception
    want_json, want_console = tree_lines(merged, "app.db", level, message, stack, patterns, replacement,
                                         backtracking, keys, colors)
    writer = _native._NativeStringWriter(0, paused=True)
    for console in (False, True):
        config = _native.RuntimeConfig("svc", keys, patterns, replacement, backtracking, console, colors)
        for json_copy in (False, True):
            code, line, copy = writer.log_capture(config, "app.db", level, message, bound, kwargs, contextvars,
                                                  exception, stack, json_copy, CREATED)
            assert code == 0
            assert line == (want_console if console else want_json) + "\n"
            assert copy == (want_json if json_copy else None)
        writer.log(config, "app.db", level, message, bound, kwargs, contextvars, exception, stack, CREATED)
    assert writer.close(5) == 0
    assert writer.messages() == [want_json + "\n"] * 3 + [want_console + "\n"] * 3

    queued = _native._NativeStringWriter(0, paused=True)
    config = _native.RedactionConfig(patterns, replacement, backtracking) if patterns else None
    assert queued.render_enqueue_json(merged, "app.db", level, "svc", message, True, config=config,
                                      sensitive_keys=keys, stack=stack, timestamp=TS)
    assert queued.close(5) == 0
    assert queued.messages() == [want_json + "\n"]


# Sources past the few keys the random records hold, so the merge's lookups go past the scan, each
# source overlapping the others: bound keys overridden by call fields in place, context variables
# filling only the absent keys, the exception field last.
@pytest.mark.parametrize("n", [3, 40, 300])
def test_large_overlapping_sources_merge_as_the_tree_does(n):
    bound = {f"k{i}": i for i in range(n)}
    kwargs = {f"k{i}": -i for i in range(n // 2, n + n // 2)} | {"exc_info": True}
    contextvars = {f"k{i}": f"ctx{i}" for i in range(0, 2 * n, 3)} | {"exception": "ctx"}
    merged = _native.merge_fields(bound, kwargs, contextvars)
    merged["exception"] = "Traceback"
    want = _native._render_tree_line(merged, "l", "info", "svc", "m", _native.RedactionConfig([]), timestamp=TS)
    writer = _native._NativeStringWriter(0, paused=True)
    config = _native.RuntimeConfig("svc")
    _, line, _ = writer.log_capture(config, "l", "info", "m", bound, kwargs, contextvars, "Traceback", None, False,
                                    CREATED)
    assert line == want + "\n"


@pytest.mark.parametrize("value", ODD, ids=lambda v: type(v).__name__)
def test_odd_values_at_every_depth(value):
    writer = _native._NativeStringWriter(0, paused=True)
    config = _native.RuntimeConfig("svc", None, ["\\d{2}"])
    fields = {"top": value, "nested": {"password": value, "list": [value, {"deeper": value}]}}
    _, line, _ = writer.log_capture(config, "l", "info", "m", fields, {}, {}, None, None, False, CREATED)
    want = _native._render_tree_line(fields, "l", "info", "svc", "m", _native.RedactionConfig(["\\d{2}"]), timestamp=TS)
    assert line == want + "\n"
    assert _native.render_line_with_config(fields, "l", "info", "svc", "m", _native.RedactionConfig(["\\d{2}"]),
                                           timestamp=TS) == want


class LogsWhenConverted:
    """Converting it logs a record of its own, through another logger, level and configuration."""

    def __init__(self, writer):
        self.writer = writer

    def isoformat(self):
        config = _native.RuntimeConfig("inner", ["token"], ["7"])
        self.writer.log(config, "inner.logger", "error", "nested", {}, {}, {}, None, None, CREATED)
        return "converted"


def test_records_in_a_row_change_configuration_logger_and_level():
    # What a record writes after its fields is kept per thread for its configuration, logger and
    # level: every change of any of them, and a record logged from inside a conversion, must show.
    writer = _native._NativeStringWriter(0, paused=True)
    plain = _native.RuntimeConfig("svc")
    redacting = _native.RuntimeConfig("other", ["logger"], ["\\d"])
    rows = [(plain, "a", "info", {}), (plain, "a", "info", {"x": 1}), (plain, "b", "info", {}),
            (plain, "b", "error", {}), (redacting, "b1", "error", {}), (plain, "b1", "error", {}),
            (plain, "a", "info", {"at": LogsWhenConverted(writer)}), (plain, "a", "info", {})]
    for config, logger, level, fields in rows:
        _, line, _ = writer.log_capture(config, logger, level, "m", {}, fields, {}, None, None, False, CREATED)
        keys, patterns = (["logger"], ["\\d"]) if config is redacting else (None, None)
        fields = {k: "converted" if isinstance(v, LogsWhenConverted) else v for k, v in fields.items()}
        want = _native._render_tree_line(fields, logger, level, config.service, "m",
                                         _native.RedactionConfig(patterns or []), timestamp=TS,
                                         sensitive_keys=keys)
        assert line == want + "\n"
    assert writer.close(5) == 0
    nested = [json.loads(m) for m in writer.messages() if '"nested"' in m]
    assert [(r["logger"], r["level"], r["service"]) for r in nested] == [("inner.logger", "ERROR", "inner")]


def test_render_line_with_config_in_a_row_changes_config_service_logger_and_level():
    # render_line_with_config keeps the same per-thread members for its config (under the default
    # keys), service, logger and level: every change of any of them must show.
    plain, digits = _native.RedactionConfig([]), _native.RedactionConfig(["\\d"], "#")
    rows = [(plain, "svc", "a", "info", None), (plain, "svc", "a", "info", None), (digits, "svc", "a", "info", None),
            (digits, "svc1", "a", "info", None), (digits, "svc1", "a2", "info", None),
            (digits, "svc1", "a2", "error", None), (digits, "svc1", "a2", "error", ["logger"]),
            (plain, "svc1", "a2", "error", None), (_native.RedactionConfig([]), "svc", "a", "info", ["service"])]
    for config, service, logger, level, keys in rows:
        args = ({"x": 1}, logger, level, service, "m 7", config)
        assert (_native.render_line_with_config(*args, timestamp=TS, sensitive_keys=keys)
                == _native._render_tree_line(*args, timestamp=TS, sensitive_keys=keys))


# ---- sources passed again and again ----------------------------------------------------------------
# A logger passes the same bound and context-variable dicts record after record, and the writer may
# write such a dict as the text it rendered for it before. Whatever happened to the dicts between
# records (every way a dict changes, a dict dropped and another made, likely at the same address,
# keys colliding with the call's, with the exception, with the record's own keys), every line must
# be the one the tree makes from the dicts as they are now.
RUN_KEYS = st.sampled_from(["a", "b", "user", "password", "ann 123"])
ODD_KEYS = st.sampled_from(["message", "service", "exception", MARKER])
# Values a run may hold (small ints among them), and by "set", values it may not.
INERT = st.none() | st.booleans() | st.integers(-(2**30) + 1, 2**30 - 1) | st.floats() | st.text(max_size=6)
RUN_VALUES = INERT | st.integers(-(2**63), 2**63 - 1) | st.sampled_from(["ann 123456", "x\ud800", 2**70, Color.RED,
                                                                          [1, "a"]])
RUN_FIELDS = st.dictionaries(RUN_KEYS, INERT, max_size=4)
CALL_FIELDS = st.dictionaries(st.sampled_from(["a", "k", "user", "exception", "exc_info"]), INERT, max_size=2)
CHANGES = st.sampled_from(["keep", "set", "del", "clear", "update", "ior", "setdefault", "popitem", "new", "same"])


def change(source, how, key, value, other):
    """`source` changed as `how` says; "new" and "same" drop it for a new dict (usually at its address)."""
    if how == "set":
        source[key] = value
    elif how == "del":
        source.pop(key, None)
    elif how == "clear":
        source.clear()
    elif how == "update":
        source.update(other)
    elif how == "ior":
        source |= {key: value}
    elif how == "setdefault":
        source.setdefault(key, value)
    elif how == "popitem" and source:
        source.popitem()
    elif how in ("new", "same"):
        items = list(source.items()) if how == "same" else list(other.items())
        del source
        return {k: v for k, v in items}  # from the free list: likely at the dropped dict's address
    return source


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    start=st.tuples(RUN_FIELDS, RUN_FIELDS),
    steps=st.lists(st.tuples(st.sampled_from(["bound", "contextvars"]), CHANGES, RUN_KEYS | ODD_KEYS, RUN_VALUES,
                             RUN_FIELDS, CALL_FIELDS), min_size=1, max_size=10),
    exception=st.none() | st.just("Traceback"),
    policy=st.sampled_from(POLICIES[:3]), keys=st.sampled_from(KEY_LISTS), console=st.booleans(),
)
def test_repeated_sources_render_as_they_are_now(start, steps, exception, policy, keys, console):
    patterns, replacement, backtracking = policy
    config = _native.RuntimeConfig("svc", keys, patterns, replacement, backtracking, console, False)
    writer = _native._NativeStringWriter(0, paused=True)
    sources = {"bound": dict(start[0]), "contextvars": dict(start[1])}
    for which, how, key, value, other, kwargs in steps:
        # Records that had nothing to reuse (earlier examples, refused dicts) must not leave this
        # thread looking for runs only now and then: every step's records look.
        _native._set_field_cache(True)
        sources[which] = change(sources[which], how, key, value, other)
        merged = _native.merge_fields(sources["bound"], kwargs, sources["contextvars"])
        if exception is not None:
            merged["exception"] = exception
        want_json, want_console = tree_lines(merged, "app", "info", "m", None, patterns, replacement, backtracking,
                                             keys, False)
        # Three records: the first sees the dicts, the second renders their runs, the third uses them.
        for _ in range(3):
            _, line, _ = writer.log_capture(config, "app", "info", "m", sources["bound"], kwargs,
                                            sources["contextvars"], exception, None, False, CREATED)
            assert line == (want_console if console else want_json) + "\n"


def test_a_new_dict_at_a_dropped_one_s_address_is_rendered_anew():
    writer = _native._NativeStringWriter(0, paused=True)
    config = _native.RuntimeConfig("svc")
    reused = 0
    bound = {"region": "r0"}
    for i in range(1, 40):
        for _ in range(3):
            _, line, _ = writer.log_capture(config, "app", "info", "m", bound, {}, {}, None, None, False, CREATED)
            assert json.loads(line)["region"] == f"r{i - 1}"
        address = id(bound)
        del bound
        bound = {"region": f"r{i}"}  # from the free list, usually
        reused += id(bound) == address
    assert reused > 0  # otherwise this test shows nothing


def test_records_logged_while_rendering_another_use_the_same_sources():
    # The inner record is rendered while the outer one holds the thread's rendered sources.
    writer = _native._NativeStringWriter(0, paused=True)
    config = _native.RuntimeConfig("svc")
    bound, ctx = {"region": "eu"}, {"trace": "t1"}

    class Logs:
        def isoformat(self):
            bound["region"] = "changed"
            writer.log(config, "inner", "info", "m", bound, {}, ctx, None, None, CREATED)
            return "converted"

    for _ in range(3):
        writer.log(config, "outer", "info", "m", bound, {"at": 1}, ctx, None, None, CREATED)
    writer.log(config, "outer", "info", "m", bound, {"at": Logs()}, ctx, None, None, CREATED)
    writer.log(config, "outer", "info", "m", bound, {"at": 2}, ctx, None, None, CREATED)
    assert writer.close(5) == 0
    records = [json.loads(m) for m in writer.messages()]
    assert [(r["logger"], r["region"], r["at"] if "at" in r else None) for r in records[3:]] == [
        ("inner", "changed", None), ("outer", "eu", "converted"), ("outer", "changed", 2)]
