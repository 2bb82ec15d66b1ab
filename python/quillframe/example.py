"""A short tour of the native core doing real work: ``python -m quillframe.example``.

Four threads log a few thousand structured records through one rotating JSON file and a colored
console, with redaction of secrets, a rate limit on a message repeated in a hot loop, and a Python
callable receiving every warning. Then everything is flushed and closed and a summary printed.
"""
from __future__ import annotations

import argparse
import os
import sys
import tempfile
import threading
import time

from quillframe import _native

THREADS = 4
RECORDS_PER_THREAD = 2_500
WARN = 30


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(prog="python -m quillframe.example")
    ap.add_argument("--dir", help="where the log files go (default: a new temporary directory)")
    args = ap.parse_args(argv)
    log_dir = args.dir or tempfile.mkdtemp(prefix="quillframe-example-")
    os.makedirs(log_dir, exist_ok=True)
    log_path = os.path.join(log_dir, "app.log")

    print(f"quillframe._native {_native.version()}: logging to {log_path}\n")

    # One policy per output: JSON with redaction for the file, colored text for the console.
    card = r"\b(\d{4})-\d{4}-\d{4}-(\d{4})\b"
    json_config = _native.RuntimeConfig("checkout", sensitive_patterns=[card], pattern_replacement="$1-****-****-$2")
    console_config = _native.RuntimeConfig("checkout", sensitive_patterns=[card],
                                           pattern_replacement="$1-****-****-$2", console=True, colors=True)
    file_writer = _native._NativeStringWriter(10_000, file_path=log_path, file_max_bytes=256 * 1024,
                                              file_backup_count=5)
    console_writer = _native._NativeStringWriter(1_000, target="stdout")
    throttle = _native.NativeFilter(rate_limit_max=3, rate_limit_period=60.0)

    alerts: list[str] = []
    dispatcher = _native.CallableDispatcher()
    dispatcher.add(alerts.append, WARN, enabled=True)

    def log(level_name, level, message, bound, kwargs, contextvars, exception=None):
        if not throttle.allow(message, level):
            return
        file_writer.log(json_config, "shop.checkout", level_name, message, bound, kwargs, contextvars,
                        exception, None)
        if level >= WARN:
            code, line, _ = console_writer.log_capture(console_config, "shop.checkout", level_name, message,
                                                       bound, kwargs, contextvars, exception, None, False)
            if not dispatcher.idle():
                dispatcher.enqueue(line, level, overflow="drop")

    def worker(n: int) -> None:
        bound = {"worker": n, "region": "eu-west-1"}
        context = {"trace_id": f"{n:032x}"}
        for i in range(RECORDS_PER_THREAD):
            log("info", 20, "order placed", bound,
                {"order_id": n * 100_000 + i, "amount": 12.5 + i % 7, "items": ["book", "pen"],
                 "card": "4111-1111-1111-1234", "password": "hunter2"}, context)
            log("debug", 10, "cache miss", bound, {"key": f"sku-{i % 50}"}, context)
        if n == 0:
            try:
                {}["missing"]
            except KeyError as e:
                log("error", 40, "payment service failed", bound, {"order_id": -1}, context, exception=e)
        log("warning", WARN, "worker finished", bound, {"records": RECORDS_PER_THREAD}, context)

    start = time.perf_counter()
    threads = [threading.Thread(target=worker, args=(n,)) for n in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    produced = time.perf_counter() - start
    file_writer.flush(stall_timeout=10.0)
    dispatcher.flush(stall_timeout=10.0)
    elapsed = time.perf_counter() - start
    dispatcher.stop(drain=True, stall_timeout=10.0)
    console_writer.close(stall_timeout=10.0)
    file_writer.close(stall_timeout=10.0)
    sys.stdout.flush()

    metrics = file_writer.metrics()
    written = metrics.get("written", 0)
    files = sorted(f for f in os.listdir(log_dir) if f.startswith("app.log") and not f.endswith(".lock"))
    with open(log_path, encoding="utf-8") as f:
        sample = f.readline().rstrip("\n")
    print("\nsummary")
    print(f"  records written     {written:,} in {elapsed:.2f} s ({written / elapsed:,.0f} records/s; "
          f"producers done after {produced:.2f} s)")
    print(f"  writer metrics      {metrics}")
    print(f"  filter stats        {throttle.stats()}")
    print(f"  callable sink got   {len(alerts)} lines; dispatcher metrics {dispatcher.metrics()}")
    print(f"  files               {', '.join(files)} in {log_dir}")
    print(f"  a JSON line         {sample}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
