"""NativeFilter: settings validation, sampling, the per-key sliding-window rate limit, stats."""
import inspect
import math
import os
import subprocess
import sys
import threading
import time
from fractions import Fraction

import pytest

from quillframe._native import NativeFilter

INFINITY = float("inf")
NAN = float("nan")
TOO_LARGE = ("rate_limit_period too large: cannot convert float seconds to Duration: "
             "value is either too big or NaN")


def sleep_until(deadline):
    while (left := deadline - time.monotonic()) > 0:
        time.sleep(left)


def run_timed(scenario, attempts=5):
    """Runs a timing scenario until its preconditions held once (a stalled machine can break them)."""
    for _ in range(attempts):
        if scenario():
            return
    pytest.fail("timing preconditions failed on every attempt")


# ---- construction ------------------------------------------------------------------------------

def test_signatures_and_docs():
    assert str(inspect.signature(NativeFilter)) == (
        "(sample_rate=1.0, sample_max_level=None, rate_limit_max=None, rate_limit_period=60.0)")
    assert str(inspect.signature(NativeFilter.allow)) == "(self, /, key, level)"
    assert NativeFilter.allow.__doc__.startswith("Returns `True` when the record should be kept (rendered).")
    assert NativeFilter.is_empty.__doc__ == "Whether any filter stage is configured."
    assert NativeFilter.stats.__doc__ == "Snapshot of pre-render drop counters (`sampled`, `rate_limited`)."


@pytest.mark.parametrize("kwargs, message", [
    ({"sample_rate": 1.5}, "sample_rate must be between 0.0 and 1.0, got 1.5"),
    ({"sample_rate": NAN}, "sample_rate must be between 0.0 and 1.0, got NaN"),
    ({"sample_rate": -0.1}, "sample_rate must be between 0.0 and 1.0, got -0.1"),
    ({"sample_rate": 2.0}, "sample_rate must be between 0.0 and 1.0, got 2"),
    ({"sample_rate": -1e-07}, "sample_rate must be between 0.0 and 1.0, got -0.0000001"),
    ({"sample_rate": INFINITY}, "sample_rate must be between 0.0 and 1.0, got inf"),
    ({"sample_rate": -INFINITY}, "sample_rate must be between 0.0 and 1.0, got -inf"),
    ({"sample_rate": 1e20}, "sample_rate must be between 0.0 and 1.0, got 100000000000000000000"),
    ({"rate_limit_max": 0}, "rate_limit_max must be >= 1, got 0"),
    ({"rate_limit_period": 0}, "rate_limit_period must be > 0, got 0"),
    ({"rate_limit_period": -5}, "rate_limit_period must be > 0, got -5"),
    ({"rate_limit_period": -0.0}, "rate_limit_period must be > 0, got -0"),
    ({"rate_limit_period": NAN, "rate_limit_max": 1}, "rate_limit_period must be > 0, got NaN"),
    ({"rate_limit_period": INFINITY}, "rate_limit_period must be > 0, got inf"),
    ({"rate_limit_period": -INFINITY}, "rate_limit_period must be > 0, got -inf"),
    ({"rate_limit_period": 1e20}, TOO_LARGE),
    ({"rate_limit_period": 2.0 ** 64, "rate_limit_max": 3}, TOO_LARGE),
    # The first bad setting is reported: rate, then max, then period.
    ({"sample_rate": 7, "rate_limit_max": 0, "rate_limit_period": -1}, "sample_rate must be between 0.0 and 1.0, got 7"),
    ({"rate_limit_max": 0, "rate_limit_period": 1e20}, "rate_limit_max must be >= 1, got 0"),
])
def test_invalid_settings(kwargs, message):
    with pytest.raises(ValueError) as info:
        NativeFilter(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("args", [
    (), (1,), (0,), (Fraction(1, 4),), (0.5, "warning", 3, 0.25), (1.0, None, None, 1e-12),
    (1.0, "info", 1, 2.0 ** 64 - 2048), (True, None, True, 1),
])
def test_valid_settings(args):
    NativeFilter(*args)


@pytest.mark.parametrize("kwargs, error, text, param", [
    ({"sample_rate": "0.5"}, TypeError, None, "sample_rate"),
    ({"sample_max_level": 20}, TypeError, "'int' object is not an instance of 'str'", "sample_max_level"),
    ({"rate_limit_max": 1.5}, TypeError, None, "rate_limit_max"),
    ({"rate_limit_max": -1}, OverflowError, None, "rate_limit_max"),
    ({"rate_limit_max": 2 ** 64}, OverflowError, None, "rate_limit_max"),
    ({"rate_limit_period": None}, TypeError, None, "rate_limit_period"),
])
def test_setting_types(kwargs, error, text, param):
    with pytest.raises(error) as info:
        NativeFilter(**kwargs)
    if text is not None:
        assert str(info.value) == text
    assert f"while processing '{param}'" in info.value.__notes__


def test_binding_errors():
    with pytest.raises(TypeError, match=r"^NativeFilter.__new__\(\) takes from 0 to 4 positional arguments but 5 were given$"):
        NativeFilter(1, None, None, 60, 5)
    with pytest.raises(TypeError, match=r"^NativeFilter.allow\(\) missing 1 required positional argument: 'level'$"):
        NativeFilter().allow("k")
    with pytest.raises(TypeError, match=r"^NativeFilter.__new__\(\) got an unexpected keyword argument 'rate'$"):
        NativeFilter(rate=1)


# ---- defaults and argument conversion ----------------------------------------------------------

def test_defaults_keep_everything():
    f = NativeFilter()
    assert f.is_empty() is True
    for level in (0, 20, 50, -1, 10 ** 30, "info", "nonsense"):
        assert f.allow("k", level) is True
    assert list(f.stats().items()) == [("sampled", 0), ("rate_limited", 0)]
    # A rate of exactly 1 builds no stage; sample_max_level alone has no effect.
    assert NativeFilter(sample_rate=1.0, sample_max_level="info").is_empty()
    assert not NativeFilter(sample_rate=0.99).is_empty()
    assert not NativeFilter(rate_limit_max=1).is_empty()


@pytest.mark.parametrize("key, level, error, text, param", [
    (1, 20, TypeError, "'int' object is not an instance of 'str'", "key"),
    (b"k", 20, TypeError, "'bytes' object is not an instance of 'str'", "key"),
    ("k", 2.5, TypeError, "'float' object is not an instance of 'str'", "level"),
    ("k", None, TypeError, "'None' is not an instance of 'str'", "level"),
])
def test_allow_argument_errors_change_no_counter(key, level, error, text, param):
    f = NativeFilter(sample_rate=0.0, rate_limit_max=1)
    with pytest.raises(error) as info:
        f.allow(key, level)
    assert str(info.value) == text
    assert f"while processing '{param}'" in info.value.__notes__
    assert f.stats() == {"sampled": 0, "rate_limited": 0}
    # Type errors are raised even when no stage would look at the arguments.
    with pytest.raises(error):
        NativeFilter().allow(key, level)


# ---- sampling ----------------------------------------------------------------------------------

@pytest.mark.parametrize("level, kept", [
    (0, False), (5, False), (20, False), ("info", False), ("DEBUG", False), ("trace", False),
    ("success", False), ("notice", False),  # an unknown name counts as 20
    ("info\ud800", False),  # converted lossily, then unknown
    (-(10 ** 30), False), (-7, False), (True, False),
    (21, True), (25, True), (30, True), ("warning", True), ("Fatal", True), (10 ** 30, True), (2 ** 32 + 5, True),
])
def test_rate_zero_spares_levels_above_the_maximum(level, kept):
    f = NativeFilter(sample_rate=0.0, sample_max_level="info")
    assert f.allow("k", level) is kept
    assert f.stats() == {"sampled": 0 if kept else 1, "rate_limited": 0}


@pytest.mark.parametrize("max_level, kept_from", [("debug", 11), ("WARN", 31), ("notice", 21), ("info\ud800", 21)])
def test_sample_max_level_names(max_level, kept_from):
    f = NativeFilter(sample_rate=0.0, sample_max_level=max_level)
    assert not f.allow("k", kept_from - 1)
    assert f.allow("k", kept_from)


def test_rate_zero_without_maximum_drops_every_level():
    f = NativeFilter(sample_rate=0.0)
    levels = [0, 20, 50, 10 ** 30, "critical"]
    assert [f.allow("k", level) for level in levels] == [False] * len(levels)
    assert f.stats() == {"sampled": len(levels), "rate_limited": 0}


@pytest.mark.parametrize("level", [10, "info", 50])
def test_rate_half_keeps_about_half(level):
    # Kept ~ Binomial(n, 1/2): sd = sqrt(n)/2 ~ 71. Six of them fail a correct filter ~2e-9.
    n = 20000
    f = NativeFilter(sample_rate=0.5)
    kept = sum(f.allow("k", level) for _ in range(n))
    assert abs(kept - n / 2) < 6 * math.sqrt(n) / 2
    assert f.stats() == {"sampled": n - kept, "rate_limited": 0}


def _draws(n=128):
    f = NativeFilter(sample_rate=0.5)
    return [f.allow("k", 20) for _ in range(n)]


def test_threads_draw_different_sequences():
    results = [None] * 4
    threads = [threading.Thread(target=lambda i=i: results.__setitem__(i, _draws())) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    results.append(_draws())  # the main thread too
    assert all(r is not None for r in results)
    assert len({tuple(r) for r in results}) == len(results)  # equal pairs have chance 2^-128


def test_runs_draw_different_sequences():
    code = ("from quillframe._native import NativeFilter\n"
            "f = NativeFilter(sample_rate=0.5)\n"
            "print(''.join('1' if f.allow('k', 20) else '0' for _ in range(128)))\n")
    runs = [subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                           env=dict(os.environ), check=True).stdout.strip() for _ in range(2)]
    assert len(runs[0]) == 128
    assert runs[0] != runs[1]


# ---- rate limiting -----------------------------------------------------------------------------

def test_rate_limit_counts_per_key():
    f = NativeFilter(rate_limit_max=2, rate_limit_period=60)
    assert [f.allow("k", 20) for _ in range(3)] == [True, True, False]
    assert f.stats() == {"sampled": 0, "rate_limited": 1}
    assert [f.allow("other", 20) for _ in range(3)] == [True, True, False]
    assert [f.allow(f"key{i}", 50) for i in range(100)] == [True] * 100
    assert f.stats() == {"sampled": 0, "rate_limited": 2}


def test_key_is_exact_text_with_lone_surrogates_repaired():
    f = NativeFilter(rate_limit_max=1)
    assert f.allow("a\ud800", 20)
    assert not f.allow("a\ufffd", 20)  # the same text once repaired
    assert f.allow("A\ufffd", 20)
    assert f.allow("a\ud83d\ude00", 20)
    assert not f.allow("a\U0001F600", 20)  # a surrogate pair forms its character


def test_sliding_window_readmits_after_the_period():
    period = 0.3
    f = NativeFilter(rate_limit_max=2, rate_limit_period=period)

    def scenario():
        before = time.monotonic()
        kept = [f.allow("k", 20) for _ in range(3)]
        other = f.allow("other", 20)
        after = time.monotonic()
        if after - before >= period:
            sleep_until(after + period)
            return False
        assert kept == [True, True, False]
        assert other is True
        sleep_until(after + period + 0.02)  # every admission above is now one period old
        return True

    run_timed(scenario)
    run_timed(scenario)  # the window fills and refuses again


def test_refused_calls_do_not_extend_the_window():
    period = 0.5
    f = NativeFilter(rate_limit_max=1, rate_limit_period=period)

    def scenario():
        start = time.monotonic()
        assert f.allow("k", 20)
        admitted = time.monotonic()
        sleep_until(start + 0.6 * period)
        refused = f.allow("k", 20)
        if time.monotonic() - start >= period:
            sleep_until(time.monotonic() + period + 0.02)  # whatever was admitted has expired
            return False
        assert refused is False
        # Had the refused call moved the window, "k" would stay refused until about 1.6 periods.
        sleep_until(admitted + period + 0.02)
        assert f.allow("k", 20)
        return True

    run_timed(scenario)
    assert f.stats()["rate_limited"] >= 1


def test_eviction_at_capacity_keeps_the_most_recent_keys():
    f = NativeFilter(rate_limit_max=1, rate_limit_period=3600)
    keys = [f"k{i}" for i in range(8192)]
    assert all(f.allow(k, 20) for k in keys)
    assert f.allow("new", 20)  # full with nothing expired: the 819 least recently seen keys go
    # The 7373 survivors and the new key (7374 in all) are still refused ...
    assert not any(f.allow(k, 20) for k in keys[819:])
    assert not f.allow("new", 20)
    # ... while exactly the 819 oldest were forgotten and are admitted afresh.
    assert all(f.allow(k, 20) for k in keys[:819])
    assert f.stats()["rate_limited"] == 7374


def test_sampling_drops_never_consume_a_rate_limit_slot():
    f = NativeFilter(sample_rate=0.0, sample_max_level="info", rate_limit_max=1)
    assert not any(f.allow("k", 20) for _ in range(5))
    assert f.allow("k", 30)
    assert not f.allow("k", 30)
    assert f.stats() == {"sampled": 5, "rate_limited": 1}


def test_both_stages_account_for_every_call():
    f = NativeFilter(sample_rate=0.5, rate_limit_max=3)
    kept = sum(f.allow(f"k{i % 10}", 20) for i in range(2000))
    stats = f.stats()
    assert kept == 30  # 3 per key; about 1000 draws pass sampling
    assert stats["sampled"] + stats["rate_limited"] + kept == 2000
    assert 500 < stats["sampled"] < 1500


def test_concurrent_callers_share_one_limit():
    f = NativeFilter(rate_limit_max=5, rate_limit_period=3600)
    kept = []
    barrier = threading.Barrier(4, timeout=60)

    def worker():
        barrier.wait()
        kept.append(sum(f.allow(f"key{i % 8}", 20) for i in range(2000)))

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert len(kept) == 4
    assert sum(kept) == 8 * 5
    assert f.stats() == {"sampled": 0, "rate_limited": 4 * 2000 - 40}
