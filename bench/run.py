"""Side-by-side benchmark of the native logging path against the peers a user would pick instead.

Every case logs the same canonical record; cases run interleaved (A B C ... A B C ...) so that the
ratios between them hold on a noisy machine. Prints a table, writes the results as JSON.

    python bench/run.py [--quick] [--json bench/results.json]
"""
from __future__ import annotations

import argparse
import contextvars
import io
import json
import logging
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from quillframe import _native

BOUND = {"service_version": "1.4.2", "region": "eu-west-1"}
CALL = {"user": "ann", "request_id": 123456, "elapsed_ms": 12.5, "ok": True, "tags": ["a", "b"]}
CONTEXT = {"trace_id": "4bf92f3577b34da6a3ce929d0e0e4736"}
trace_var = contextvars.ContextVar("trace_id")
trace_var.set(CONTEXT["trace_id"])


def now_iso() -> str:
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime()) + ".000000Z"


# ---- cases: each returns (log_one, finish, sample_lines) -----------------------------------------
# log_one() logs one record; finish() waits until everything is written and returns the file path
# (or None) so that a sample of lines can be checked.


def ours(tmp, *, target="null", console=False, capture=False):
    config = _native.RuntimeConfig("api", console=console, colors=console)
    path = None
    if target == "file":
        path = os.path.join(tmp, "ours.log")
        writer = _native._NativeStringWriter(10_000, file_path=path, file_max_bytes=1 << 40,
                                             file_backup_count=1)
    else:
        writer = _native._NativeStringWriter(10_000, target=target)
    log = writer.log_capture if capture else writer.log
    ctx = dict(CONTEXT)
    bound = dict(BOUND)
    if capture:
        def one():
            log(config, "app.db", "info", "connected", bound, CALL, ctx, None, None, False)
    else:
        def one():
            log(config, "app.db", "info", "connected", bound, CALL, ctx, None, None)

    def finish():
        writer.flush()
        return path

    return one, finish, writer


def ours_two_writers(tmp):
    """Two writers appending to one file, record by record: each finds a size it did not leave at
    every line, so each line pays the check of the file's last byte as well."""
    config = _native.RuntimeConfig("api")
    path = os.path.join(tmp, "ours-shared.log")
    writers = [_native._NativeStringWriter(10_000, file_path=path, file_max_bytes=1 << 40, file_backup_count=1)
               for _ in range(2)]
    ctx, bound, turn = dict(CONTEXT), dict(BOUND), [0]

    def one():
        turn[0] ^= 1
        writers[turn[0]].log(config, "app.db", "info", "connected", bound, CALL, ctx, None, None)

    def finish():
        for w in writers:
            w.flush()
        return path

    return one, finish, writers


def render_only(tmp):
    config = _native.RedactionConfig([])
    fields = {**BOUND, **CALL, **CONTEXT}
    ts = now_iso()

    def one():
        _native.render_line_with_config(fields, "app.db", "info", "api", "connected", config, ts)

    return one, lambda: None, None


def python_floor(tmp):
    import orjson

    path = os.path.join(tmp, "floor.log")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)

    def one():
        record = {"timestamp": now_iso(), "level": "INFO", "logger": "app.db", "message": "connected",
                  "service": "api", **BOUND, **CALL, "trace_id": trace_var.get()}
        os.write(fd, orjson.dumps(record) + b"\n")

    return one, lambda: path, None


_floor_file = {}


def floor_file(tmp):
    """The C floor (bench/floor_module.c) rendering the record and handing it to a thread that
    appends it under the per-line protocol of a file shared between processes: what the file path
    costs end to end at the least. Set up once: the floor has one destination per process."""
    if not _floor_file:
        import qf_floor

        path = os.path.join(tmp, "floor-file.log")
        qf_floor.to_file(path)
        bound, ctx = dict(BOUND), dict(CONTEXT)

        def one():
            qf_floor.log_file("api", "app.db", "info", "connected", bound, CALL, ctx, None, None)

        def finish():
            qf_floor.flush()
            return path

        _floor_file["case"] = (one, finish, None)
    return _floor_file["case"]


def structlog_case(tmp, *, fast=True):
    import structlog

    path = os.path.join(tmp, f"structlog-{'orjson' if fast else 'json'}.log")
    f = open(path, "wb" if fast else "w")
    if fast:
        import orjson
        renderer = structlog.processors.JSONRenderer(serializer=orjson.dumps)
        factory = structlog.BytesLoggerFactory(f)
    else:
        renderer = structlog.processors.JSONRenderer()
        factory = structlog.WriteLoggerFactory(f)
    structlog.reset_defaults()
    logger = structlog.wrap_logger(
        factory(),
        processors=[structlog.contextvars.merge_contextvars, structlog.processors.add_log_level,
                    structlog.processors.TimeStamper(fmt="iso", utc=True), renderer],
        cache_logger_on_first_use=True,
    ).bind(logger="app.db", service="api", **BOUND)
    structlog.contextvars.bind_contextvars(**CONTEXT)

    def one():
        logger.info("connected", **CALL)

    def finish():
        f.flush()
        return path

    return one, finish, None


class JsonFormatter(logging.Formatter):
    def __init__(self, dumps):
        super().__init__()
        self.dumps = dumps

    def format(self, record):
        data = {"timestamp": self.formatTime(record), "level": record.levelname, "logger": record.name,
                "message": record.getMessage(), "service": "api", **record.fields,
                "trace_id": trace_var.get()}
        out = self.dumps(data)
        return out.decode() if isinstance(out, bytes) else out


def stdlib_case(tmp, *, fast=False):
    path = os.path.join(tmp, f"stdlib-{'orjson' if fast else 'json'}.log")
    logger = logging.getLogger(f"app.db.{'orjson' if fast else 'json'}")
    logger.handlers.clear()
    logger.propagate = False
    handler = logging.FileHandler(path)
    if fast:
        import orjson
        handler.setFormatter(JsonFormatter(orjson.dumps))
    else:
        handler.setFormatter(JsonFormatter(json.dumps))
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    extra = {"fields": {**BOUND, **CALL}}

    def one():
        logger.info("connected", extra=extra)

    def finish():
        handler.flush()
        return path

    return one, finish, None


def loguru_case(tmp):
    from loguru import logger

    path = os.path.join(tmp, "loguru.log")
    logger.remove()
    logger.add(path, serialize=True, enqueue=False)
    bound = logger.bind(logger_name="app.db", service="api", **BOUND, **CONTEXT)

    def one():
        bound.info("connected", **CALL)

    return one, lambda: path, None


def picologging_case(tmp):
    import picologging

    path = os.path.join(tmp, "picologging.log")
    logger = picologging.getLogger("app.db.pico")
    handler = picologging.FileHandler(path)
    handler.setFormatter(picologging.Formatter("%(asctime)s %(levelname)s %(name)s %(message)s"))
    logger.addHandler(handler)
    logger.setLevel(picologging.INFO)

    def one():
        logger.info("connected")

    def finish():
        handler.flush()
        return path

    return one, finish, None


# One field of SIZE bytes: the logged line is about that long. A line past the writer's pool of
# small buffers used to cost several times its render (fresh memory, faulted in, every record).
BIG_SIZES = {"50 KB": 50_000, "200 KB": 200_000, "1.6 MB": 1_600_000}


def big_line_log(tmp, *, size, target):
    config = _native.RuntimeConfig("api")
    writer = _native._NativeStringWriter(10_000, target=target)
    fields = {"blob": "x" * BIG_SIZES[size]}

    def one():
        writer.log(config, "app.db", "info", "big", {}, fields, {}, None, None)

    def finish():
        writer.flush()

    return one, finish, writer


def big_line_render(tmp, *, size):
    fields = {"blob": "x" * BIG_SIZES[size]}
    ts = now_iso()

    def one():
        _native.render_line(fields, "app.db", "info", "api", "big", ts)

    return one, lambda: None, None


def filter_case(tmp, *, kind):
    if kind == "none":
        f = _native.NativeFilter()
        return (lambda: f.allow("connected", 20)), lambda: None, None
    f = _native.NativeFilter(rate_limit_max=1, rate_limit_period=3600.0)
    if kind == "throttled":
        f.allow("connected", 20)
        return (lambda: f.allow("connected", 20)), lambda: None, None
    counter = iter(range(10**9))
    keys = [f"key-{i}" for i in range(10_000)]

    def one():
        f.allow(keys[next(counter) % 10_000], 20)

    return one, lambda: None, None


def dispatcher_case(tmp, *, sinks):
    d = _native.CallableDispatcher()
    if sinks:
        d.configure([lambda line: None], maxsize=100_000)
        return (lambda: d.enqueue("line\n", 20, overflow="drop")), (lambda: d.flush()), d
    return (lambda: d.idle()), lambda: None, None


CASES = {
    "ours: log -> null (producer)": lambda t: ours(t),
    "ours: log -> rotating file (end to end)": lambda t: ours(t, target="file"),
    "ours: log -> one file, two writers": ours_two_writers,
    "C floor: log -> file, per-line protocol": floor_file,
    "ours: log console -> null": lambda t: ours(t, console=True),
    "ours: log_capture -> null": lambda t: ours(t, capture=True),
    "ours: render_line_with_config": render_only,
    "python floor: dict + orjson + os.write": python_floor,
    "structlog + orjson": lambda t: structlog_case(t, fast=True),
    "structlog + json": lambda t: structlog_case(t, fast=False),
    "stdlib logging + orjson formatter": lambda t: stdlib_case(t, fast=True),
    "stdlib logging + json formatter": lambda t: stdlib_case(t, fast=False),
    "loguru serialize=True": loguru_case,
    "picologging (text, not JSON)": picologging_case,
    "NativeFilter.allow: throttled key": lambda t: filter_case(t, kind="throttled"),
    "NativeFilter.allow: fresh key": lambda t: filter_case(t, kind="fresh"),
    "NativeFilter.allow: no stages": lambda t: filter_case(t, kind="none"),
    "CallableDispatcher.enqueue: one sink": lambda t: dispatcher_case(t, sinks=True),
    "CallableDispatcher.idle: no sinks": lambda t: dispatcher_case(t, sinks=False),
    "render_line 50 KB": lambda t: big_line_render(t, size="50 KB"),
    "ours: log 50 KB line -> memory": lambda t: big_line_log(t, size="50 KB", target="memory"),
    "render_line 200 KB": lambda t: big_line_render(t, size="200 KB"),
    "ours: log 200 KB line -> null": lambda t: big_line_log(t, size="200 KB", target="null"),
    "render_line 1.6 MB": lambda t: big_line_render(t, size="1.6 MB"),
    "ours: log 1.6 MB line -> null": lambda t: big_line_log(t, size="1.6 MB", target="null"),
}

# Cases that run this many times fewer records per round: big lines (the memory target keeps
# every one of them).
FEWER = {"render_line 50 KB": 200, "ours: log 50 KB line -> memory": 1000, "render_line 200 KB": 500,
         "ours: log 200 KB line -> null": 500, "render_line 1.6 MB": 4000, "ours: log 1.6 MB line -> null": 4000}
# Each big line's log case beside the render of the same field.
BIG_PAIRS = {"ours: log 50 KB line -> memory": "render_line 50 KB",
             "ours: log 200 KB line -> null": "render_line 200 KB",
             "ours: log 1.6 MB line -> null": "render_line 1.6 MB"}


def available(name, tmp):
    try:
        one, finish, _ = CASES[name](tmp)
        one()
        finish()
        return True
    except Exception as e:  # a peer that is not installed, or an entry point not built yet
        print(f"  skipped {name}: {type(e).__name__}: {e}", file=sys.stderr)
        return False


def check_json_lines(path):
    if path is None or not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        lines = f.read().splitlines()[-3:]
    for line in lines:
        json.loads(line)
    return len(lines)


def run_interleaved(names, n, rounds, tmp):
    prepared = {name: CASES[name](tmp) for name in names}
    samples = {name: [] for name in names}
    for _ in range(rounds):
        for name in names:
            one, finish, _ = prepared[name]
            count = max(1, n // FEWER.get(name, 1))
            t0 = time.perf_counter_ns()
            for _ in range(count):
                one()
            finish()
            samples[name].append((time.perf_counter_ns() - t0) / count)
    for name in names:
        _, finish, _ = prepared[name]
        if "JSON" not in name and "text" not in name:
            try:
                check_json_lines(finish())
            except ValueError as e:
                raise SystemExit(f"{name} did not write JSON lines: {e}")
    return samples


def run_threads(name, n, threads, tmp):
    one, finish, _ = CASES[name](tmp)
    per = n // threads
    barrier = threading.Barrier(threads + 1)

    def work():
        barrier.wait()
        for _ in range(per):
            one()

    ts = [threading.Thread(target=work) for _ in range(threads)]
    for t in ts:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    for t in ts:
        t.join(timeout=600)
    finish()
    return per * threads / (time.perf_counter() - t0)


def peak_rss(records):
    code = f"""
import os, resource, tempfile
from quillframe import _native
d = tempfile.mkdtemp()
w = _native._NativeStringWriter(10_000, file_path=os.path.join(d, "x.log"), file_max_bytes=1 << 24,
                                file_backup_count=2)
c = _native.RuntimeConfig("api")
b = {BOUND!r}; k = {CALL!r}; x = {CONTEXT!r}
for _ in range({records}):
    w.log(c, "app.db", "info", "connected", b, k, x, None, None)
w.close()
# VmHWM, not ru_maxrss: a child's ru_maxrss starts from its parent's size at fork.
print(next(l.split()[1] for l in open("/proc/self/status") if l.startswith("VmHWM:")))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=900)
    return int(out.stdout.strip()) / 1024 if out.returncode == 0 else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="small counts, for CI")
    ap.add_argument("--json", default="bench/results.json")
    args = ap.parse_args()
    n, rounds, rss_records = (20_000, 3, 100_000) if args.quick else (200_000, 5, 1_000_000)

    with tempfile.TemporaryDirectory() as tmp:
        names = [name for name in CASES if available(name, tmp)]
        samples = run_interleaved(names, n, rounds, tmp)
        threads = {}
        for name in ("ours: log -> null (producer)", "structlog + orjson"):
            if name in names:
                threads[name] = {t: run_threads(name, n, t, tmp) for t in (1, 2, 4)}
    rss = peak_rss(rss_records) if "ours: log -> rotating file (end to end)" in names else None

    med = {name: statistics.median(s) for name, s in samples.items()}
    floor = med.get("python floor: dict + orjson + os.write")
    print(f"{'case':<44} {'median ns':>10} {'min-max ns':>17} {'records/s':>11} {'x floor':>8}")
    for name in names:
        s = samples[name]
        ratio = f"{med[name] / floor:8.2f}" if floor else "       -"
        print(f"{name:<44} {med[name]:10.0f} {min(s):8.0f}-{max(s):<8.0f} {1e9 / med[name]:11.0f} {ratio}")
    ours_ns = med.get("ours: log -> null (producer)")
    if ours_ns:
        print("\nours (log -> null) is faster than:")
        for name in names:
            if not name.startswith(("ours", "NativeFilter", "Callable", "C floor", "render_line")):
                print(f"  {name:<42} {med[name] / ours_ns:6.1f}x")
    file_ns, file_floor_ns = med.get("ours: log -> rotating file (end to end)"), med.get("C floor: log -> file, per-line protocol")
    if file_ns and file_floor_ns:
        print(f"\nfile end to end: {file_floor_ns / file_ns:.0%} of the C floor's speed (per-line protocol)")
        if shared_ns := med.get("ours: log -> one file, two writers"):
            print(f"one file, two writers: {file_floor_ns / shared_ns:.0%} of the C floor's speed")
    if pairs := [(log, render) for log, render in BIG_PAIRS.items() if log in med and render in med]:
        print("\nbig lines, log / render_line of the same field: " +
              ", ".join(f"{log.removeprefix('ours: log ')} {med[log] / med[render]:.1f}x" for log, render in pairs))
    for name, by in threads.items():
        print(f"\n{name}: records/s by producer threads: " +
              ", ".join(f"{t}: {r:,.0f}" for t, r in by.items()) +
              f"  (4 threads = {by[4] / by[1]:.0%} of 1)")
    if rss is not None:
        print(f"\npeak RSS logging {rss_records:,} records (maxsize 10,000, rotating file): {rss:.1f} MiB")

    result = {"n": n, "rounds": rounds, "python": sys.version.split()[0],
              "cases": {name: {"median_ns": med[name], "samples_ns": samples[name]} for name in names},
              "threads": {name: by for name, by in threads.items()}, "peak_rss_mib": rss,
              "rss_records": rss_records}
    os.makedirs(os.path.dirname(args.json) or ".", exist_ok=True)
    with open(args.json, "w") as f:
        json.dump(result, f, indent=1)
    print(f"\nresults written to {args.json}")


if __name__ == "__main__":
    main()
