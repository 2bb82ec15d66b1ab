"""Instructions per record of every user path under callgrind (all threads), beside the floors
written in C and C++ (bench/floor_module.c, bench/lean_floor_module.cc), with the budget each path
is judged against, and the mallocs per record in the steady state. Reports; never fails on the
numbers.

    python bench/instructions.py [--records N] [PATH...]

Each path runs in its own callgrind process: a warm-up, then callgrind's counts are zeroed, N
records are logged and waited for (the consumer or worker thread included), and the counts are
dumped. Instruction counts barely move between runs, unlike times, which is why a change for
speed is judged by them. A path showing mallocs in the steady state is run twice more and its
best run kept (see main).
"""
from __future__ import annotations

import argparse
import itertools
import os
import re
import shutil
import random
import struct
import subprocess
import sys
import tempfile
import types

BOUND = {"service_version": "1.4.2", "region": "eu-west-1"}
CALL = {"user": "ann", "request_id": 123456, "elapsed_ms": 12.5, "ok": True, "tags": ["a", "b"]}
CONTEXT = {"trace_id": "4bf92f3577b34da6a3ce929d0e0e4736"}
WRITER_WARM_UP = 10_000
RETRY_MALLOCS = 0.05  # mallocs per record that make a path run again (see main)
FILTER_KEYS = 10_000  # cycled; more than the rate limiter keeps, so every key it sees is new to it


# ---- the paths: each returns (run, finish), run in the child --------------------------------------
# run(n) logs n records in a loop of its own, the call made as a user's code makes it (a
# Python-level wrapper per record would cost more than some of the paths). A path "with new dicts"
# makes its bound and context dicts afresh for every record, as a caller that keeps none does.


def floor_call_path(fn, finish, *, new_dicts=False):
    """A function of a floor module (its log, or the do-nothing method) called as `log` is."""
    bound, ctx, call = dict(BOUND), dict(CONTEXT), CALL

    def run(n):
        if new_dicts:
            for _ in range(n):
                fn("api", "app.db", "info", "connected", dict(BOUND), call, dict(CONTEXT), None, None)
        else:
            for _ in range(n):
                fn("api", "app.db", "info", "connected", bound, call, ctx, None, None)

    return run, finish


def floor_path(_native, floors):
    return floor_call_path(floors.c.log, floors.c.flush)


def lean_floor_path(_native, floors, *, new_dicts=False):
    return floor_call_path(floors.lean.log, floors.lean.flush, new_dicts=new_dicts)


def noop_path(_native, floors):
    return floor_call_path(floors.c.noop, lambda: None)


def set_field_cache(_native, enabled):
    """Switches the writer's per-thread cache of rendered fields; a module without one runs as is."""
    switch = getattr(_native, "_set_field_cache", None)
    if switch is not None:
        switch(enabled)


def writer_path(_native, floors, *, console=False, capture=False, new_dicts=False, cache=True):
    if not cache:
        set_field_cache(_native, False)
    config = _native.RuntimeConfig("api", console=console, colors=console)
    writer = _native._NativeStringWriter(10_000, target="null")
    bound, ctx, call = dict(BOUND), dict(CONTEXT), CALL
    log = writer.log_capture if capture else writer.log

    def run(n):
        if capture:
            for _ in range(n):
                log(config, "app.db", "info", "connected", bound, call, ctx, None, None, False)
        elif new_dicts:
            for _ in range(n):
                log(config, "app.db", "info", "connected", dict(BOUND), call, dict(CONTEXT), None, None)
        else:
            for _ in range(n):
                log(config, "app.db", "info", "connected", bound, call, ctx, None, None)

    return run, writer.flush


def render_path(_native, floors):
    config = _native.RedactionConfig([])
    fields = {**BOUND, **CALL, **CONTEXT}
    render = _native.render_line_with_config
    ts = "2025-01-01T00:00:00.000000Z"

    def run(n):
        for _ in range(n):
            render(fields, "app.db", "info", "api", "connected", config, ts)

    return run, lambda: None


def dispatcher_path(_native, floors):
    d = _native.CallableDispatcher()
    d.configure([lambda line: None], maxsize=100_000)
    enqueue = d.enqueue

    def run(n):
        for _ in range(n):
            enqueue("line\n", 20, overflow="drop")

    return run, d.flush


def filter_path(_native, floors):
    f = _native.NativeFilter(rate_limit_max=1, rate_limit_period=3600.0)
    keys = itertools.cycle([f"key-{i}" for i in range(FILTER_KEYS)])
    allow = f.allow

    def run(n):
        for key in itertools.islice(keys, n):
            allow(key, 20)

    return run, lambda: None


LEAN = "lean floor (C++: lock-free hand-off, float in the line)"
LEAN_NEW = "lean floor, new dicts"
LOG = "writer.log -> null"
LOG_OFF = "writer.log -> null, cache off"
LOG_NEW = "writer.log -> null, new dicts"
LOG_NEW_OFF = "writer.log -> null, new dicts, cache off"
# How a budget names the path it multiplies.
SHORT = {LEAN: "lean", LEAN_NEW: "lean new", LOG: "log", LOG_OFF: "log off", LOG_NEW_OFF: "log new off"}

# name -> (setup, warm-up records, budgets: each (factor, path it multiplies) or an absolute count;
# the first shows in the table, any other in a line under it)
PATHS = {
    LEAN: (lean_floor_path, 2_000, ()),
    "floor (C: strings byte by byte, mutex + 2 condvars hand-off)": (floor_path, 2_000, ()),
    LEAN_NEW: (lambda n, f: lean_floor_path(n, f, new_dicts=True), 2_000, ()),
    "do-nothing 9-argument method": (noop_path, 2_000, ()),
    # The writer paths warm up longer: under callgrind the threads take turns in long slices, so the
    # queue holds more lines at a time, each in a buffer of its own, until the slices' length is
    # reached; from then on every buffer is a recycled one.
    LOG: (writer_path, WRITER_WARM_UP, ((1.3, LEAN),)),
    LOG_OFF: (lambda n, f: writer_path(n, f, cache=False), WRITER_WARM_UP, ()),
    # A cache of rendered fields must not cost the caller that never reuses a dict.
    LOG_NEW: (lambda n, f: writer_path(n, f, new_dicts=True), WRITER_WARM_UP, ((1.5, LEAN_NEW), (1.01, LOG_NEW_OFF))),
    LOG_NEW_OFF: (lambda n, f: writer_path(n, f, new_dicts=True, cache=False), WRITER_WARM_UP, ()),
    "console -> null": (lambda n, f: writer_path(n, f, console=True), WRITER_WARM_UP, ((1.1, LOG),)),
    "log_capture -> null": (lambda n, f: writer_path(n, f, capture=True), WRITER_WARM_UP, ((1.15, LOG),)),
    # Renders what log renders, with no cache to lean on.
    "render_line_with_config": (render_path, 2_000, ((1.0, LOG_OFF),)),
    "CallableDispatcher.enqueue + delivery": (dispatcher_path, 2_000, (2_600,)),
    # The warm-up fills the rate limiter to its key capacity, so evictions are part of the count.
    "NativeFilter.allow, fresh key": (filter_path, FILTER_KEYS, (2_000,)),
}


def child(name, records):
    from quillframe import _native
    import qf_floor
    import qf_lean_floor

    floors = types.SimpleNamespace(c=qf_floor, lean=qf_lean_floor)
    run, finish = PATHS[name][0](_native, floors)
    run(PATHS[name][1])
    finish()
    qf_floor.callgrind_zero()
    run(records)
    finish()
    qf_floor.callgrind_dump("steady")


# ---- the parent: one callgrind run per path ------------------------------------------------------

MALLOC_NAMES = re.compile(r"(__libc_)?(malloc|calloc|realloc)")


def read_dump(path):
    """Total instructions and calls into malloc, calloc and realloc of one callgrind dump."""
    names, callee, total, mallocs = {}, None, None, 0
    with open(path) as f:
        for line in f:
            if line.startswith(("fn=", "cfn=")):
                kind, rest = line.rstrip("\n").split("=", 1)
                m = re.fullmatch(r"\((\d+)\)(?: (.*))?", rest)
                name = (names.setdefault(m[1], m[2]) if m[2] else names.get(m[1])) if m else rest
                if kind == "cfn":
                    callee = name
            elif line.startswith("calls="):
                if callee is not None and MALLOC_NAMES.fullmatch(callee):
                    mallocs += int(line[6:].split()[0])
            elif line.startswith(("totals:", "summary:")):
                total = int(line.split()[1])
    return total, mallocs


def measure(name, records, tmp):
    tmp = tempfile.mkdtemp(dir=tmp)  # a directory per run: the dumps are found by listing it
    out = os.path.join(tmp, re.sub(r"\W+", "_", name))
    cmd = ["valgrind", "--tool=callgrind", "--separate-threads=no", f"--callgrind-out-file={out}",
           sys.executable, os.path.abspath(__file__), "--child", name, "--records", str(records)]
    run = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    dumps = [p for p in os.listdir(tmp) if p.startswith(os.path.basename(out) + ".")]
    steady = []
    for p in dumps:
        with open(os.path.join(tmp, p)) as f:
            head = f.read(2000)
        if "Client Request: steady" in head:
            steady.append(os.path.join(tmp, p))
    if run.returncode != 0 or len(steady) != 1:
        print(f"  {name}: callgrind run failed ({run.returncode}):\n{run.stderr[-2000:]}", file=sys.stderr)
        return None
    total, mallocs = read_dump(steady[0])
    return total / records, mallocs / records


def check_floor_line():
    """The floors render the bytes the real renderer does (the timestamp aside), the lean floor
    for any float as well."""
    from quillframe import _native
    import qf_floor
    import qf_lean_floor

    ts = "2025-01-01T00:00:00.000000Z"
    ours = _native.render_line_with_config({**BOUND, **CALL, **CONTEXT}, "app.db", "info", "api", "connected",
                                           _native.RedactionConfig([]), ts)
    ours = ours.encode() if isinstance(ours, str) else bytes(ours)
    for module in (qf_floor, qf_lean_floor):
        floor = module.render("api", "app.db", "info", "connected", dict(BOUND), CALL, dict(CONTEXT), None, None)
        floor = re.sub(rb'"timestamp":"[^"]*"', f'"timestamp":"{ts}"'.encode(), floor)
        if ours.rstrip(b"\n") != floor.rstrip(b"\n"):
            print(f"{module.__name__} line differs from the real one:\n  ours:  {ours!r}\n  floor: {floor!r}",
                  file=sys.stderr)
    rng = random.Random(1)
    floats = [0.0, -0.0, 1.0, 12.5, 0.1, 0.30000000000000004, 1e-4, 1.5e-5, 1e15, 1e16, 123456789012345678.0,
              9007199254740993.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 1e22, 1e100, -2.5e-300]
    floats += [struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(20_000)]
    floats += [rng.uniform(-1e6, 1e6) for _ in range(5_000)]
    floats += [rng.randrange(-10**16, 10**16) / 10 ** rng.randrange(0, 24) for _ in range(5_000)]
    bad = 0
    config = _native.RedactionConfig([])
    for v in floats:
        line = qf_lean_floor.render("api", "a", "info", "m", {"x": v}, {}, {}, None, None)
        text = line[5:line.index(b',"logger"')].decode()
        want = _native.render_line_with_config({"x": v}, "a", "info", "api", "m", config, ts)
        want = want[5:want.index(',"logger"')]
        if text != want:
            bad += 1
            if bad <= 5:
                print(f"qf_lean_floor writes {v!r} as {text}, the module as {want}", file=sys.stderr)
    if bad:
        print(f"qf_lean_floor: {bad} of {len(floats)} floats differ from the module's", file=sys.stderr)
    return len(floor)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--records", type=int, default=3000)
    ap.add_argument("--child")
    ap.add_argument("paths", nargs="*", help="substrings of path names (default: all)")
    args = ap.parse_args()
    if args.child:
        return child(args.child, args.records)
    if shutil.which("valgrind") is None:
        raise SystemExit("instructions: valgrind is not installed")
    line_bytes = check_floor_line()
    names = [n for n in PATHS if not args.paths or any(p in n for p in args.paths)]
    results = {}
    retried = set()
    with tempfile.TemporaryDirectory() as tmp:
        for name in names:
            results[name] = measure(name, args.records, tmp)
            # Mallocs in the steady state come from the scheduling under callgrind, or from the code.
            # Callgrind runs one thread at a time in long slices, so the queue can hold more lines
            # than the writer's spare buffers (trimmed whenever its worker goes idle), and then each
            # record pays for a buffer of its own. A fault in the code shows in every run, an
            # unlucky schedule does not: such a path is run twice more and its best run kept.
            for _ in range(2):
                if results[name] is None or results[name][1] < RETRY_MALLOCS:
                    break
                retried.add(name)
                again = measure(name, args.records, tmp)
                if again is not None and again[0] < results[name][0]:
                    results[name] = again
    floor = results.get(LEAN)
    print(f"instructions per record under callgrind (all threads, steady state, {args.records:,} records; "
          f"the canonical line is {line_bytes} bytes; x lean: against the lean floor)")
    width = max(len(n) for n in names) if names else 4
    print(f"{'path':<{width}} {'instr':>8} {'x lean':>8} {'budget':>26} {'':>5} {'mallocs':>8}")
    more = []  # the checks past the first of each path, shown under the table

    def judge(instr, budget):
        if isinstance(budget, tuple):
            base = results.get(budget[1])
            text = f"<= {budget[0]}x {SHORT.get(budget[1], budget[1])}"
            if not base:
                return text, ""
            limit = budget[0] * base[0]
            return f"{text} ({limit:,.0f})", "met" if instr <= limit else "over"
        return f"<= {budget:,}", "met" if instr <= budget else "over"

    for name in names:
        r = results[name]
        if r is None:
            print(f"{name:<{width}} {'failed':>8}")
            continue
        instr, mallocs = r
        ratio = f"{instr / floor[0]:8.2f}" if floor else "       -"
        checks = [judge(instr, b) for b in PATHS[name][2]]
        text, verdict = checks[0] if checks else ("", "")
        more += [f"  {name}: {instr:,.0f} {t}: {v or 'not run'}" for t, v in checks[1:]]
        m = f"{mallocs:8.2f}" + (" (best of 3 runs)" if name in retried else "")
        print(f"{name:<{width}} {instr:8,.0f} {ratio} {text:>26} {verdict:>5} {m:>8}")
    if more:
        print("also:")
        print("\n".join(more))
    from quillframe import _native
    if getattr(_native, "_set_field_cache", None) is None and any("cache off" in n for n in names):
        print("(this _native has no field cache to switch off: the cache-off paths ran as they are)")

if __name__ == "__main__":
    main()
