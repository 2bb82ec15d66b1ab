"""The render entry points: JSON record layout, console lines, redaction inside every render."""
import json
import math
import re
import shutil
import subprocess
import time

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quillframe import _native

TS = "2024-05-01T12:00:00.000001Z"
TIMESTAMP_FORM = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z")
DEFAULT_KEYS = _native._default_sensitive_keys()
FIXED_KEYS = {"logger", "level", "severity", "timestamp", "service", "stack", "message"}
MARKER = _native._redacted_marker_key()


def json_line(fields, level="info", **kw):
    kw.setdefault("timestamp", TS)
    return _native.render_line(fields, "app", level, "api", "hi", **kw)


def console_line(fields, level="info", colors=False, **kw):
    kw.setdefault("timestamp", TS)
    return _native.render_line_console(fields, "app", level, "api", "connected", colors, **kw)


def test_json_example_line():
    line = _native.render_line({"user": "ann", "password": "hunter2"}, "app.db", "info", "api", "connected",
                               timestamp=TS)
    assert line == (
        '{"user":"ann","password":"[REDACTED]","logger":"app.db","level":"INFO","severity":6,'
        '"timestamp":"2024-05-01T12:00:00.000001Z","service":"api","message":"connected"}'
    )


@pytest.mark.parametrize(
    "fields, kw, keys",
    [
        pytest.param({}, {}, ["logger", "level", "severity", "timestamp", "service", "message"], id="empty"),
        pytest.param({}, {"stack": "tb"}, ["logger", "level", "severity", "timestamp", "service", "stack", "message"],
                     id="stack-before-message"),
        pytest.param({"level": "x", "user": "ann"}, {}, ["level", "user", "logger", "severity", "timestamp", "service",
                                                         "message"], id="fixed-key-in-place"),
        pytest.param({"service": "own", "a": 1}, {}, ["service", "a", "logger", "level", "severity", "timestamp",
                                                      "message"], id="service-kept"),
        pytest.param({MARKER: 1, "n": {MARKER: 2}}, {}, ["n", "logger", "level", "severity", "timestamp", "service",
                                                         "message"], id="marker-dropped-at-top"),
        pytest.param({"stack": "own"}, {}, ["stack", "logger", "level", "severity", "timestamp", "service", "message"],
                     id="stack-field-without-stack"),
        pytest.param({"Message": 1, "message": 2}, {}, ["Message", "message", "logger", "level", "severity",
                                                        "timestamp", "service"], id="message-in-place-case-kept"),
    ],
)
def test_json_layout(fields, kw, keys):
    line = json_line(fields, **kw)
    assert not line.endswith("\n")
    record = json.loads(line)
    assert list(record) == keys
    assert line.count('"service":') == 1
    assert record["message"] == "hi" and record["logger"] == "app" and record["level"] == "INFO"
    assert record["service"] == fields.get("service", "api")
    assert record["stack"] == kw["stack"] if "stack" in kw else record.get("stack") == fields.get("stack")
    if "n" in fields:
        assert record["n"] == {MARKER: 2}


@pytest.mark.parametrize(
    "level, normalized, severity",
    [("warning", "WARN", 4), ("Fatal", "CRITICAL", 2), ("trace", "DEBUG", 7), ("notice", "NOTICE", 6)],
)
def test_json_level_and_severity(level, normalized, severity):
    record = json.loads(json_line({"level": 0, "severity": 0}, level=level))
    assert (record["level"], record["severity"]) == (normalized, severity)


@pytest.mark.parametrize(
    "kw, expected",
    [
        pytest.param({}, {"password": "[REDACTED]", "logger": "app", "note": "pin 1234"}, id="defaults"),
        pytest.param({"sensitive_keys": ["logger"]}, {"password": "p", "logger": "[REDACTED]"}, id="custom-list"),
        pytest.param({"sensitive_keys": []}, {"password": "p", "logger": "app"}, id="empty-list-disables"),
        pytest.param({"sensitive_keys": ("MESSAGE", "Stack")}, {"message": "[REDACTED]", "stack": "[REDACTED]"},
                     id="fixed-texts-by-name"),
        pytest.param({"sensitive_patterns": [r"\d{4}"]}, {"note": "pin [REDACTED]", "timestamp": TS}, id="pattern"),
        pytest.param({"sensitive_patterns": [r"(\d)\d{3}"], "pattern_replacement": "<$1>"}, {"note": "pin <1>"},
                     id="replacement-expansion"),
    ],
)
def test_json_redaction(kw, expected):
    record = json.loads(json_line({"password": "p", "note": "pin 1234"}, stack="tb", **kw))
    for key, value in expected.items():
        assert record[key] == value


def test_render_line_with_config_uses_the_compiled_patterns():
    config = _native.RedactionConfig([r"\d+"], "#")
    line = _native.render_line_with_config({"n": 12345, "f": 1.5, "t": "id 7"}, "app", "info", "api", "x9",
                                           config, timestamp=TS, sensitive_keys=[], stack="line 3")
    assert json.loads(line) == {"n": "#", "f": 1.5, "t": "id #", "logger": "app", "level": "INFO", "severity": 6,
                                "timestamp": TS, "service": "api", "stack": "line #", "message": "x#"}


def test_bad_pattern_raises_on_every_call():
    for _ in range(2):
        with pytest.raises(ValueError):
            json_line({}, sensitive_patterns=["(unclosed"])
        with pytest.raises(ValueError):
            console_line({}, sensitive_patterns=["(?=lookahead)"])
    # The fields are converted first: their error is the one raised.
    for render in (json_line, console_line):
        with pytest.raises(TypeError, match="^field keys must be strings$"):
            render({"ok": 1, 2: "x"}, sensitive_patterns=["(unclosed"])


def test_current_timestamp_when_none_given():
    record = json.loads(_native.render_line({}, "app", "info", "api", "hi"))
    assert TIMESTAMP_FORM.fullmatch(record["timestamp"])
    record = json.loads(json_line({}, timestamp="any text at all"))
    assert record["timestamp"] == "any text at all"


def test_surrogates_in_texts_are_repaired_not_refused():
    line = _native.render_line({"k": "\ud800"}, "lo\udfffg", "info", "svc\ud83d\ude00", "m\ud800",
                               timestamp="t\ud800", stack="s\udc00")
    record = json.loads(line)
    assert record["k"] == "\ufffd" and record["logger"] == "lo\ufffdg" and record["message"] == "m\ufffd"
    assert record["service"] == "svc\U0001f600" and record["stack"] == "s\ufffd" and record["timestamp"] == "t\ufffd"


REQUIRED = ({}, "app", "info", "api", "hi")


@pytest.mark.parametrize(
    "call, message, param",
    [
        (lambda: _native.render_line([], 1, "info", "api", "hi"), "'list' object is not an instance of 'dict'",
         "fields"),
        (lambda: _native.render_line({}, 1, 2, "api", "hi"), "'int' object is not an instance of 'str'", "logger"),
        (lambda: _native.render_line(*REQUIRED, sensitive_keys="password"), None, "sensitive_keys"),
        (lambda: _native.render_line(*REQUIRED, sensitive_patterns=[1]), "'int' object is not an instance of 'str'",
         "sensitive_patterns"),
        (lambda: _native.render_line(*REQUIRED, stack=b"x"), "'bytes' object is not an instance of 'str'", "stack"),
        (lambda: _native.render_line_with_config(*REQUIRED, None), "'None' is not an instance of 'RedactionConfig'",
         "config"),
        (lambda: _native.render_line_with_config(*REQUIRED, _native.RuntimeConfig("s")),
         "'RuntimeConfig' object is not an instance of 'RedactionConfig'", "config"),
        (lambda: _native.render_line_console(*REQUIRED, 1), "'int' object is not an instance of 'bool'", "colors"),
        (lambda: _native.render_console_with_config(*REQUIRED, True, {}),
         "'dict' object is not an instance of 'RedactionConfig'", "config"),
    ],
)
def test_argument_errors_name_the_parameter(call, message, param):
    with pytest.raises(TypeError) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    assert f"while processing '{param}'" in getattr(info.value, "__notes__", [])


def test_field_keys_must_be_strings():
    for render in (json_line, console_line):
        with pytest.raises(TypeError, match="^field keys must be strings$"):
            render({1: "x"})


def test_signatures_and_docs():
    import inspect

    assert str(inspect.signature(_native.render_line)) == (
        "(fields, logger, level, service, message, timestamp=None, sensitive_keys=None, sensitive_patterns=None, "
        "stack=None, pattern_replacement=None)")
    assert str(inspect.signature(_native.render_console_with_config)) == (
        "(fields, logger, level, service, message, colors, config, timestamp=None, sensitive_keys=None, stack=None)")
    assert _native.render_line_with_config.__doc__.endswith(
        "Hot-path render using a pre-built `RedactionConfig` (patterns compiled once).")
    assert _native.render_line_console.__doc__.endswith(
        "Render a colored, human-readable console line (patterns compiled per call).")
    assert _native.render_console_with_config.__doc__.endswith(
        "Hot-path console render using a pre-built `RedactionConfig`.")
    assert _native.merge_fields.__doc__.splitlines()[0] == "Merge a record's field sources into a Python dict."


# ---- console -------------------------------------------------------------------------------

EXAMPLE = {"user": "ann", "n": 3, "ok": True, "tags": ["a", "b"], "password": "x"}
EXAMPLE_TAIL = ' connected  user="ann"  n=3  ok=True  tags=["a", "b"]  password="[REDACTED]"'


@pytest.mark.parametrize(
    "level, colors, head",
    [
        ("info", False, "[INFO    ]"),
        ("info", True, "[INFO    ]\x1b[0m"),
        ("error", True, "\x1b[31m[ERROR   ]\x1b[0m"),
        ("warning", True, "\x1b[33m[WARN    ]\x1b[0m"),
        ("debug", True, "\x1b[2m[DEBUG   ]\x1b[0m"),
        ("critical", True, "\x1b[1;31m[CRITICAL]\x1b[0m"),
        ("notice", True, "[NOTICE  ]\x1b[0m"),
    ],
)
def test_console_colors_and_padding(level, colors, head):
    assert console_line(EXAMPLE, level, colors) == f"{TS} {head}{EXAMPLE_TAIL}"


@pytest.mark.parametrize(
    "fields, kw, tail",
    [
        pytest.param({"logger": 1, "timestamp": 2, "level": 3, "severity": 4, "message": 5, "service": "s"}, {},
                     '  service="s"', id="hidden-record-keys"),
        pytest.param({"stack": "own"}, {}, '  stack="own"', id="stack-field-shown"),
        pytest.param({"stack": "own"}, {"stack": "a\nb"}, "\n  a\n  b", id="stack-block-hides-field"),
        pytest.param({}, {"stack": "a\n"}, "\n  a\n  ", id="stack-trailing-line-feed"),
        pytest.param({"exception": "E\nF", "b": 1}, {"stack": "s"}, "  b=1\n  s\n  E\n  F", id="exception-block-last"),
        pytest.param({"exception": 5}, {}, "  exception=5", id="exception-number-is-a-field"),
        pytest.param({"f": float("nan"), "g": 1.0, "h": None, "big": 2**70}, {}, "  f=None  g=1.0  h=None  big="
                     + str(2**70), id="numbers"),
        pytest.param({"a b": 1, "": 2, "x:y": {"x:y": "v", "k": (1,)}}, {},
                     '  "a b"=1  ""=2  x:y={"x:y":"v", k:[1]}', id="keys"),
        pytest.param({"v": "a\tb"}, {}, '  v="a\\tb"', id="tab-in-value"),
        pytest.param({MARKER: 1, "token": {"deep": 1}}, {}, '  token="[REDACTED]"', id="redacted"),
    ],
)
def test_console_fields_and_blocks(fields, kw, tail):
    assert console_line(fields, **kw) == f"{TS} [INFO    ] connected{tail}"


def test_console_escapes_message_and_patterns():
    line = _native.render_line_console({"n": 1234}, "app", "info", "api", "a\x1bb\u202ec", False, timestamp=TS,
                                       sensitive_patterns=[r"\d{4}"], pattern_replacement="****")
    assert line == f'{TS} [INFO    ] a\\x1bb\\u202ec  n="****"'
    config = _native.RedactionConfig([r"\d{4}"], "****")
    assert _native.render_console_with_config({"n": 1234}, "app", "info", "api", "a\x1bb\u202ec", False, config,
                                              timestamp=TS) == line


ESCAPE_SET = ([chr(c) for c in range(0x20)] + [chr(c) for c in range(0x7F, 0xA0)]
              + ["\u061c", "\u200e", "\u200f", "\u2028", "\u2029"] + [chr(c) for c in range(0x202A, 0x202F)]
              + [chr(c) for c in range(0x2066, 0x206A)])


def visible_escape(ch):
    code = ord(ch)
    return {"\t": "\\t", "\n": "\\n", "\r": "\\r"}.get(ch) or (f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}")


@pytest.mark.parametrize("ch", ESCAPE_SET, ids=lambda ch: f"U+{ord(ch):04X}")
def test_console_escapes_every_escape_set_character(ch):
    esc = visible_escape(ch)
    line = _native.render_line_console({f"k{ch}": f"v{ch}", "n": {f"k{ch}": 1}}, "app", "info", "api", f"m{ch}",
                                       False, timestamp=f"t{ch}", stack=f"s{ch}")
    assert line == f't{esc} [INFO    ] m{esc}  "k{esc}"="v{esc}"  n={{"k{esc}":1}}' + (
        "\n  s\n  " if ch == "\n" else f"\n  s{esc}")


HOSTILE = {
    "clear": "\x1b[2J\x1b[H",
    "title": "\x1b]0;pwned\x07",
    "up": "\x1b[1A\rover",
    "bidi": "abc\u202edef\u2066x",
    "csi8": "\x9b31mred",
    "del": "a\x7fb\x08c",
}


@pytest.mark.skipif(shutil.which("tmux") is None, reason="needs tmux")
def test_hostile_console_line_displays_verbatim_in_a_terminal(tmp_path):
    line = _native.render_line_console(HOSTILE, "app\x1b[31m", "error", "api", "msg\x1b[2K\r", False, timestamp=TS)
    assert line.isprintable()  # no control, separator or bidi-format character reaches the terminal
    path = tmp_path / "line.txt"
    path.write_text(line + "\n", encoding="utf-8")
    sock = tmp_path / "tmux.sock"
    tmux = ["tmux", "-S", str(sock), "-f", "/dev/null"]
    subprocess.run(tmux + ["new-session", "-d", "-x", "400", "-y", "5", f"cat {path}; sleep 60"], check=True,
                   timeout=30, env={"PATH": "/usr/bin:/bin", "TERM": "xterm"})
    try:
        deadline = time.monotonic() + 20
        screen = ""
        while time.monotonic() < deadline:
            screen = subprocess.run(tmux + ["capture-pane", "-p", "-J"], check=True, timeout=30, capture_output=True,
                                    text=True).stdout
            if screen.strip():
                break
            time.sleep(0.05)
        assert screen.splitlines()[0].rstrip() == line
    finally:
        subprocess.run(tmux + ["kill-server"], timeout=30)


# ---- property: plain data renders to a parseable line with every secret gone ----------------

def is_sensitive(key):
    return key.lower() in DEFAULT_KEYS


def converted(value):
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, (list, tuple)):
        return [converted(v) for v in value]
    if isinstance(value, dict):
        return {k: "[REDACTED]" if is_sensitive(k) else converted(v) for k, v in value.items()}
    return value


keys = st.one_of(
    st.text(max_size=12),
    st.sampled_from(["Password", "TOKEN", "api_key", "Session_Id", "ssn", "user_password", "passwords"]),
)
leaves = st.none() | st.booleans() | st.integers() | st.floats() | st.text()
values = st.recursive(
    leaves,
    lambda inner: st.lists(inner, max_size=4) | st.tuples(inner, inner) | st.dictionaries(keys, inner, max_size=4),
    max_leaves=16,
)
top_level_keys = keys.filter(lambda k: k not in FIXED_KEYS and k != MARKER)


@settings(max_examples=200, deadline=None)
@given(st.dictionaries(top_level_keys, values, max_size=8))
def test_property_plain_fields_render_parseable_and_redacted(fields):
    record = json.loads(_native.render_line(fields, "app", "info", "api", "hi", timestamp=TS))
    assert list(record)[: len(fields)] == list(fields)
    for key, value in fields.items():
        if is_sensitive(key):
            assert record[key] == "[REDACTED]"
        else:
            assert record[key] == converted(value)
    assert record["service"] == "api" and record["message"] == "hi"
