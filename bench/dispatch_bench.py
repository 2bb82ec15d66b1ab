"""Callable-sink dispatch against the stdlib way of feeding a Python callable from a worker thread
(queue.SimpleQueue plus a consumer thread), interleaved round by round so the ratios hold on a
noisy machine.

    python bench/dispatch_bench.py [--quick]

Cases:
  idle            CallableDispatcher.idle() with no sink (the logging path's per-record check)
  enqueue         producer cost (CPU time of the producing thread) of enqueue with one configured
                  sink, the worker delivering meanwhile
  enqueue_rt      the same with one runtime sink (added with `add`, so every record is reserved)
  end_to_end      records per second from the first enqueue until flush returns, trivial sink
"""
from __future__ import annotations

import argparse
import queue
import statistics
import threading
import time

from quillframe import _native

LINE = '{"timestamp":"2025-01-01T00:00:00.000000Z","level":"info","logger":"app","event":"connected"}\n'


def per_call_ns(fn, n):
    start = time.perf_counter_ns()
    for _ in range(n):
        fn()
    return (time.perf_counter_ns() - start) / n


def idle_ours(n):
    d = _native.CallableDispatcher()
    return per_call_ns(d.idle, n)


def idle_floor(n):
    # The cheapest builtin method call: what any check on the logging path costs at least.
    e = threading.Event()
    return per_call_ns(e.is_set, n)


def sink(line):
    pass


def enqueue_ours(n, runtime=False):
    """ns per enqueue; the worker delivers concurrently. Unbounded, so the producer never waits."""
    d = _native.CallableDispatcher()
    if runtime:  # reserved per record, released by the worker under the registry lock
        d.configure([], maxsize=0)
        d.add(sink, enabled=True)
    else:
        d.configure([sink], maxsize=0)
    enqueue = d.enqueue
    start = time.thread_time_ns()
    for _ in range(n):
        enqueue(LINE, 20, overflow="block")
    elapsed = time.thread_time_ns() - start
    d.stop(drain=True)
    return elapsed / n


def enqueue_floor(n):
    q = queue.SimpleQueue()

    def consume():
        while (line := q.get()) is not None:
            sink(line)

    t = threading.Thread(target=consume)
    t.start()
    put = q.put
    start = time.thread_time_ns()
    for _ in range(n):
        put(LINE)
    elapsed = time.thread_time_ns() - start
    q.put(None)
    t.join()
    return elapsed / n


def writer_try_enqueue(n):
    """The native line writer's plain enqueue (copy, lock, append) on a paused memory writer."""
    w = _native._NativeStringWriter(0, paused=True)
    try_enqueue = w.try_enqueue
    start = time.thread_time_ns()
    for _ in range(n):
        try_enqueue(LINE)
    elapsed = time.thread_time_ns() - start
    w.close()
    return elapsed / n


def e2e_ours(n):
    """Records per second, enqueue to delivered."""
    d = _native.CallableDispatcher()
    d.configure([sink], maxsize=1024)
    enqueue = d.enqueue
    start = time.perf_counter_ns()
    for _ in range(n):
        enqueue(LINE, 20, overflow="block")
    d.flush()
    elapsed = time.perf_counter_ns() - start
    d.stop(drain=True)
    return n / (elapsed / 1e9)


def e2e_floor(n):
    q = queue.Queue(maxsize=1024)

    def consume():
        while (line := q.get()) is not None:
            sink(line)
            q.task_done()
        q.task_done()

    t = threading.Thread(target=consume)
    t.start()
    put = q.put
    start = time.perf_counter_ns()
    for _ in range(n):
        put(LINE)
    q.join()
    elapsed = time.perf_counter_ns() - start
    q.put(None)
    t.join()
    return n / (elapsed / 1e9)


# name, unit, ours, reference, reference name, records per round
CASES = [
    ("idle", "ns/call", idle_ours, idle_floor, "Event.is_set", 1_000_000),
    ("enqueue", "ns/record", enqueue_ours, enqueue_floor, "SimpleQueue.put", 100_000),
    ("enqueue", "ns/record", enqueue_ours, writer_try_enqueue, "writer.try_enqueue", 100_000),
    ("enqueue_rt", "ns/record", lambda n: enqueue_ours(n, runtime=True), enqueue_floor, "SimpleQueue.put",
     100_000),
    ("end_to_end", "records/s", e2e_ours, e2e_floor, "Queue+thread", 100_000),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    rounds = 3 if args.quick else 9
    scale = 10 if args.quick else 1
    results = [([], []) for _ in CASES]
    for _ in range(rounds):
        for (name, unit, ours, ref, ref_name, n), (mine, theirs) in zip(CASES, results):
            mine.append(ours(n // scale))
            theirs.append(ref(n // scale))
    print(f"{'case':<12} {'unit':<10} {'ours':>12} {'reference':>12} {'ratio':>7}  reference")
    for (name, unit, _o, _r, ref_name, _n), (mine, theirs) in zip(CASES, results):
        ours, ref = statistics.median(mine), statistics.median(theirs)
        print(f"{name:<12} {unit:<10} {ours:>12.1f} {ref:>12.1f} {ours / ref:>7.2f}  {ref_name}")


if __name__ == "__main__":
    main()
