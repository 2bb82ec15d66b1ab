"""Producers sharing the logging road: `log` to the null target from 1, 2 and 4 threads.

    python bench/contention.py [--quick] [--json FILE]

Two shapes, as a program has them:
  shared   every thread logs through one writer, one RuntimeConfig, one bound dict and one context
           dict (a module-level logger);
  own      each thread has its own writer, config and dicts.
The call fields are each thread's own in both: a call's keyword arguments are a dict of its own.
For each, records per second and CPU time per record (every thread of the process, the writers'
workers included), the median of three runs, beside one thread of the same build. On the GIL
build the threads take turns; the free-threaded build is where they run at once.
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

BOUND = {"service_version": "1.4.2", "region": "eu-west-1"}
CALL = {"user": "ann", "request_id": 123456, "elapsed_ms": 12.5, "ok": True, "tags": ["a", "b"]}
CONTEXT = {"trace_id": "4bf92f3577b34da6a3ce929d0e0e4736"}


def road():
    writer = _native._NativeStringWriter(10_000, target="null")
    return writer, _native.RuntimeConfig("api"), dict(BOUND), dict(CONTEXT)


def run_once(threads, shared, records):
    """(records per second, CPU seconds per record) of `threads` producers logging `records` each."""
    common = road() if shared else None
    roads = [common if shared else road() for _ in range(threads)]
    start = threading.Barrier(threads + 1)

    def produce(writer, config, bound, ctx):
        log = writer.log
        call = {**CALL, "tags": list(CALL["tags"])}
        start.wait()
        for _ in range(records):
            log(config, "app.db", "info", "connected", bound, call, ctx, None, None)

    workers = [threading.Thread(target=produce, args=r) for r in roads]
    for t in workers:
        t.start()
    start.wait()
    wall0, cpu0 = time.perf_counter(), time.process_time()
    for t in workers:
        t.join()
    for w in {id(r[0]): r[0] for r in roads}.values():
        assert w.flush(stall_timeout=60) == 0
    wall, cpu = time.perf_counter() - wall0, time.process_time() - cpu0
    for w in {id(r[0]): r[0] for r in roads}.values():
        w.close(stall_timeout=60)
    n = threads * records
    return n / wall, cpu / n


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--json")
    args = ap.parse_args(argv)
    records = 20_000 if args.quick else 300_000
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED")) and not sys._is_gil_enabled()
    build = "free-threaded" if free_threaded else "GIL"
    run_once(1, True, records // 10)  # warm-up
    results = {}
    for shared in (True, False):
        for threads in (1, 2, 4):
            runs = [run_once(threads, shared, records) for _ in range(3)]
            results[("shared" if shared else "own", threads)] = (statistics.median(r[0] for r in runs),
                                                                 statistics.median(r[1] for r in runs))
    print(f"contention ({build} build, {records} records per thread, median of 3):")
    print(f"  {'shape':<7} {'threads':>7} {'records/s':>11} {'x 1 thread':>10} {'CPU ns/rec':>11} {'x 1 thread':>10}")
    for (shape, threads), (rate, cpu) in results.items():
        one_rate, one_cpu = results[(shape, 1)]
        print(f"  {shape:<7} {threads:>7} {rate:>11,.0f} {rate / one_rate:>10.2f} {cpu * 1e9:>11,.0f} "
              f"{cpu / one_cpu:>10.2f}")
    shared2 = results[("shared", 2)][1] / results[("shared", 1)][1]
    print(f"  budget (free-threaded build): 2 producers sharing writer, config and bound dict at most 1.10x "
          f"one producer's CPU per record: {shared2:.2f}x" + ("" if free_threaded else " (GIL build: reported only)"))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"build": build, "records": records,
                       "results": [{"shape": s, "threads": t, "records_per_s": r, "cpu_s_per_record": c}
                                   for (s, t), (r, c) in results.items()]}, f, indent=1)


if __name__ == "__main__":
    main()
