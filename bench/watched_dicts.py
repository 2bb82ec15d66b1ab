"""What logging a dict costs the program's own use of it afterwards.

    python bench/watched_dicts.py [--quick] [--json FILE]

A dict logged as bound fields is watched, so that its rendered fields can be reused while it stays
the same. The program goes on using it: here, a loop of two item assignments on a dict logged once,
and a batch of dicts each logged once and then dropped, each beside the same work on dicts never
logged (median of seven runs; the ratio is what logging them costs the program). The unlogged runs
log as many other dicts first, so that both leave the allocator and the caches alike. On the
free-threaded build the update loop runs on two threads at once, each on a dict of its own.
"""
from __future__ import annotations

import argparse
import json
import statistics
import sys
import sysconfig
import threading
import time

from quillframe import _native

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def logger():
    writer = _native._NativeStringWriter(0, target="null")
    config = _native.RuntimeConfig("api")
    empty = {}

    def log(d):
        # Twice: a dict is watched the second time the same thread's records see it unchanged.
        for _ in range(2):
            writer.log(config, "app", "info", "m", d, empty, empty, None, None)

    return writer, log


def updates(d, n):
    for i in range(n):
        d["a"] = i
        d["b"] = -i


def time_updates(logged, n, threads):
    writer, log = logger()
    dicts = [{"a": 0, "b": 0, "service_version": "1.4.2"} for _ in range(threads)]
    others = [dict(d) for d in dicts]
    for d in dicts if logged else others:
        log(d)
    start = threading.Barrier(threads + 1)

    def run(d):
        start.wait()
        updates(d, n)

    workers = [threading.Thread(target=run, args=(d,)) for d in dicts]
    for t in workers:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in workers:
        t.join()
    elapsed = time.perf_counter() - t0
    writer.close(stall_timeout=60)
    return elapsed / (n * threads)


def time_drops(logged, n):
    writer, log = logger()
    dicts = [{"a": i, "b": -i, "service_version": "1.4.2"} for i in range(n)]
    others = [dict(d) for d in dicts]
    for d in dicts if logged else others:
        log(d)
    t0 = time.perf_counter()
    dicts.clear()
    elapsed = time.perf_counter() - t0
    writer.close(stall_timeout=60)
    return elapsed / n


def compare(measure, *args):
    plain, logged = [], []
    for _ in range(7):
        plain.append(measure(False, *args))
        logged.append(measure(True, *args))
    p, l = statistics.median(plain), statistics.median(logged)
    return {"unlogged_ns": p * 1e9, "logged_ns": l * 1e9, "ratio": l / p}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--json")
    a = ap.parse_args()
    n = 20_000 if a.quick else 400_000
    build = "free-threaded" if FREE_THREADED else "GIL"
    results = {
        "updates": compare(time_updates, n, 1),
        "drops": compare(time_drops, n // 4),
    }
    if FREE_THREADED:
        results["updates, two threads"] = compare(time_updates, n, 2)
    print(f"watched dicts ({build} build, per operation, median of 7):")
    for name, r in results.items():
        print(f"  {name:22} unlogged {r['unlogged_ns']:7.1f} ns   logged once {r['logged_ns']:7.1f} ns   {r['ratio']:.3f}x")
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"build": build, **results}, f, indent=2)


if __name__ == "__main__":
    sys.exit(main())
