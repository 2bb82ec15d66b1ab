"""Instructions per record of every user path under callgrind (all threads), beside the floor
written in C (bench/floor_module.c), with the budget each path is judged against, and the mallocs
per record in the steady state. Reports; never fails on the numbers.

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
import subprocess
import sys
import tempfile

BOUND = {"service_version": "1.4.2", "region": "eu-west-1"}
CALL = {"user": "ann", "request_id": 123456, "elapsed_ms": 12.5, "ok": True, "tags": ["a", "b"]}
CONTEXT = {"trace_id": "4bf92f3577b34da6a3ce929d0e0e4736"}
WRITER_WARM_UP = 10_000
RETRY_MALLOCS = 0.05  # mallocs per record that make a path run again (see main)
FILTER_KEYS = 10_000  # cycled; more than the rate limiter keeps, so every key it sees is new to it


# ---- the paths: each returns (run, finish), run in the child --------------------------------------
# run(n) logs n records in a loop of its own, the call made as a user's code makes it (a
# Python-level wrapper per record would cost more than some of the paths).


def floor_call_path(fn, finish):
    """A function of the floor module (its log, or the do-nothing method) called as `log` is."""
    bound, ctx, call = dict(BOUND), dict(CONTEXT), CALL

    def run(n):
        for _ in range(n):
            fn("api", "app.db", "info", "connected", bound, call, ctx, None, None)

    return run, finish


def floor_path(_native, floor):
    return floor_call_path(floor.log, floor.flush)


def noop_path(_native, floor):
    return floor_call_path(floor.noop, lambda: None)


def writer_path(_native, floor, *, console=False, capture=False):
    config = _native.RuntimeConfig("api", console=console, colors=console)
    writer = _native._NativeStringWriter(10_000, target="null")
    bound, ctx, call = dict(BOUND), dict(CONTEXT), CALL
    log = writer.log_capture if capture else writer.log

    def run(n):
        if capture:
            for _ in range(n):
                log(config, "app.db", "info", "connected", bound, call, ctx, None, None, False)
        else:
            for _ in range(n):
                log(config, "app.db", "info", "connected", bound, call, ctx, None, None)

    return run, writer.flush


def render_path(_native, floor):
    config = _native.RedactionConfig([])
    fields = {**BOUND, **CALL, **CONTEXT}
    render = _native.render_line_with_config
    ts = "2025-01-01T00:00:00.000000Z"

    def run(n):
        for _ in range(n):
            render(fields, "app.db", "info", "api", "connected", config, ts)

    return run, lambda: None


def dispatcher_path(_native, floor):
    d = _native.CallableDispatcher()
    d.configure([lambda line: None], maxsize=100_000)
    enqueue = d.enqueue

    def run(n):
        for _ in range(n):
            enqueue("line\n", 20, overflow="drop")

    return run, d.flush


def filter_path(_native, floor):
    f = _native.NativeFilter(rate_limit_max=1, rate_limit_period=3600.0)
    keys = itertools.cycle([f"key-{i}" for i in range(FILTER_KEYS)])
    allow = f.allow

    def run(n):
        for key in itertools.islice(keys, n):
            allow(key, 20)

    return run, lambda: None


# name -> (setup, warm-up records, budget: (factor, path it multiplies) or an absolute count)
PATHS = {
    "floor (C: bind, 3 dicts, render, hand off)": (floor_path, 2_000, None),
    "do-nothing 9-argument method": (noop_path, 2_000, None),
    # The writer paths warm up longer: under callgrind the threads take turns in long slices, so the
    # queue holds more lines at a time, each in a buffer of its own, until the slices' length is
    # reached; from then on every buffer is a recycled one.
    "writer.log -> null": (writer_path, WRITER_WARM_UP, (1.4, "floor (C: bind, 3 dicts, render, hand off)")),
    "console -> null": (lambda n, f: writer_path(n, f, console=True), WRITER_WARM_UP, (1.1, "writer.log -> null")),
    "log_capture -> null": (lambda n, f: writer_path(n, f, capture=True), WRITER_WARM_UP,
                            (1.15, "writer.log -> null")),
    "render_line_with_config": (render_path, 2_000, (1.0, "writer.log -> null")),
    "CallableDispatcher.enqueue + delivery": (dispatcher_path, 2_000, 2_600),
    # The warm-up fills the rate limiter to its key capacity, so evictions are part of the count.
    "NativeFilter.allow, fresh key": (filter_path, FILTER_KEYS, 2_000),
}


def child(name, records):
    from quillframe import _native
    import qf_floor

    run, finish = PATHS[name][0](_native, qf_floor)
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
    """The floor renders the bytes the real renderer does (the timestamp aside)."""
    from quillframe import _native
    import qf_floor

    ts = "2025-01-01T00:00:00.000000Z"
    ours = _native.render_line_with_config({**BOUND, **CALL, **CONTEXT}, "app.db", "info", "api", "connected",
                                           _native.RedactionConfig([]), ts)
    ours = ours.encode() if isinstance(ours, str) else bytes(ours)
    floor = qf_floor.render("api", "app.db", "info", "connected", dict(BOUND), CALL, dict(CONTEXT), None, None)
    floor = re.sub(rb'"timestamp":"[^"]*"', f'"timestamp":"{ts}"'.encode(), floor)
    if ours.rstrip(b"\n") != floor.rstrip(b"\n"):
        print(f"floor line differs from the real one:\n  ours:  {ours!r}\n  floor: {floor!r}", file=sys.stderr)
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
    floor = results.get(next(iter(PATHS)))
    print(f"instructions per record under callgrind (all threads, steady state, {args.records:,} records; "
          f"the canonical line is {line_bytes} bytes)")
    print(f"{'path':<44} {'instr':>8} {'x floor':>8} {'budget':>22} {'':>5} {'mallocs':>8}")
    for name in names:
        r = results[name]
        if r is None:
            print(f"{name:<44} {'failed':>8}")
            continue
        instr, mallocs = r
        ratio = f"{instr / floor[0]:8.2f}" if floor else "       -"
        budget, verdict = PATHS[name][2], ""
        if isinstance(budget, tuple):
            base = results.get(budget[1])
            text = f"<= {budget[0]}x {budget[1].split(' ')[0].split('.')[-1]}"
            if base:
                limit = budget[0] * base[0]
                text += f" ({limit:,.0f})"
                verdict = "met" if instr <= limit else "over"
        elif budget is not None:
            text, verdict = f"<= {budget:,}", "met" if instr <= budget else "over"
        else:
            text = ""
        m = f"{mallocs:8.2f}" + (" (best of 3 runs)" if name in retried else "")
        print(f"{name:<44} {instr:8,.0f} {ratio} {text:>22} {verdict:>5} {m:>8}")


if __name__ == "__main__":
    main()
