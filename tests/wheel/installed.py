"""The installed wheel, checked from outside the checkout: python installed.py VENV [--preload MODE].

The module must come from VENV with its stubs and example, and redact on both engines. With
--preload, another copy of RE2 (the system's, through ctypes, as another extension would bring
its own) is loaded first, privately or into the global scope, and both copies must stay mapped.
"""
import argparse
import ctypes
import importlib
import importlib.resources
import json
import sys
import sysconfig

CARD = r"\b(\d{4})-\d{4}-\d{4}-(\d{4})\b"
ENGINES = [  # engine, patterns, replacement, allow_backtracking, message, redacted message
    ("RE2", [CARD], "$1-****-****-$2", False, "card 4111-1111-1111-1234 ok", "card 4111-****-****-1234 ok"),
    ("PCRE2", [r"(?<=token=)\w+", r"(\w)\1{3,}"], "#", True, "token=abc123 zzzz ok", "token=# # ok"),
]
PRELOAD = {"local": ctypes.RTLD_LOCAL, "global": ctypes.RTLD_GLOBAL}


def mapped_re2():
    with open("/proc/self/maps") as maps:
        return {line.split()[-1] for line in maps if "/libre2" in line}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("venv")
    ap.add_argument("--preload", choices=sorted(PRELOAD))
    args = ap.parse_args()
    if args.preload:
        ctypes.CDLL("libre2.so.11", mode=PRELOAD[args.preload])
        system = mapped_re2()
    native = importlib.import_module("quillframe._native")
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    assert not (free_threaded and sys._is_gil_enabled()), "importing the module turned the GIL on"
    assert native.__file__.startswith(args.venv), native.__file__
    package = importlib.resources.files("quillframe")
    for name in ("py.typed", "_native.pyi", "example.py"):
        assert package.joinpath(name).is_file(), name
    if args.preload:
        ours = mapped_re2() - system
        assert len(system) == 1 and len(ours) == 1 and "quillframe_native.libs" in ours.pop(), mapped_re2()
    for engine, patterns, replacement, backtracking, message, want in ENGINES:
        config = native.RedactionConfig(patterns, replacement, allow_backtracking=backtracking)
        line = native.render_line_with_config({"n": 1}, "app", "info", "svc", message, config)
        assert json.loads(line)["message"] == want, (engine, line)
        if backtracking:  # the pattern needs PCRE2: RE2 alone refuses it
            try:
                native.validate_patterns(patterns)
            except ValueError:
                pass
            else:
                raise AssertionError(f"RE2 accepted {patterns}")
    preload = f", another libre2 loaded first ({args.preload})" if args.preload else ""
    build = ", the GIL disabled" if free_threaded else ""
    print(f"wheel: quillframe._native {native.version()} from {native.__file__}: redacts with RE2 and PCRE2{preload}{build}")


if __name__ == "__main__":
    main()
