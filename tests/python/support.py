"""Helpers shared by the tests and by the child interpreters they start (tests/python is on the
children's path): starting a child interpreter on this same build, forking with a report back, and
bounded waiting. Every wait here ends, so a hang fails a test instead of stalling the run."""
import os
import select
import subprocess
import sys
import textwrap
import time

LIMIT = 20.0  # seconds: the default bound of a wait


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


def start_child(code, *args, **kw):
    """`code` in a fresh interpreter that imports this same build, running (arguments in sys.argv)."""
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], env=child_env(), **kw)


def run_child(code, *args, timeout=60, env=None, flags=(), **kw):
    """`code` in a fresh interpreter (with the interpreter options `flags`), run to its end within
    `timeout`, with `env` added to its environment; output captured as text unless the caller
    routes it."""
    if not {"stdout", "stderr", "capture_output"} & kw.keys():
        kw.update(capture_output=True, text=True)
    return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code), *map(str, args)],
                          env={**child_env(), **(env or {})}, timeout=timeout, **kw)


def wait_until(predicate, limit=LIMIT):
    """Polls until `predicate()` holds; raises AssertionError after `limit` seconds."""
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in time")
        time.sleep(0.002)
    return True


def fork_child(body, limit=30.0):
    """Forks; the child runs `body()` and sends back the text it returns (or the exception it
    raised), then exits at once. The parent waits at most `limit` for the text and as long again for
    the exit, killing a child that does not end. Returns (text or "timeout", exit code or "killed")."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            try:
                text = str(body())
            except BaseException as e:  # reported to the parent, never propagated in the child
                text = f"error: {e!r}"
            os.write(w, text.encode())
        finally:
            os._exit(0)
    os.close(w)
    ready, _, _ = select.select([r], [], [], limit)
    text = os.read(r, 1 << 20).decode() if ready else "timeout"
    os.close(r)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return text, os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return text, "killed"
