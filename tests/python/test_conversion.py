import dataclasses
import datetime
import decimal
import enum
import json
import math
import os
import sys
import threading
import uuid

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from support import run_child

from quillframe import _native


class Color(enum.Enum):
    PAIR = (1, 2)


class Mode(enum.StrEnum):
    FAST = "fast"


class Rank(enum.IntEnum):
    HIGH = 3


class IntSub(int):
    def __repr__(self):
        return "not digits"

    def __index__(self):
        raise RuntimeError("never called")


class FloatSub(float):
    def __float__(self):
        raise RuntimeError("never called")


class StrSub(str):
    def __str__(self):
        return "overridden"


class DictSub(dict):
    def items(self):
        raise RuntimeError("never called")


class ListSub(list):
    def __iter__(self):
        raise RuntimeError("never called")

    def __getitem__(self, i):
        raise RuntimeError("never called")


@dataclasses.dataclass
class Point:
    y: int
    x: object = None


class FloatLike:
    def __float__(self):
        raise RuntimeError("never called")

    def __index__(self):
        raise RuntimeError("never called")


class UUID:  # named like uuid.UUID, with hex and int: converted through str()
    hex = "h"
    int = 1

    def __str__(self):
        return "fake-uuid"


CONVERSIONS = [
    ("none", None, None),
    ("true", True, True),
    ("int", -7, -7),
    ("int64 max", 2**63 - 1, 2**63 - 1),
    ("int64 min", -(2**63), -(2**63)),
    ("2**63 is big", 2**63, 2**63),
    ("big negative", -(2**100), -(2**100)),
    ("float", 2.5, 2.5),
    ("nan", math.nan, None),
    ("inf", math.inf, None),
    ("-inf", -math.inf, None),
    ("str", "héllo", "héllo"),
    ("tuple", (1, 2), [1, 2]),
    ("nested", {"a": [1, {"b": (None,)}]}, {"a": [1, {"b": [None]}]}),
    ("str enum", Mode.FAST, "fast"),
    ("int enum", Rank.HIGH, 3),
    ("enum with tuple value", Color.PAIR, [1, 2]),
    ("int subclass ignores overrides", IntSub(5), 5),
    ("big int subclass uses int.__repr__", IntSub(2**70), 2**70),
    ("float subclass", FloatSub(1.25), 1.25),
    ("float subclass inf", FloatSub(math.inf), None),
    ("str subclass reads storage", StrSub("raw"), "raw"),
    ("dict subclass reads storage", DictSub(a=1), {"a": 1}),
    ("list subclass reads storage", ListSub([1, 2]), [1, 2]),
    ("date", datetime.date(2024, 1, 2), "2024-01-02"),
    ("datetime", datetime.datetime(2024, 1, 2, 3, 4, 5), "2024-01-02T03:04:05"),
    ("time", datetime.time(1, 2), "01:02:00"),
    ("uuid", uuid.UUID(int=5), "00000000-0000-0000-0000-000000000005"),
    ("uuid-like by name", UUID(), "fake-uuid"),
    ("dataclass in field order", Point(1, "a"), {"y": 1, "x": "a"}),
    ("decimal", decimal.Decimal("1.5"), "<unsupported: Decimal>"),
    ("set", {1}, "<unsupported: set>"),
    ("bytes", b"x", "<unsupported: bytes>"),
    ("object", object(), "<unsupported: object>"),
    ("__float__ and __index__ not called", FloatLike(), "<unsupported: FloatLike>"),
    ("dataclass class itself", Point, "<unsupported: type>"),
    ("lone surrogate", "a\ud800b", "a\ufffdb"),
    ("surrogate pair", "\ud83d\ude00", "\U0001f600"),
    ("int key collapses with str key", {1: "a", "1": "b"}, {"1": "b"}),
    ("scalar keys as JSON", {None: 1, True: 2, 2.5: 3, math.nan: 4}, {"null": 1, "true": 2, "2.5": 3, "null": 4}),
    ("container keys", {(1, 2): 1, frozenset(): 2}, {"<unsupported: tuple>": 1, "<unsupported: frozenset>": 2}),
    ("big int key", {2**70: 1}, {"1180591620717411303424": 1}),
    ("enum key", {Mode.FAST: 1, Rank.HIGH: 2}, {"fast": 1, "3": 2}),
    ("surrogate key is not plain", {"\ud800": 1, "\ufffd": 2}, {"\ufffd": 2}),
    ("first position, last value", {"a": 1, 1: 2, "b": 3, "1": 4}, {"a": 1, "1": 4, "b": 3}),
]


@pytest.mark.parametrize("obj, expected", [c[1:] for c in CONVERSIONS], ids=[c[0] for c in CONVERSIONS])
def test_convert_value(native, obj, expected):
    got = native._convert_value_debug(obj)
    assert got == expected
    assert type(got) is type(expected)
    if isinstance(expected, dict):
        assert list(got) == list(expected)
    assert json.loads(native._render_json_debug(obj)) == expected


def nested_list(depth, leaf):
    outer = cur = []
    for _ in range(depth - 1):
        inner = []
        cur.append(inner)
        cur = inner
    cur.append(leaf)
    return outer


def leaf_at_depth(value, depth):
    for _ in range(depth - 1):
        (value,) = value
    return value


def test_depth_limit(native):
    seventy = nested_list(70, 1)
    got = native._convert_value_debug(seventy)
    assert leaf_at_depth(got, 65) == "<max depth exceeded>"
    assert native._conversion_stats(seventy) == {"nodes": 65, "max_depth": 65}
    # The depth test comes first: even None at depth 65 is the placeholder.
    assert leaf_at_depth(native._convert_value_debug(nested_list(64, None)), 65) == "<max depth exceeded>"
    assert leaf_at_depth(native._convert_value_debug(nested_list(63, None)), 64) is None


@pytest.mark.parametrize("kind", ["list", "dict"])
def test_ten_thousand_deep_container_keeps_the_limit(native, kind):
    deep = leaf = [] if kind == "list" else {}
    for _ in range(10_000):
        nxt = [] if kind == "list" else {}
        if kind == "list":
            leaf.append(nxt)
        else:
            leaf["k"] = nxt
        leaf = nxt
    assert native._conversion_stats(deep) == {"nodes": 65, "max_depth": 65}
    assert "<max depth exceeded>" in json.dumps(json.loads(native._render_json_debug(deep)))


def test_cycles(native):
    d = {}
    d["self"] = d
    assert native._convert_value_debug(d) == {"self": "<cycle: dict>"}
    lst = [1]
    lst.append(lst)
    assert native._convert_value_debug(lst) == [1, "<cycle: list>"]
    p = Point(1)
    p.x = [p]
    assert native._convert_value_debug(p) == {"y": 1, "x": ["<cycle: Point>"]}
    x = [1]
    assert native._convert_value_debug([x, x]) == [[1], [1]]
    sub = DictSub()
    sub["me"] = sub
    assert native._convert_value_debug(sub) == {"me": "<cycle: DictSub>"}


def test_int_beyond_digit_limit(native):
    huge = 10 ** (sys.get_int_max_str_digits() + 10)
    assert native._convert_value_debug(huge) == "<unsupported: int>"
    assert native._convert_value_debug([IntSub(huge)]) == ["<unsupported: IntSub>"]


def test_big_int_encodes_unquoted(native):
    assert native._render_json_debug(2**63) == "9223372036854775808"
    assert native._render_json_debug(-(2**63)) == "-9223372036854775808"
    assert native._render_json_debug([1e16, 1e15, 0.1 + 0.2, -0.0]) == "[1e+16,1000000000000000.0,0.30000000000000004,-0.0]"


# ---- hostile objects ------------------------------------------------------------------------


def raiser(exc):
    def method(*args):
        raise exc

    return method


def make(name, **attrs):
    return type(name, (), attrs)()


def hostile_dataclass(exc):
    @dataclasses.dataclass(eq=False)  # hashable, so it can be a dict key
    class Record:
        a: int = 0

    obj = Record()
    Record.a = property(raiser(exc))  # a data descriptor wins over the instance's own value
    return obj


class BaseFailure(BaseException):
    pass


# (case, type name, factory taking the exception user code raises)
HOSTILE = [
    ("isoformat", "Stamp", lambda e: make("Stamp", isoformat=raiser(e))),
    ("enum value", "Member", lambda e: make("Member", __members__={}, value=property(raiser(e)))),
    ("uuid str", "UUID", lambda e: make("UUID", hex=1, int=1, __str__=raiser(e))),
    ("dataclass attribute", "Record", hostile_dataclass),
    ("metaclass attribute test", "Odd", lambda e: type("Meta", (type,), {"__getattribute__": raiser(e)})("Odd", (), {})()),
]
ONLY_EXCEPTION = [
    ("isoformat not a str", "Stamp", lambda e: make("Stamp", isoformat=lambda self: 5)),
    ("dataclass fields", "Data", lambda e: make("Data", __dataclass_fields__={"a": 1})),
]


@pytest.mark.parametrize("type_name, factory", [h[1:] for h in HOSTILE + ONLY_EXCEPTION], ids=[h[0] for h in HOSTILE + ONLY_EXCEPTION])
def test_exception_from_user_code_becomes_placeholder(native, type_name, factory):
    obj = factory(ValueError("boom"))
    assert native._convert_value_debug([obj]) == [f"<unsupported: {type_name}>"]
    assert native._convert_value_debug({"k": obj}) == {"k": f"<unsupported: {type_name}>"}


@pytest.mark.parametrize("exc", [KeyboardInterrupt, BaseFailure])
@pytest.mark.parametrize("factory", [h[2] for h in HOSTILE], ids=[h[0] for h in HOSTILE])
def test_base_exception_propagates_through_containers(native, factory, exc):
    obj = factory(exc("stop"))
    with pytest.raises(exc):
        native._convert_value_debug([1, {"a": (obj,)}])
    with pytest.raises(exc):
        native._render_json_debug({obj: 1})  # from a dict key too


def test_mutation_during_conversion_uses_the_start(native):
    data = {"a": 1}
    items = [None, 1, 2, 3]

    class Mutator:
        def isoformat(self):
            data["b"] = 2
            data.pop("a", None)
            items.clear()
            return "m"

    data["m"] = Mutator()
    # The dict's items snapshot was taken first: changes made while converting have no effect.
    assert native._convert_value_debug(data) == {"a": 1, "m": "m"}
    # A list that shrinks while walked ends at its new length.
    items[:] = [Mutator(), 1, 2, 3]
    assert native._convert_value_debug(items) == ["m"]

    grow = [None, 1]

    class Grower:
        def isoformat(self):
            grow.extend(range(100))
            return "g"

    grow[0] = Grower()
    assert native._convert_value_debug(grow) == ["g", 1]


class Stamp:
    def isoformat(self):
        return "s"  # Python code: with a GIL, a chance for the mutating thread to run mid-walk


def test_list_mutated_by_another_thread(native):
    marker = Stamp()
    baseline = sys.getrefcount(marker)
    shared = [marker] * 1000
    stop = threading.Event()
    rounds = [0]

    def mutate():
        i = 0
        while not stop.is_set():
            i += 1
            rounds[0] = i
            if len(shared) > 3000:
                del shared[1000:]
            elif i % 3 == 0:
                del shared[-200:]
            elif i % 3 == 1:
                shared.extend([marker, decimal.Decimal(i), [marker]] * 70)
            else:
                shared[i % 997 :] = [marker] * 5

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    t = threading.Thread(target=mutate)
    t.start()
    try:
        allowed = ("s", ["s"], "<unsupported: Decimal>")
        # Convert until the mutator has done plenty of rounds meanwhile (bounded either way).
        for n in range(20_000):
            if n >= 300 and rounds[0] >= 20_000:
                break
            got = native._convert_value_debug(shared)
            assert all(x in allowed for x in got)
    finally:
        stop.set()
        t.join(timeout=30)
        sys.setswitchinterval(interval)
    assert not t.is_alive()
    shared.clear()
    assert sys.getrefcount(marker) == baseline


@pytest.mark.thread_unsafe(reason="counts references to module-level objects that its copies on other threads take too")
def test_no_reference_leaked(native):
    objs = [object(), Point(1), datetime.date(2024, 1, 1), 2**80, "text", Color.PAIR]
    before = [sys.getrefcount(o) for o in objs]
    for _ in range(100):
        native._convert_value_debug([objs, {"k": objs}, tuple(objs)])
        native._render_json_debug(objs)
    assert [sys.getrefcount(o) for o in objs] == before


# ---- the debugging functions ----------------------------------------------------------------


def test_conversion_stats(native):
    stats = native._conversion_stats([1, [2, 3], {"a": 4}])
    assert list(stats.items()) == [("nodes", 7), ("max_depth", 3)]
    assert native._conversion_stats(None) == {"nodes": 1, "max_depth": 1}


def test_round_trip_of_big_int_through_json(native):
    got = native._convert_value_debug(2**100)
    assert got == 2**100 and type(got) is int


@pytest.mark.parametrize("fn", ["_convert_value_debug", "_conversion_stats", "_render_json_debug"])
def test_signature_and_arguments(native, fn):
    f = getattr(native, fn)
    assert f.__text_signature__ == "(obj)"
    assert f(obj=1) == f(1)
    with pytest.raises(TypeError, match=rf"^{fn}\(\) missing 1 required positional argument: 'obj'$"):
        f()
    with pytest.raises(TypeError, match=rf"^{fn}\(\) got an unexpected keyword argument 'x'$"):
        f(1, x=2)


def test_field_keys_must_be_strings(native):
    with pytest.raises(TypeError, match="^field keys must be strings$"):
        native.render_line({1: "x"}, "app", "info", "svc", "msg")
    line = native.render_line({"\ud800": 1, "a": 2, "\ufffd": 3}, "app", "info", "svc", "msg")
    record = json.loads(line)
    assert list(record)[:2] == ["\ufffd", "a"] and record["\ufffd"] == 3


json_data = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False, allow_infinity=False) | st.text(),
    lambda children: st.lists(children) | st.dictionaries(st.text(), children),
    max_leaves=40,
)


@settings(max_examples=150, deadline=None)
@given(json_data)
def test_render_json_round_trips(data):
    line = _native._render_json_debug(data)
    assert "\n" not in line and "\r" not in line
    assert json.loads(line) == data
    assert _native._convert_value_debug(data) == data


def float_layout(x):
    """The JSON number layout from Python's own shortest digits: fixed from 1e-5 to below 1e16."""
    if x == 0:
        return "-0.0" if math.copysign(1, x) < 0 else "0.0"
    sign, digits, exponent = decimal.Decimal(repr(x)).as_tuple()
    text = "".join(map(str, digits)).rstrip("0") or "0"
    exp = len(digits) - 1 + exponent  # of the leading digit
    head = "-" if sign else ""
    if -5 <= exp <= 15:
        if exp >= len(text) - 1:
            return head + text + "0" * (exp + 1 - len(text)) + ".0"
        if exp >= 0:
            return head + text[: exp + 1] + "." + text[exp + 1:]
        return head + "0." + "0" * (-exp - 1) + text
    return head + text[0] + ("." + text[1:] if len(text) > 1 else "") + "e" + ("-" if exp < 0 else "+") + str(abs(exp))


SHORT_DECIMALS = st.builds(lambda m, places: m / 10**places, st.integers(-(10**16), 10**16), st.integers(0, 8))


@settings(max_examples=3000, deadline=None)
@given(st.floats(allow_nan=False, allow_infinity=False) | SHORT_DECIMALS
       | st.sampled_from([0.1, 0.3, 0.1 + 0.2, 12.5, 1e15 - 0.5, 999999999999999.9, 123456789012345.6, 5e-324,
                          1e-5, 1.5e-5, 1e16, 2.0**53, 2.0**53 + 2, 1e21, 1e22, 1e23]))
def test_float_layout_is_the_shortest_digits(x):
    assert _native._render_json_debug(x) == float_layout(x)


# ---- deep values on a small thread stack -------------------------------------------------------------

SMALL_STACK = """
    import json, sys, threading
    from quillframe import _native
    stack_size = int(sys.argv[1])

    def nested(depth, key=""):
        value = 0
        for _ in range(depth - 1):
            value = {key: value} if key is not None else [value]
        return value

    config = _native.RuntimeConfig("svc")
    console = _native.RuntimeConfig("svc", console=True)
    writer = _native._NativeStringWriter(0, target="null")
    routes = {
        "log": lambda v: writer.log_capture(config, "l", "info", "m", {}, {"v": v}, {}, None, None, False)[1],
        "log-console-json-copy": lambda v: writer.log_capture(console, "l", "info", "m", {}, {"v": v}, {}, None, None,
                                                              True)[2],
        "render_line": lambda v: _native.render_line({"v": v}, "l", "info", "svc", "m"),
        "conversion": lambda v: json.dumps(_native._convert_value_debug(v)),
    }
    outcomes = []

    def run():
        for depth in range(63, 71):
            for shape in ("k", 1, None):  # plain keys, a non-str key (the tree path), lists
                for route, call in routes.items():
                    case = f"{route} depth={depth} shape={shape!r}"
                    print(case, flush=True)  # the last case printed names a crash
                    try:
                        text = call(nested(depth, shape))
                        outcomes.append((case, "rendered", "<max depth exceeded>" in text or depth <= 64))
                    except RecursionError:
                        outcomes.append((case, "raised", True))

    threading.stack_size(stack_size)
    t = threading.Thread(target=run)
    t.start()
    t.join(60)
    writer.close(stall_timeout=10)
    print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("stack_size", [53248, 57344, 61440, 65536])  # from the least Python allows
def test_deep_values_on_a_small_thread_stack_never_crash(stack_size):
    # Each route writes the depth placeholder where the C stack runs short (or the call raises
    # RecursionError); before, a 64-deep dict on a 56 KiB stack died with SIGSEGV.
    # Under LeakSanitizer (the ASan lane) the interpreter itself leaves objects behind once a thread
    # has run short of stack (json.dumps alone does): leaks are not this test's concern.
    asan = os.environ.get("ASAN_OPTIONS")
    done = run_child(SMALL_STACK, stack_size, timeout=120,
                     env={"ASAN_OPTIONS": asan + ":detect_leaks=0"} if asan else None)
    assert done.returncode == 0, done.stdout[-300:] + done.stderr[-2000:]
    outcomes = json.loads(done.stdout.splitlines()[-1])
    assert len(outcomes) == 8 * 3 * 4
    assert all(ok for _, _, ok in outcomes), [o for o in outcomes if not o[2]]
