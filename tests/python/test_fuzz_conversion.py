"""Fuzz of the conversion and the renderers with generated objects: nested, cyclic and hostile.

Hypothesis builds trees of ordinary values, subclasses of the built-in types, odd dictionary keys,
objects whose hooks raise or mutate the containers being converted, and cycles wired in after the
fact. Whatever the object, the conversion never raises (except for exceptions that do not derive
from Exception), gives a JSON-shaped tree, encodes to JSON that reads back to that tree, and the
renderers give parseable JSON lines and terminal-safe console lines with every secret gone.

`dev/run fuzz` runs this file in the ASan+UBSan build with QF_FUZZ_EXAMPLES examples per property.
"""

import dataclasses
import datetime
import enum
import json
import math
import os
import re
import uuid

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from quillframe import _native

EXAMPLES = int(os.environ.get("QF_FUZZ_EXAMPLES", "150"))
fuzz_settings = settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=list(HealthCheck))


# ---- hostile and odd objects --------------------------------------------------------------------


class Str(str):
    def __str__(self):
        raise RuntimeError("str subclass refuses __str__")


class Int(int):
    def __repr__(self):
        return "not a number"


class Float(float):
    pass


class HugeInt(int):
    """More digits than int.__repr__ may produce: the conversion must fall back to a placeholder."""

    def __repr__(self):
        return "HugeInt(10**5000)"


class Dict(dict):
    def items(self):
        raise RuntimeError("dict subclass refuses items")


class List(list):
    def __iter__(self):
        raise RuntimeError("list subclass refuses iteration")


class Colour(enum.Enum):
    RED = "red"
    PAIR = (1, 2)


@dataclasses.dataclass
class Record:
    a: object
    b: object = None


class RaisingIso:
    def isoformat(self):
        raise ValueError("no isoformat")


class WrongIso:
    def isoformat(self):
        return 42


class Shrinker:
    """Empties the list it sits in when the conversion asks for its isoformat."""

    def __init__(self):
        self.home = None

    def isoformat(self):
        if self.home is not None:
            self.home.clear()
        return "shrunk"


class Grower:
    """Appends to the list it sits in while that list is being walked."""

    def __init__(self):
        self.home = None

    def isoformat(self):
        if self.home is not None and len(self.home) < 50:
            self.home.append("late")
        return "grown"


class Slotted:
    __slots__ = ("x",)


leaves = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.integers(min_value=2**62, max_value=2**70) | st.integers(min_value=-(2**70), max_value=-(2**62)),
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(max_size=20),
    st.text(alphabet=st.sampled_from(["\ud800", "\udfff", "\x1b", "\u202e", "\x00", "é", "a", "\n"]), max_size=8),
    st.builds(Str, st.text(max_size=8)),
    st.builds(Int, st.integers()),
    st.builds(Float, st.floats()),
    st.sampled_from(
        [Colour.RED, Colour.PAIR, datetime.date(2024, 1, 2), datetime.datetime(2024, 1, 2, 3, 4, 5),
         uuid.UUID(int=7), b"bytes", {1, 2}, frozenset(), 3j, RaisingIso(), WrongIso(), Slotted(), object(),
         HugeInt(10**5000), Int(2**80), type, len]
    ),
    st.builds(Shrinker),
    st.builds(Grower),
)

keys = st.one_of(
    st.text(max_size=10), st.sampled_from(["password", "Token", "API_KEY", "_quillframe_redacted", "\ud800"]),
    st.integers(), st.none(), st.booleans(), st.floats(allow_nan=False), st.tuples(st.integers()),
    st.builds(Str, st.text(max_size=5)),
)


def containers(children):
    return st.one_of(
        st.lists(children, max_size=5),
        st.lists(children, max_size=5).map(tuple),
        st.lists(children, max_size=3).map(List),
        st.dictionaries(keys, children, max_size=5),
        st.dictionaries(st.text(max_size=5), children, max_size=3).map(Dict),
        st.builds(Record, children, children),
    )


trees = st.recursive(leaves, containers, max_leaves=40)


def wire(obj, data):
    """Makes cycles and gives the mutating objects their homes, choosing with `data`. Returns the
    object and whether converting it changes it (then two conversions may differ)."""
    found = []
    mutating = []

    def walk(o, ancestors, depth):
        if depth > 30 or id(o) in ancestors:
            return
        if isinstance(o, (Shrinker, Grower)):
            o.home = ancestors[-1][1] if ancestors and isinstance(ancestors[-1][1], list) else None
            mutating.append(o.home is not None)
        if type(o) in (list, dict):
            found.append((o, [a for _, a in ancestors]))
        inner = ancestors + [(id(o), o)]
        if type(o) in (list, tuple, List):
            for x in list.__iter__(o) if isinstance(o, list) else o:
                walk(x, inner, depth + 1)
        elif isinstance(o, dict):
            for x in dict.values(o):
                walk(x, inner, depth + 1)
        elif isinstance(o, Record):
            walk(o.a, inner, depth + 1)
            walk(o.b, inner, depth + 1)

    walk(obj, [], 0)
    for container, ancestors in found:
        if ancestors and data.draw(st.booleans()):
            target = data.draw(st.sampled_from(ancestors + [container]))
            if isinstance(container, list):
                container.append(target)
            else:
                container["cycle"] = target
    return obj, any(mutating)


def deep(n):
    v = "bottom"
    for _ in range(n):
        v = [v]
    return v


# ---- what a converted tree may hold -------------------------------------------------------------


def json_shaped(v, depth=1):
    """The tree a conversion returns: JSON types only, finite floats, str keys, no Python object."""
    assert depth <= 65
    if v is None or type(v) in (bool, int, str):
        return
    if type(v) is float:
        assert math.isfinite(v)
        return
    if type(v) is list:
        for x in v:
            json_shaped(x, depth + 1)
        return
    assert type(v) is dict, type(v)
    for k, x in v.items():
        assert type(k) is str
        json_shaped(x, depth + 1)


def stats_of(v, depth=1):
    nodes, deepest = 1, depth
    children = v if type(v) is list else v.values() if type(v) is dict else ()
    for x in children:
        n, d = stats_of(x, depth + 1)
        nodes += n
        deepest = max(deepest, d)
    return nodes, deepest


def secrets_gone(v, keys=_native._default_sensitive_keys()):
    lowered = {k.lower() for k in keys}
    if type(v) is list:
        for x in v:
            secrets_gone(x, keys)
    elif type(v) is dict:
        for k, x in v.items():
            if k.lower() in lowered and k.isascii():
                assert x == "[REDACTED]", (k, x)
            else:
                secrets_gone(x, keys)


# Raw characters a console line may never hold; ESC only inside the renderer's color sequences.
UNSAFE = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]")
COLORS = re.compile(r"\x1b\[(?:1;31|31|33|2|0)m")


@fuzz_settings
@given(st.data())
def test_conversion_of_any_object(data):
    obj, mutating = wire(data.draw(trees), data)
    converted = _native._convert_value_debug(obj)
    json_shaped(converted)
    decoded = json.loads(_native._render_json_debug(obj))
    json_shaped(decoded)
    stats = _native._conversion_stats(obj)
    assert list(stats) == ["nodes", "max_depth"]
    if not mutating:  # the same object converts the same way every time
        assert decoded == converted
        assert (stats["nodes"], stats["max_depth"]) == stats_of(converted)


@fuzz_settings
@given(st.data())
def test_render_line_of_any_fields(data):
    fields, _ = wire(data.draw(st.dictionaries(st.text(max_size=10) | st.sampled_from(["password", "level", "stack"]),
                                               trees, max_size=6)), data)
    stack = data.draw(st.none() | st.text(max_size=20))
    line = _native.render_line(fields, "app", data.draw(st.sampled_from(["info", "warning", "x\x1b"])), "svc",
                               data.draw(st.text(max_size=20)), timestamp="t", stack=stack,
                               sensitive_patterns=[r"\d{4,}"], pattern_replacement="#")
    record = json.loads(line)
    json_shaped(record)
    assert list(record)[-1] == "message"
    assert "_quillframe_redacted" not in record
    secrets_gone(record)
    no_long_numbers(record)


def no_long_numbers(v):
    """The pattern \\d{4,} left no match in any string, key or integer (floats are never redacted)."""
    if type(v) is str:
        assert not re.search(r"\d{4,}", v), v
    elif type(v) is int:
        assert abs(v) < 1000, v
    elif type(v) is list:
        for x in v:
            no_long_numbers(x)
    elif type(v) is dict:
        for k, x in v.items():
            no_long_numbers(k)
            no_long_numbers(x)


@fuzz_settings
@given(st.data())
def test_console_line_of_any_fields_is_terminal_safe(data):
    fields, _ = wire(data.draw(st.dictionaries(st.text(max_size=10) | st.sampled_from(["exception", "stack"]), trees,
                                               max_size=6)), data)
    colors = data.draw(st.booleans())
    level = data.draw(st.sampled_from(["critical", "error", "warning", "debug", "info", "\x1b[31m"]))
    stack = data.draw(st.none() | st.text(max_size=20))
    line = _native.render_line_console(fields, "app", level, "svc", data.draw(st.text(max_size=30)), colors,
                                       timestamp=data.draw(st.text(max_size=10)), stack=stack)
    bare = line
    if colors:  # the color and the reset come right after the timestamp, and nowhere else
        head, reset, rest = line.partition("\x1b[0m")
        assert reset and "\x1b" not in rest, repr(line)
        bare = COLORS.sub("", head) + rest
    assert "\x1b" not in bare and not UNSAFE.search(bare), repr(line)
    line.encode("utf-8")  # no lone surrogate reached the line
    for piece in bare.split("\n")[1:]:
        assert piece.startswith("  "), repr(line)  # only the blocks start new lines


@pytest.mark.parametrize(
    "obj, expected",
    [
        pytest.param(deep(70), 65, id="deep-list"),
        pytest.param({"a": deep(62)}, 64, id="deep-at-the-limit"),
    ],
)
def test_depth_is_capped(obj, expected):
    assert _native._conversion_stats(obj)["max_depth"] == expected
    json.loads(_native._render_json_debug(obj))


def test_mutation_during_conversion_ends_the_walk():
    shrinker, grower = Shrinker(), Grower()
    shrinking, growing = [shrinker, 1, 2, 3], [grower, 1]
    shrinker.home, grower.home = shrinking, growing
    assert _native._convert_value_debug(shrinking) == ["shrunk"]
    assert _native._convert_value_debug(growing) == ["grown", 1]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_non_exception_errors_propagate_from_any_depth(exc):
    class Raiser:
        def isoformat(self):
            raise exc

    with pytest.raises(exc):
        _native._convert_value_debug({"a": [1, (2, Record(Raiser()))]})
    with pytest.raises(exc):
        _native.render_line({"k": [Raiser()]}, "a", "info", "s", "m")


# ---- what the libFuzzer targets found (fuzz/corpus/*/regress-*) ----------------------------------
# A value pattern must never split a character: the rendered line has to stay UTF-8.


@pytest.mark.parametrize(
    "patterns, backtracking, text, expected",
    [
        pytest.param([r"\B"], False, "aé€", "aé|€|", id="empty-match-inside-a-character"),
        pytest.param([r"(?=x)|\B"], True, "aé€", "aé|€|", id="empty-match-backtracking"),
        pytest.param([r"\Q\C\E"], False, "a\\Cé", "a|é", id="quoted-backslash-c-is-literal"),
    ],
)
def test_value_patterns_keep_lines_utf8(patterns, backtracking, text, expected):
    config = _native.RedactionConfig(patterns, "|", backtracking)
    line = _native.render_line_with_config({"v": text}, "a", "info", "s", "m", config, "t")
    assert json.loads(line)["v"] == expected


@pytest.mark.parametrize(
    "pattern, backtracking, message",
    [
        pytest.param(r"\C", False, r"invalid escape sequence: \C", id="linear"),
        pytest.param(r"a\C+", True, r"using \C is disabled", id="backtracking"),
        pytest.param(r"(?<=x)\C", True, r"using \C is disabled", id="look-behind"),
        pytest.param(r"\Q\E\C", False, r"invalid escape sequence: \C", id="after-an-empty-quote"),
    ],
)
def test_any_byte_escape_is_refused(pattern, backtracking, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        _native.validate_patterns([pattern], backtracking)
    with pytest.raises(ValueError):  # the per-call patterns of render_line are linear only
        _native.render_line({"v": "é"}, "a", "info", "s", "m", sensitive_patterns=[pattern])
    assert _native.validate_patterns([r"\\C"]) == 1  # an escaped backslash, then C


def test_braced_group_name_with_nul_names_no_group():
    config = _native.RedactionConfig([r"(?=x)(?P<rest>.+)"], "[${rest\x00zz}]", True)
    line = _native.render_line_with_config({"v": "xyz"}, "a", "info", "s", "m", config, "t")
    assert json.loads(line)["v"] == "[]"
