"""The recipes of docs/front-end.md, each run as written in a child interpreter in an empty
directory, and what each one wrote."""
import json
import pathlib
import re

import pytest
from support import run_child

PAGE = pathlib.Path(__file__).parents[2] / "docs/front-end.md"
TIMESTAMP = re.compile(r'"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z"')


def block(kind, name):
    """The fenced block that follows `<!-- kind: name -->` on the page."""
    found = re.findall(rf"<!-- {kind}: {re.escape(name)} -->\n```\w+\n(.*?)```", PAGE.read_text(), re.S)
    assert len(found) == 1, f"{kind} {name!r} on {PAGE.name}"
    return found[0]


def run_recipe(name, cwd, after=""):
    r = run_child(block("recipe", name) + after, cwd=cwd, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    return r.stdout


def json_lines(path):
    return [json.loads(line) for line in path.read_text().splitlines()]


def check_exception(record):
    assert record["exception"].startswith("Traceback (most recent call last):\n")
    assert record["exception"].endswith("KeyError: 'sku-404'")  # no trailing newline


def test_stdlib_handler(tmp_path):
    # After the recipe: a record logged by a thread while this one holds the handler's lock still
    # gets through, so emit does not run under that lock.
    probe = """
import threading
with handler.lock:
    t = threading.Thread(target=log.warning, args=("while the lock is held",))
    t.start()
    t.join(20)
    assert not t.is_alive(), "emit waited for the handler's lock"
"""
    run_recipe("stdlib-handler", tmp_path, probe)
    text = (tmp_path / "logs/app.log").read_text()
    shown = block("output", "stdlib-handler").strip()
    assert TIMESTAMP.sub("", text.splitlines()[0]) == TIMESTAMP.sub("", shown)

    info, error, warning = json_lines(tmp_path / "logs/app.log")
    assert list(error)[:4] == ["region", "sku", "request_id", "exception"]
    assert (error["level"], error["logger"], error["message"]) == ("ERROR", "shop.checkout", "lookup failed")
    check_exception(error)
    assert (warning["level"], warning["message"]) == ("WARN", "while the lock is held")


def test_structlog_processor(tmp_path):
    pytest.importorskip("structlog")
    assert run_recipe("structlog-processor", tmp_path) == ""  # structlog printed nothing itself
    info, error = json_lines(tmp_path / "logs/events.log")  # the debug record was filtered out
    assert info.items() >= {"logger": "shop.checkout", "level": "INFO", "service": "checkout",
                            "message": "order placed"}.items()
    assert list(info)[:4] == ["region", "order_id", "token", "request_id"]
    assert info["token"] == "[REDACTED]" and info["order_id"] == 1001
    assert (error["level"], error["sku"], error["request_id"]) == ("ERROR", "sku-404", "r-42")
    assert list(error)[3] == "exception"
    check_exception(error)


def test_dispatcher(tmp_path):
    printed = run_recipe("dispatcher", tmp_path).splitlines()
    written = (tmp_path / "logs/app.log").read_text().splitlines()
    assert [json.loads(line)["level"] for line in written] == ["INFO", "ERROR"]
    assert printed == written[1:]  # the sink got the error's line, the very line the file got
