"""The module surface: registration, argument binding and conversion texts, levels."""
import ast
import gc
import inspect
import pathlib
import subprocess
import threading
import weakref

import pytest

from quillframe import _native

REGISTRATION_ORDER = [
    "version", "normalize_level", "syslog_severity", "normalized_syslog_severity", "level_table",
    "_default_sensitive_keys", "_redacted_marker_key", "_convert_value_debug", "_conversion_stats",
    "_render_json_debug", "validate_patterns", "render_line", "render_line_with_config",
    "render_line_console", "render_console_with_config", "_NativeStringWriter", "NativeFilter",
    "RedactionConfig", "RuntimeConfig", "merge_fields", "CallableDispatcher", "DispatchChannel",
    "in_callback", "enter_callback", "exit_callback", "report_unraisable",
]
CLASSES = ["_NativeStringWriter", "NativeFilter", "RedactionConfig", "RuntimeConfig",
           "CallableDispatcher", "DispatchChannel"]


def test_registration_order_and_version():
    registered = [n for n in REGISTRATION_ORDER if n in _native.__all__]
    assert _native.__all__ == registered  # nothing unknown, table order kept
    assert _native.__all__ == REGISTRATION_ORDER
    assert _native.version() == "1.5.0"
    assert _native.__doc__ == ""
    for name in _native.__all__:
        assert getattr(_native, name) is not None


def test_reimport_registers_the_same_types():
    import importlib.util
    import sys

    spec = importlib.util.find_spec("quillframe._native")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not _native
    for name in CLASSES:
        assert getattr(again, name) is getattr(_native, name)
    assert sys.modules["quillframe._native"] is _native


@pytest.mark.thread_unsafe(reason="sets and deletes one attribute of a shared class, which its copies delete too")
@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_final_builtins_and_mutable(name):
    cls = getattr(_native, name)
    assert cls.__module__ == "builtins"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    cls.extra_attribute = 1  # type objects stay mutable
    del cls.extra_attribute


def test_instance_dicts():
    d = _native.CallableDispatcher()
    d.x = 1
    assert d.x == 1
    with pytest.raises(AttributeError):
        _native.NativeFilter().x = 1
    with pytest.raises(TypeError):
        _native.DispatchChannel()


def test_dispatcher_dict_is_read_assigned_and_collected():
    d, other = _native.CallableDispatcher(), _native.CallableDispatcher()
    d.x = 1
    assert d.__dict__ == {"x": 1}
    d.__dict__["flush"] = lambda stall_timeout=None: "replaced"  # one instance's method, replaced
    assert (d.x, d.flush()) == (1, "replaced") and other.flush() == 0
    ns = {"y": 2}
    d.__dict__ = ns
    assert d.__dict__ is ns and d.y == 2 and not hasattr(d, "x")
    with pytest.raises(TypeError):
        d.__dict__ = [("x", 1)]

    class Held:
        pass

    held = Held()
    alive = weakref.ref(held)
    ns.update(me=d, held=held)  # a cycle through the assigned dict: only the collector frees it
    del d, ns, held
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _native.normalize_level(), "normalize_level() missing 1 required positional argument: 'level'"),
        (lambda: _native.normalize_level("a", "b"),
         "normalize_level() takes 1 positional arguments but 2 were given"),
        (lambda: _native.normalize_level(lvl="a"), "normalize_level() got an unexpected keyword argument 'lvl'"),
        (lambda: _native.normalize_level("a", level="b"),
         "normalize_level() got multiple values for argument 'level'"),
        (lambda: _native.merge_fields({}, {}),
         "merge_fields() missing 1 required positional argument: 'contextvars'"),
        (lambda: _native.merge_fields({}),
         "merge_fields() missing 2 required positional arguments: 'kwargs' and 'contextvars'"),
        (lambda: _native.merge_fields(),
         "merge_fields() missing 3 required positional arguments: 'bound', 'kwargs', and 'contextvars'"),
        (lambda: _native.validate_patterns([], False, 1),
         "validate_patterns() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: _native.NativeFilter(1.0, None, None, 60.0, 5),
         "NativeFilter.__new__() takes from 0 to 4 positional arguments but 5 were given"),
        (lambda: _native.NativeFilter().allow("k"),
         "NativeFilter.allow() missing 1 required positional argument: 'level'"),
        (lambda: _native.CallableDispatcher().stop(),
         "CallableDispatcher.stop() missing 1 required keyword argument: 'drain'"),
        (lambda: _native.CallableDispatcher().stop(True),
         "CallableDispatcher.stop() takes 0 positional arguments but 1 was given"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, exc, message, note",
    [
        (lambda: _native.normalize_level(5), TypeError, "'int' object is not an instance of 'str'",
         "while processing 'level'"),
        (lambda: _native.normalize_level(None), TypeError, "'None' is not an instance of 'str'",
         "while processing 'level'"),
        (lambda: _native.syslog_severity(b"x"), TypeError, "'bytes' object is not an instance of 'str'",
         "while processing 'canonical_level'"),
        (lambda: _native.normalize_level("\ud800"), UnicodeEncodeError, None, "while processing 'level'"),
        (lambda: _native.validate_patterns("abc"), TypeError, None, "while processing 'patterns'"),
        (lambda: _native.validate_patterns(5), TypeError, "'int' object is not an instance of 'Sequence'",
         "while processing 'patterns'"),
        (lambda: _native.validate_patterns([1]), TypeError, "'int' object is not an instance of 'str'",
         "while processing 'patterns'"),
        (lambda: _native.validate_patterns([], 1), TypeError, "'int' object is not an instance of 'bool'",
         "while processing 'allow_backtracking'"),
        (lambda: _native.NativeFilter(sample_rate="x"), TypeError, "must be real number, not str",
         "while processing 'sample_rate'"),
    ],
)
def test_converter_errors(call, exc, message, note):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    assert note in info.value.__notes__


def test_sequence_length_is_only_a_hint():
    class Hostile:
        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            if i < 2:
                return "a+"
            raise IndexError

    assert _native.validate_patterns(Hostile()) == 2

    class BadLen(Hostile):
        def __len__(self):
            raise RuntimeError("no length")

    assert _native.validate_patterns(BadLen()) == 2


def test_numpy_style_flag_is_accepted():
    # A stand-in for numpy.bool_: the check is by module and type name, not by importing NumPy.
    ns = {"__module__": "numpy", "__bool__": lambda self: True}
    numpy_bool = type("bool_", (), ns)
    assert _native.validate_patterns([], numpy_bool()) == 0


def test_signatures():
    assert str(inspect.signature(_native.normalize_level)) == "(level)"
    assert str(inspect.signature(_native.version)) == "()"
    with pytest.raises(TypeError):
        _native.version(1)
    for name in _native.__all__:
        obj = getattr(_native, name)
        if not isinstance(obj, type):
            assert obj.__text_signature__ is not None, name
            inspect.signature(obj)


def _stub_entry_points():
    """(qualified name, stub parameters) for every function and method the stub declares."""
    tree = ast.parse((pathlib.Path(__file__).parents[2] / "python/quillframe/_native.pyi").read_text())
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            yield node.name, node.args
        elif isinstance(node, ast.ClassDef) and node.name in _native.__all__:
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not item.decorator_list and \
                        (item.name == "__new__" or not item.name.startswith("__")):
                    yield f"{node.name}.{item.name}", item.args


def _stub_parameters(args):
    """(name, kind, default) as inspect reports them, without the leading self or cls."""
    kind = inspect.Parameter.POSITIONAL_OR_KEYWORD
    positional = args.args[1:] if args.args and args.args[0].arg in ("self", "cls") else args.args
    defaults = [inspect.Parameter.empty] * (len(positional) - len(args.defaults)) + \
        [ast.literal_eval(d) for d in args.defaults]
    out = [(a.arg, kind, d) for a, d in zip(positional, defaults)]
    kw_defaults = [inspect.Parameter.empty if d is None else ast.literal_eval(d) for d in args.kw_defaults]
    out += [(a.arg, inspect.Parameter.KEYWORD_ONLY, d) for a, d in zip(args.kwonlyargs, kw_defaults)]
    return out


def test_stub_agrees_with_the_binder_tables():
    # The runtime signatures are generated from the binder's tables, so this compares the stub
    # with the tables: names, order, keyword-only markers and default values.
    seen = set()
    for qualname, args in _stub_entry_points():
        owner, _, member = qualname.rpartition(".")
        if owner:
            obj = getattr(_native, owner) if member == "__new__" else getattr(getattr(_native, owner), member)
        else:
            obj = getattr(_native, member)
        params = list(inspect.signature(obj).parameters.values())
        if owner and member != "__new__":
            params = params[1:]  # $self
        runtime = [(p.name, p.kind, p.default) for p in params]
        assert runtime == _stub_parameters(args), qualname
        seen.add(qualname)
    functions = {n for n in _native.__all__ if not isinstance(getattr(_native, n), type)}
    assert {q for q in seen if "." not in q} == functions


def test_level_functions():
    table = _native.level_table()
    assert table == [("trace", 5), ("debug", 10), ("info", 20), ("success", 20), ("warning", 30),
                     ("warn", 30), ("error", 40), ("exception", 40), ("critical", 50), ("fatal", 50)]
    assert _native.level_table() is not table
    for text, want in [("Warning", "WARN"), ("TRACE", "DEBUG"), ("success", "INFO"), ("Fatal", "CRITICAL"),
                       ("exception", "ERROR"), ("notice", "NOTICE"), (" info", " INFO"), ("", "")]:
        assert _native.normalize_level(text) == want
    assert [_native.syslog_severity(t) for t in ("WARN", "WARNING", "warn", "CRITICAL")] == [4, 6, 6, 2]
    assert [_native.normalized_syslog_severity(t) for t in ("warning", "fatal", "trace", "notice")] == [4, 2, 7, 6]


def test_entry_points_from_many_threads():
    errors = []

    def work():
        try:
            for _ in range(2000):
                assert _native.normalize_level("warning") == "WARN"
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not errors


def test_exports_only_the_init_functions():
    # Nothing of the core or of the RE2, Abseil and PCRE2 code linked in may interpose on another
    # extension's copy of those libraries (exports.map).
    nm = subprocess.run(["nm", "-D", "--defined-only", _native.__file__], capture_output=True, text=True,
                        timeout=60, check=True)
    assert {line.split()[-1] for line in nm.stdout.splitlines()} == {"PyInit__native", "PyModExport__native"}
