"""Soak: the whole logging road under load for a bounded time, then an exact account.

    dev/run soak [SECONDS] [--rate RECORDS_PER_SECOND] [--threads N]

Producer threads send records the way the package does: `NativeFilter.allow`, then
`_NativeStringWriter.log_capture` into a size-rotated file (small `max_bytes`, a backup count so
large that nothing is ever deleted), then `CallableDispatcher.enqueue` of the rendered line to two callable
sinks. Every producer shares the one writer, config, filter and dispatcher, and logs one of two
shared bound dicts and one of two shared context dicts, as module-level loggers do. Meanwhile a
control thread keeps reconfiguring the dispatcher (new queue generations with other capacities,
matching `sync`s, a runtime sink added and removed with a finalizer), and mutator threads keep
changing the shared dicts (one each), each change one locked update that keeps a pair of fields
opposite (`d.update({"a": v, "b": -v})`).

Afterwards:
  - every record the filter let through is in the files exactly once, in each producer's order;
  - both sinks saw exactly the same lines in the same order, each producer's in its order, and
    every accepted record;
  - every removed runtime sink's finalizer ran exactly once;
  - every record shows each shared dict as one snapshot: its pair of fields from the same change;
  - RSS, sampled every second, is flat after the warm-up: the least-squares slope over the rest
    of the run stays under --max-slope KiB per minute.
The figures are printed; the exit status says whether every check held.
"""

import argparse
import ctypes
import json
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import zlib

from quillframe import _native

MESSAGE = re.compile(r'"message":"p(\d+) (\d+)"')


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def slope_per_minute(samples):
    """Least-squares slope of (seconds, KiB) samples, in KiB per minute."""
    n = len(samples)
    if n < 2:
        return 0.0
    mx = sum(t for t, _ in samples) / n
    my = sum(v for _, v in samples) / n
    var = sum((t - mx) ** 2 for t, _ in samples)
    return 60.0 * sum((t - mx) * (v - my) for t, v in samples) / var if var else 0.0


class Sink:
    """A callable sink that keeps constant memory: per producer the last sequence number seen,
    the count, and one running checksum of everything in delivery order."""

    def __init__(self, producers):
        self.last = [-1] * producers
        self.count = [0] * producers
        self.crc = 0
        self.anomalies = 0

    def __call__(self, line):
        self.crc = zlib.crc32(line.encode(), self.crc)
        m = MESSAGE.search(line)
        if m is None:
            self.anomalies += 1
            return
        k, i = int(m.group(1)), int(m.group(2))
        if i <= self.last[k]:
            self.anomalies += 1  # out of order or twice
        self.last[k] = i
        self.count[k] += 1


class Producer(threading.Thread):
    def __init__(self, k, run, expected):
        super().__init__(name=f"producer-{k}")
        self.k, self.run_ = k, run
        # One flag per record tried (the filter let it through), allocated up front so that the
        # bookkeeping does not show in the RSS slope.
        self.flags = bytearray(expected)
        self.tried = 0
        self.failures = []

    @property
    def accepted(self):
        return bytes(self.flags[: self.tried])

    def mark(self, i, flag):
        if i >= len(self.flags):
            self.flags.extend(bytearray(len(self.flags) // 2 + 1024))
        self.flags[i] = flag
        self.tried = i + 1

    def run(self):
        r = self.run_
        i = 0
        period = r.threads / r.rate
        next_at = time.monotonic()
        levels = ("debug", "info", "warning", "error")
        while not r.stop.is_set():
            level = levels[i % 4]
            key = f"key {i % 997}"
            if r.filter.allow(key, level):
                code, line, _ = r.writer.log_capture(r.config, "soak", level, f"p{self.k} {i}", r.bound[self.k % 2],
                                                     {"i": i, "blob": "x" * (i % 64)}, r.context[self.k % 2],
                                                     None, None, False)
                if code != 0:
                    self.failures.append(f"log returned {code} for p{self.k} {i}")
                if not r.dispatcher.enqueue(line.rstrip("\n"), 20, overflow="block"):
                    self.failures.append(f"enqueue refused p{self.k} {i}")
                self.mark(i, 1)
            else:
                self.mark(i, 0)
            i += 1
            next_at += period
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)


class Run:
    def __init__(self, args, directory):
        self.threads, self.rate = args.threads, args.rate
        self.stop = threading.Event()
        self.path = os.path.join(directory, "soak.log")
        # No backup is ever deleted: a backup count far beyond any run, which rotation, listing the
        # directory, pays for by the files present only.
        self.max_bytes = args.max_bytes
        self.backups = 10**12
        self.writer = _native._NativeStringWriter(4096, file_path=self.path, file_max_bytes=self.max_bytes,
                                                  file_backup_count=self.backups)
        self.config = _native.RuntimeConfig("soak", None, [r"card=\d+"], None, False, False, False, True)
        # Debug and info sampled at 3 in 4; each of the 997 keys limited to 30 records a second.
        self.filter = _native.NativeFilter(0.75, "info", 30, 1.0)
        self.sinks = [Sink(self.threads), Sink(self.threads)]
        self.dispatcher = _native.CallableDispatcher()
        self.dispatcher.configure(self.sinks, maxsize=256)
        # The shared dicts: a pair of opposite fields each, changed together by the mutators.
        self.bound = [{"svc": "soak", "a": 0, "b": 0}, {"svc": "soak", "a": 0, "b": 0, "zone": "b"}]
        self.context = [{"ctx": 1, "c": 0, "e": 0}, {"ctx": 2, "c": 0, "e": 0}]
        self.changes = [0, 0]  # per mutator
        self.reconfigurations = 0
        self.finalized = 0  # finalizer calls, each for a newer token than the one before
        self.last_finalized = 0
        self.removed = 0
        self.control_failures = []

    def finalize(self, token):
        if token <= self.last_finalized:
            self.control_failures.append(f"finalizer of {token} ran twice or late")
        self.last_finalized = token
        self.finalized += 1

    def control(self):
        """Reconfigures the dispatcher until told to stop."""
        d, n = self.dispatcher, 0
        extra = lambda line: None  # noqa: E731 - a runtime sink that takes every line
        while not self.stop.wait(0.005):
            n += 1
            try:
                if n % 3 == 0:
                    d.sync(self.sinks, maxsize=d.metrics()["callable_maxsize"])  # matching: nothing moves
                else:
                    if d.configure(self.sinks, maxsize=(64, 256, 1024)[n % 3], stall_timeout=30) != 0:
                        self.control_failures.append("a configure abandoned records")
                    self.reconfigurations += 1
                if n % 10 == 0:
                    token = d.add(extra, 10, enabled=True)
                    registered, abandoned = d.remove(token, finalizer=lambda t=token: self.finalize(t),
                                                     stall_timeout=30)
                    if not registered or abandoned:
                        self.control_failures.append(f"remove({token}) gave {(registered, abandoned)}")
                    self.removed += 1
            except Exception as e:  # noqa: BLE001 - reported below
                self.control_failures.append(repr(e))


def mutate(run, m):
    """Changes shared dicts `m` until told to stop, each change one locked update, in bursts: between
    them the dicts stay the same for a while, so that rendered runs of them are made and used. One
    mutator per dict: on the free-threaded build an update replacing a value another thread made can
    wait for the interpreter's reference-merge lock inside the update, whose critical section is then
    suspended, so two updaters of one dict could tear it for every reader (docs/free-threading.md)."""
    v = 0
    while not run.stop.is_set():
        v += 1
        run.bound[m].update({"a": v, "b": -v})
        run.context[m] |= {"c": v, "e": -v}
        run.changes[m] += 1
        if v % 16 == 0:
            time.sleep(0.002)


def read_files(path, backups):
    """Every line of the log and its backups, oldest first; checks that none was deleted."""
    directory, name = os.path.split(path)
    numbers = sorted(int(f[len(name) + 1:]) for f in os.listdir(directory)
                     if f.startswith(name + ".") and f[len(name) + 1:].isdigit())
    problems = []
    if numbers != list(range(1, len(numbers) + 1)):
        problems.append(f"backup numbers have gaps: {numbers[:5]}...")
    if numbers and numbers[-1] >= backups:
        problems.append("the oldest backup slot was reached: lines may have been deleted")
    lines = []
    for k in reversed(numbers):
        with open(f"{path}.{k}") as f:
            lines.extend(f.read().splitlines())
    with open(path) as f:
        lines.extend(f.read().splitlines())
    return lines, len(numbers), problems


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("seconds", nargs="?", type=float, default=60.0)
    p.add_argument("--rate", type=int, default=4000, help="records tried per second, all threads together")
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--max-bytes", type=int, default=256 * 1024, help="rotation size")
    p.add_argument("--warmup", type=float, default=None, help="seconds before RSS counts (default: a quarter)")
    p.add_argument("--max-slope", type=float, default=1024.0, help="KiB per minute of RSS growth tolerated")
    p.add_argument("--trim", action="store_true",
                   help="malloc_trim(0) before each RSS sample: free memory the allocator keeps does not count")
    args = p.parse_args(argv)
    warmup = args.seconds / 4 if args.warmup is None else args.warmup

    directory = tempfile.mkdtemp(prefix="qf-soak-")
    try:
        run = Run(args, directory)
        expected = int(args.rate / args.threads * args.seconds * 1.25) + 1024
        producers = [Producer(k, run, expected) for k in range(args.threads)]
        control = threading.Thread(target=run.control, name="control")
        mutators = [threading.Thread(target=mutate, args=(run, m), name=f"mutator-{m}") for m in range(2)]
        samples = []
        start = time.monotonic()
        for t in producers:
            t.start()
        control.start()
        for t in mutators:
            t.start()
        trim = ctypes.CDLL(None).malloc_trim if args.trim else (lambda pad: None)
        while (now := time.monotonic() - start) < args.seconds:
            trim(0)
            samples.append((now, rss_kib()))
            time.sleep(1.0)
        run.stop.set()
        for t in producers + [control] + mutators:
            t.join(60)
        failures = [f"{t.name} did not stop" for t in producers + [control] + mutators if t.is_alive()]
        if run.writer.close(stall_timeout=60) != 0:
            failures.append("closing the writer abandoned records")
        if run.dispatcher.stop(drain=True, stall_timeout=60) != 0:
            failures.append("the final stop abandoned records")
        elapsed = time.monotonic() - start

        for t in producers:
            failures += t.failures[:5]
        failures += run.control_failures[:5]
        accepted = [t.accepted for t in producers]
        n_accepted = sum(a.count(1) for a in accepted)
        n_tried = sum(len(a) for a in accepted)

        # The files: every accepted record exactly once, in each producer's order.
        lines, n_backups, problems = read_files(run.path, run.backups)
        failures += problems
        seen = [[] for _ in producers]
        torn = []
        for line in lines:
            try:
                rec = json.loads(line)
            except ValueError:
                failures.append(f"a line that is not a whole record: {line[:80]!r}")
                continue
            k, i = (int(x) for x in rec["message"][1:].split())
            seen[k].append(i)
            if rec["a"] != -rec["b"] or rec["c"] != -rec["e"]:
                torn.append(line)
        if torn:
            failures.append(f"{len(torn)} records show a shared dict torn between two changes, as {torn[0]!r}")
        for k, a in enumerate(accepted):
            want = [i for i, flag in enumerate(a) if flag]
            if seen[k] != want:
                failures.append(f"producer {k}: files hold {len(seen[k])} records, {len(want)} accepted, "
                                f"in order and exactly once: {seen[k] == sorted(set(seen[k]))}")

        # The sinks: the same lines in the same order, every accepted record, in each producer's order.
        a, b = run.sinks
        if (a.crc, a.count) != (b.crc, b.count):
            failures.append("the two sinks saw different lines or orders")
        for s, name in ((a, "first"), (b, "second")):
            if s.anomalies:
                failures.append(f"{name} sink: {s.anomalies} lines out of order, repeated or unreadable")
            for k, acc in enumerate(accepted):
                if s.count[k] != acc.count(1):
                    failures.append(f"{name} sink: producer {k} delivered {s.count[k]} of {acc.count(1)}")
        if run.finalized != run.removed:
            failures.append(f"finalizers: {run.finalized} calls for {run.removed} removals")

        # RSS after the warm-up.
        steady = [(t, v) for t, v in samples if t >= warmup]
        slope = slope_per_minute(steady)
        if slope > args.max_slope:
            failures.append(f"RSS grows by {slope:.0f} KiB/min after the warm-up")

        m = run.writer.metrics()
        fstats = run.filter.stats()
        print(f"soak: {elapsed:.0f} s, {args.threads} producers, {n_tried} records tried, {n_accepted} accepted "
              f"(sampled {fstats['sampled']}, rate-limited {fstats['rate_limited']})")
        print(f"soak: writer enqueued {m['enqueued']} written {m['written']} sink_errors {m['sink_errors']} "
              f"dropped {m['dropped']}; {len(lines)} lines in {n_backups + 1} files "
              f"(max_bytes {run.max_bytes}, {run.backups} backup slots)")
        print(f"soak: sinks got {sum(a.count)} and {sum(b.count)} lines; {run.reconfigurations} reconfigurations, "
              f"{run.removed} runtime sinks added and removed, {run.finalized} finalizers run; "
              f"{sum(run.changes)} changes of the shared dicts, {len(torn)} records torn")
        if steady:
            quarters = " ".join(str(steady[len(steady) * q // 4][1]) for q in range(4))
            print(f"soak: RSS after {warmup:.0f} s warm-up {steady[0][1]} KiB -> {steady[-1][1]} KiB at the end "
                  f"(by quarters {quarters} {steady[-1][1]}), slope {slope:+.1f} KiB/min over {len(steady)} "
                  f"samples, peak {max(v for _, v in samples)} KiB")
        for f in failures:
            print("soak: FAIL", f)
        print("soak:", "FAILED" if failures else "ok")
        return 1 if failures else 0
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
