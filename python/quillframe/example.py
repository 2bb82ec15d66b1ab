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
import traceback
from typing import Any

from quillframe import _native

THREADS = 4
RECORDS_PER_THREAD = 2_500
WARN = 30
STALL = 10.0  # seconds without progress after which a stuck destination is given up


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(prog="python -m quillframe.example")
    ap.add_argument("--dir", help="where the log files go (default: a new temporary directory)")
    args = ap.parse_args(argv)
    log_dir = args.dir or tempfile.mkdtemp(prefix="quillframe-example-")
    os.makedirs(log_dir, exist_ok=True)
    log_path = os.path.join(log_dir, "app.log")

    print(f"quillframe._native {_native.version()}: logging to {log_path}\n")
    # The console writer writes to file descriptor 1 itself, past Python's buffer.
    sys.stdout.flush()

    # One policy per output: JSON for the file, text for the console (colored on a terminal). Both
    # redact the default sensitive keys ("password", "token", ...) and card numbers but their ends.
    card = r"\b(\d{4})-\d{4}-\d{4}-(\d{4})\b"
    json_config = _native.RuntimeConfig("checkout", sensitive_patterns=[card], pattern_replacement="$1-****-****-$2")
    console_config = _native.RuntimeConfig("checkout", sensitive_patterns=[card], pattern_replacement="$1-****-****-$2",
                                           console=True, colors=sys.stdout.isatty())
    file_writer = _native._NativeStringWriter(10_000, file_path=log_path, file_max_bytes=1 << 20,
                                              file_backup_count=3)
    console_writer = _native._NativeStringWriter(1_000, target="stdout")
    # Keyed by the formatted message: a message repeated in a loop is let through 3 times a minute.
    throttle = _native.NativeFilter(rate_limit_max=3, rate_limit_period=60.0)

    alerts: list[str] = []
    dispatcher = _native.CallableDispatcher()
    dispatcher.add(alerts.append, WARN, enabled=True)

    def log(level_name: str, level: int, message: str, bound: dict[str, Any], kwargs: dict[str, Any],
            contextvars: dict[str, Any], exception: str | None = None) -> None:
        if not throttle.allow(message, level):
            return
        if level < WARN:
            file_writer.log(json_config, "shop.checkout", level_name, message, bound, kwargs, contextvars,
                            exception, None)
            return
        # Warnings and up also go to the console and, as their JSON line, to the callable sink.
        _, line, _ = file_writer.log_capture(json_config, "shop.checkout", level_name, message, bound, kwargs,
                                             contextvars, exception, None, False)
        console_writer.log(console_config, "shop.checkout", level_name, message, bound, kwargs, contextvars,
                           exception, None)
        if not dispatcher.idle():
            dispatcher.enqueue(line.rstrip("\n"), level, overflow="drop")

    def worker(n: int) -> None:
        bound = {"worker": n, "region": "eu-west-1"}
        context = {"trace_id": f"{n:032x}"}
        for i in range(RECORDS_PER_THREAD):
            order_id = n * 100_000 + i
            log("info", 20, f"order {order_id} placed", bound,
                {"order_id": order_id, "amount": 12.5 + i % 7, "items": ["book", "pen"],
                 "card": "4111-1111-1111-1234", "password": "hunter2"}, context)
            log("debug", 10, "cache miss", bound, {"key": f"sku-{i % 50}"}, context)
        if n == 0:
            prices: dict[str, float] = {}
            try:
                prices["sku-404"]
            except KeyError as e:
                text = "".join(traceback.format_exception(e)).rstrip("\n")
                log("error", 40, "payment service failed", bound, {"order_id": -1}, context, exception=text)
        log("warning", WARN, f"worker {n} finished", bound, {"records": RECORDS_PER_THREAD}, context)

    start = time.perf_counter()
    threads = [threading.Thread(target=worker, args=(n,)) for n in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    produced = time.perf_counter() - start
    stalled = file_writer.flush(stall_timeout=STALL) + dispatcher.flush(stall_timeout=STALL)
    elapsed = time.perf_counter() - start
    stalled += dispatcher.stop(drain=True, stall_timeout=STALL)
    stalled += console_writer.close(stall_timeout=STALL) + file_writer.close(stall_timeout=STALL)

    metrics = file_writer.metrics()
    written = metrics["written"]
    files = sorted(f for f in os.listdir(log_dir) if f.startswith("app.log"))
    with open(log_path, encoding="utf-8") as f:
        sample = f.readline().rstrip("\n")
    print("\nsummary")
    print(f"  records written     {written:,} in {elapsed:.2f} s ({written / elapsed:,.0f} records/s; "
          f"producers done after {produced:.2f} s)")
    print(f"  file writer         {metrics}")
    print(f"  filter stats        {throttle.stats()}")
    print(f"  callable sink got   {len(alerts)} lines; dispatcher metrics {dispatcher.metrics()}")
    print(f"  files               {', '.join(files)} in {log_dir}")
    print(f"  a JSON line         {sample}")
    if stalled:
        print(f"  abandoned           {stalled} records (a destination stopped making progress)")
    return 1 if stalled or any(t.is_alive() for t in threads) else 0


if __name__ == "__main__":
    raise SystemExit(main())
