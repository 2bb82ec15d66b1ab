"""Redaction constants, validate_patterns, RedactionConfig and RuntimeConfig."""
import threading

import pytest

from quillframe import _native

DEFAULT_KEYS = [
    "password", "passwd", "secret", "token", "api_key", "apikey", "access_token", "refresh_token",
    "authorization", "cookie", "session_id", "credit_card", "ssn", "private_key",
]
TOO_LARGE = r"\pL{1000}"  # past RE2's program budget


def test_constants():
    keys = _native._default_sensitive_keys()
    assert keys == DEFAULT_KEYS
    keys.append("mine")
    keys[0] = "changed"
    assert _native._default_sensitive_keys() == DEFAULT_KEYS  # a fresh list each call
    assert _native._redacted_marker_key() == "_quillframe_redacted"


@pytest.mark.parametrize("patterns, backtracking, count", [
    ([], False, 0),
    ([r"\d+", "(?P<name>x)"], False, 2),
    (["(?=x)", r"(a)\1", "(?<=a)b"], True, 3),
    ([TOO_LARGE], True, 1),  # RE2 refuses it for its size, PCRE2 takes it
    (("a", "b"), False, 2),  # any sequence
])
def test_validate_patterns_counts(patterns, backtracking, count):
    assert _native.validate_patterns(patterns, allow_backtracking=backtracking) == count


@pytest.mark.parametrize("patterns, backtracking, message", [
    (["("], False, "missing ): ("),
    (["(?=x)"], False, "invalid perl operator: (?="),
    ([r"(a)\1"], False, r"invalid escape sequence: \1"),
    ([TOO_LARGE], False, "Compiled regex exceeds size limit of 8388608 bytes."),
    (["("], True, "Parsing error at position 1: missing closing parenthesis"),
    (["ok", "[", "("], False, "missing ]: ["),  # the first failure is reported
])
def test_validate_patterns_errors(patterns, backtracking, message):
    with pytest.raises(ValueError) as info:
        _native.validate_patterns(patterns, backtracking)
    assert str(info.value) == message


@pytest.mark.parametrize("call, message, note", [
    (lambda: _native.validate_patterns("abc"), "a 'str' cannot be taken as a list of items", "patterns"),
    (lambda: _native.validate_patterns([1]), "'int' object is not an instance of 'str'", "patterns"),
    (lambda: _native.validate_patterns(5), "'int' object is not an instance of 'Sequence'", "patterns"),
    (lambda: _native.validate_patterns([], 1), "'int' object is not an instance of 'bool'", "allow_backtracking"),
    (lambda: _native.RedactionConfig(["a"], replacement=1), "'int' object is not an instance of 'str'",
     "replacement"),
    (lambda: _native.RedactionConfig(None), "'None' is not an instance of 'Sequence'", "patterns"),
    (lambda: _native.RuntimeConfig(1), "'int' object is not an instance of 'str'", "service"),
    (lambda: _native.RuntimeConfig("s", sensitive_keys="token"), "a 'str' cannot be taken as a list of items",
     "sensitive_keys"),
    (lambda: _native.RuntimeConfig("s", sensitive_patterns=[b"x"]), "'bytes' object is not an instance of 'str'",
     "sensitive_patterns"),
    (lambda: _native.RuntimeConfig("s", pattern_replacement=1), "'int' object is not an instance of 'str'",
     "pattern_replacement"),
    (lambda: _native.RuntimeConfig("s", allow_backtracking=None), "'None' is not an instance of 'bool'",
     "allow_backtracking"),
    (lambda: _native.RuntimeConfig("s", console=0), "'int' object is not an instance of 'bool'", "console"),
    (lambda: _native.RuntimeConfig("s", colors="yes"), "'str' object is not an instance of 'bool'", "colors"),
    (lambda: _native.RuntimeConfig("s", blocking=1.0), "'float' object is not an instance of 'bool'", "blocking"),
    (lambda: _native.RuntimeConfig("s").redact_patterns(None), "'None' is not an instance of 'str'", "text"),
])
def test_argument_type_errors(call, message, note):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_arguments_are_checked_before_patterns_compile():
    # The bad flag is reported even though the pattern would fail too.
    with pytest.raises(TypeError):
        _native.RuntimeConfig("s", sensitive_patterns=["("], console=1)
    with pytest.raises(TypeError):
        _native.RedactionConfig(["("], allow_backtracking=1)


def test_binding_errors():
    with pytest.raises(TypeError, match=r"^RedactionConfig.__new__\(\) missing 1 required positional argument: "
                                        r"'patterns'$"):
        _native.RedactionConfig()
    with pytest.raises(TypeError, match=r"^RuntimeConfig.__new__\(\) got an unexpected keyword argument 'keys'$"):
        _native.RuntimeConfig("s", keys=[])
    with pytest.raises(TypeError, match=r"^RuntimeConfig.redact_patterns\(\) takes 1 positional arguments but 2 "
                                        r"were given$"):
        _native.RuntimeConfig("s").redact_patterns("a", "b")


def test_redaction_config():
    empty = _native.RedactionConfig([])
    assert empty.len == 0 and not empty
    one = _native.RedactionConfig(["x"])
    assert one.len == 1 and one
    assert _native.RedactionConfig(patterns=("a", "b", "c"), replacement="#").len == 3
    with pytest.raises(ValueError, match=r"^invalid perl operator: \(\?=$"):
        _native.RedactionConfig(["(?=x)"])
    assert _native.RedactionConfig(["(?=x)"], allow_backtracking=True).len == 1
    with pytest.raises(AttributeError):
        one.len = 5
    with pytest.raises(AttributeError):
        one.patterns = []
    assert type(one).__text_signature__ == "(patterns, replacement=None, allow_backtracking=False)"
    assert type(one).__doc__.startswith("Compiled redaction patterns held across calls to avoid per-record "
                                        "recompilation.\n")
    assert type(one).len.__doc__ == "Number of compiled patterns."


def test_runtime_config_defaults_and_properties():
    config = _native.RuntimeConfig("api")
    assert (config.service, config.console, config.colors, config.blocking, config.pattern_count) == \
        ("api", False, False, True, 0)
    config = _native.RuntimeConfig(service="svc", sensitive_keys=[], sensitive_patterns=None, pattern_replacement=None,
                                   allow_backtracking=False, console=True, colors=True, blocking=False)
    assert (config.service, config.console, config.colors, config.blocking, config.pattern_count) == \
        ("svc", True, True, False, 0)
    for name in ("service", "console", "colors", "blocking", "pattern_count"):
        with pytest.raises(AttributeError):
            setattr(config, name, getattr(config, name))
    with pytest.raises(AttributeError):
        config.other = 1
    assert type(config).pattern_count.__doc__ == "Number of compiled value-redaction patterns."
    assert type(config).__doc__.splitlines()[0] == \
        "Render and delivery policy shared by every record of one configuration."
    assert type(config).__text_signature__ == (
        "(service, sensitive_keys=None, sensitive_patterns=None, pattern_replacement=None, "
        "allow_backtracking=False, console=False, colors=False, blocking=True)")
    assert type(config).redact_patterns.__text_signature__ == "($self, text)"


def test_runtime_config_service_surrogates_are_repaired():
    assert _native.RuntimeConfig("a\ud800b").service == "a\ufffdb"


def test_runtime_config_patterns():
    with pytest.raises(ValueError, match=r"^invalid perl operator: \(\?<=$"):
        _native.RuntimeConfig("s", sensitive_patterns=["(?<=a)b"])
    config = _native.RuntimeConfig("s", sensitive_patterns=["(?<=a)b"], allow_backtracking=True)
    assert config.pattern_count == 1
    assert config.redact_patterns("abcb") == "a[REDACTED]cb"
    with pytest.raises(ValueError, match=r"^Parsing error at position \d+: "):
        _native.RuntimeConfig("s", sensitive_patterns=["(?<=a+)b"], allow_backtracking=True)


@pytest.mark.parametrize("patterns, replacement, text, expected", [
    ([r"\d+"], "#", "id 42", "id #"),
    ([], None, "id 42", "id 42"),
    ([r"\d+"], None, "id 42", "id [REDACTED]"),
    ([r"(\d+)"], "<$1>", "id 42", "id <42>"),
    ([r"(\d+)"], "$$", "id 42", "id $"),
    ([r"(?P<n>\d+)"], "${n}!", "id 42", "id 42!"),
    ([r"(\d+)"], "$9", "id 42", "id "),
    (["a", "xb"], "x", "ab", "x"),  # each pattern sees the previous output
    (["a*"], "-", "\u00e9a\u00e9", "-\u00e9-\u00e9-"),  # empty matches step one character
    ([r"\d"], "#", "\ud83d\ude00 1 \ud800", "\U0001F600 # \ufffd"),  # surrogates repaired first
])
def test_redact_patterns(patterns, replacement, text, expected):
    config = _native.RuntimeConfig("s", sensitive_patterns=patterns, pattern_replacement=replacement)
    result = config.redact_patterns(text)
    assert result == expected
    assert type(result) is str


def test_failed_backtracking_search_redacts_the_whole_value():
    config = _native.RuntimeConfig("s", sensitive_patterns=[r"(?=(a+)+b)"], pattern_replacement="***",
                                   allow_backtracking=True)
    assert config.redact_patterns("a" * 64 + "!b") == "[REDACTED]"
    assert config.redact_patterns("xyz") == "xyz"


def test_pattern_re2_accepts_never_backtracks():
    # Exponential for a backtracking engine; RE2 takes it, so it matches in linear time.
    config = _native.RuntimeConfig("s", sensitive_patterns=[r"(a+)+$"], pattern_replacement="#",
                                   allow_backtracking=True)
    assert config.redact_patterns("a" * 10000 + "!") == "a" * 10000 + "!"
    assert config.redact_patterns("!" + "a" * 10000) == "!#"


def test_one_config_shared_by_threads():
    config = _native.RuntimeConfig("s", sensitive_patterns=[r"(\d+)", r"(?<=id )x"], pattern_replacement="<$1>",
                                   allow_backtracking=True)
    errors = []

    def work(t):
        for i in range(500):
            got = config.redact_patterns(f"id x {i * t}")
            if got != f"id <> <{i * t}>":
                errors.append(got)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(1, 5)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=60)
        assert not th.is_alive()
    assert errors == []
