"""Type stubs of ``quillframe._native``, the C++ core of quillframe (CPython 3.15, no GIL needed).

Every entry point may be called from any thread. Arguments bind by position or keyword (keyword-only
after ``*``); wrong types raise ``TypeError`` with a note naming the parameter, invalid values raise
``ValueError``, integers out of a parameter's range the interpreter's own ``OverflowError``. ``NativeFault`` (a ``BaseException``, not a module attribute) reports a broken
internal invariant.
"""

from collections.abc import Callable, Sequence
from typing import Any, Literal, Self, SupportsFloat, SupportsIndex, TypeAlias, TypedDict, final, type_check_only

__all__ = [
    "version",
    "normalize_level",
    "syslog_severity",
    "normalized_syslog_severity",
    "level_table",
    "_default_sensitive_keys",
    "_redacted_marker_key",
    "_convert_value_debug",
    "_conversion_stats",
    "_render_json_debug",
    "validate_patterns",
    "render_line",
    "render_line_with_config",
    "render_line_console",
    "render_console_with_config",
    "_NativeStringWriter",
    "NativeFilter",
    "RedactionConfig",
    "RuntimeConfig",
    "merge_fields",
    "CallableDispatcher",
    "DispatchChannel",
    "in_callback",
    "enter_callback",
    "exit_callback",
    "report_unraisable",
]

# Seconds, read through the float protocol (``float``, ``int`` or anything with ``__float__`` or
# ``__index__``).
_Seconds: TypeAlias = float | SupportsFloat | SupportsIndex
# What a converted value looks like back in Python (``_convert_value_debug``).
_Json: TypeAlias = None | bool | int | float | str | list[_Json] | dict[str, _Json]
# Record fields: keys must be ``str``; values are any objects (odd ones render as placeholders).
_Fields: TypeAlias = dict[str, Any]
# The writer's enqueue outcome as a code (``log``, ``log_capture``) and as a text.
_OutcomeCode: TypeAlias = Literal[0, 1, 2]  # 0 accepted, 1 full (dropped), 2 closed
_Outcome: TypeAlias = Literal["accepted", "full", "closed"]

# The dictionaries the module returns: plain dicts at run time, with exactly these keys in this order.
@type_check_only
class _ConversionStats(TypedDict):
    nodes: int
    max_depth: int

@type_check_only
class _FilterStats(TypedDict):
    sampled: int
    rate_limited: int

@type_check_only
class _WriterMetrics(TypedDict):
    enqueued: int
    dropped: int
    dequeued: int
    written: int
    sink_errors: int
    depth: int
    maxsize: int
    in_flight: int
    closed: bool
    worker_done: bool
    paused: bool

@type_check_only
class _DispatchMetrics(TypedDict):
    callable_dropped: int
    callable_errors: int
    callable_depth: int
    callable_maxsize: int

def version() -> str: ...

# Levels
def normalize_level(level: str) -> str: ...
def syslog_severity(canonical_level: str) -> int: ...
def normalized_syslog_severity(level: str) -> int: ...
def level_table() -> list[tuple[str, int]]: ...

# Redaction constants and debugging helpers
def _default_sensitive_keys() -> list[str]: ...
def _redacted_marker_key() -> str: ...
def _convert_value_debug(obj: object) -> _Json: ...
def _conversion_stats(obj: object) -> _ConversionStats: ...
def _render_json_debug(obj: object) -> str: ...
def validate_patterns(patterns: Sequence[str], allow_backtracking: bool = False) -> int: ...

# Renderers (the line has no trailing newline)
def render_line(
    fields: _Fields,
    logger: str,
    level: str,
    service: str,
    message: str,
    timestamp: str | None = None,
    sensitive_keys: Sequence[str] | None = None,
    sensitive_patterns: Sequence[str] | None = None,
    stack: str | None = None,
    pattern_replacement: str | None = None,
) -> str: ...
def render_line_with_config(
    fields: _Fields,
    logger: str,
    level: str,
    service: str,
    message: str,
    config: RedactionConfig,
    timestamp: str | None = None,
    sensitive_keys: Sequence[str] | None = None,
    stack: str | None = None,
) -> str: ...
def render_line_console(
    fields: _Fields,
    logger: str,
    level: str,
    service: str,
    message: str,
    colors: bool,
    timestamp: str | None = None,
    sensitive_keys: Sequence[str] | None = None,
    sensitive_patterns: Sequence[str] | None = None,
    stack: str | None = None,
    pattern_replacement: str | None = None,
) -> str: ...
def render_console_with_config(
    fields: _Fields,
    logger: str,
    level: str,
    service: str,
    message: str,
    colors: bool,
    config: RedactionConfig,
    timestamp: str | None = None,
    sensitive_keys: Sequence[str] | None = None,
    stack: str | None = None,
) -> str: ...

@final
class _NativeStringWriter:
    """A bounded line queue drained by one worker thread into memory, stdout, a rotating file or null."""

    def __new__(
        cls,
        maxsize: int,
        paused: bool = False,
        fail_after: int | None = None,
        target: str = "memory",
        file_path: str | None = None,
        file_max_bytes: int = 0,
        file_backup_count: int = 0,
        also_stdout: bool = False,
    ) -> Self: ...
    @property
    def maxsize(self) -> int: ...
    def try_enqueue(self, message: str) -> bool: ...
    def enqueue_blocking(self, message: str) -> bool: ...
    def enqueue_outcome(self, message: str, blocking: bool) -> _Outcome: ...
    def render_enqueue_json(
        self,
        fields: _Fields,
        logger: str,
        level: str,
        service: str,
        message: str,
        blocking: bool,
        config: RedactionConfig | None = None,
        sensitive_keys: Sequence[str] | None = None,
        stack: str | None = None,
        timestamp: str | None = None,
    ) -> bool: ...
    def render_enqueue_json_outcome(
        self,
        fields: _Fields,
        logger: str,
        level: str,
        service: str,
        message: str,
        blocking: bool,
        config: RedactionConfig | None = None,
        sensitive_keys: Sequence[str] | None = None,
        stack: str | None = None,
        timestamp: str | None = None,
    ) -> _Outcome: ...
    def log(
        self,
        config: RuntimeConfig,
        logger: str,
        level: str,
        message: str,
        bound: _Fields,
        kwargs: _Fields,
        contextvars: _Fields,
        exception: object,
        stack: str | None,
        created: _Seconds | None = None,
    ) -> _OutcomeCode:
        """Merge, render, and enqueue one record in a single call; returns the outcome code."""

    def log_capture(
        self,
        config: RuntimeConfig,
        logger: str,
        level: str,
        message: str,
        bound: _Fields,
        kwargs: _Fields,
        contextvars: _Fields,
        exception: object,
        stack: str | None,
        json_copy: bool,
        created: _Seconds | None = None,
    ) -> tuple[_OutcomeCode, str, str | None]:
        """Like `log`; returns (code, the line with its newline, the redacted JSON record or None)."""

    def flush(self, stall_timeout: _Seconds | None = None) -> int:
        """Wait for the records enqueued so far; returns 0, or the records abandoned after a stall."""

    def close(self, stall_timeout: _Seconds | None = None) -> int:
        """Drain and stop the writer (idempotent); returns as `flush` does."""

    def resume(self) -> None: ...
    def abandon(self) -> None: ...
    def messages(self) -> list[str]: ...
    def metrics(self) -> _WriterMetrics: ...

@final
class NativeFilter:
    """Pre-render filter: sampling up to a level, then a per-key sliding-window rate limit."""

    def __new__(
        cls,
        sample_rate: _Seconds = 1.0,
        sample_max_level: str | None = None,
        rate_limit_max: int | None = None,
        rate_limit_period: _Seconds = 60.0,
    ) -> Self: ...
    def allow(self, key: str, level: int | str) -> bool: ...
    def is_empty(self) -> bool: ...
    def stats(self) -> _FilterStats: ...

@final
class RedactionConfig:
    """Value patterns compiled once (for the standalone renderers)."""

    def __new__(cls, patterns: Sequence[str], replacement: str | None = None, allow_backtracking: bool = False) -> Self: ...
    @property
    def len(self) -> int: ...
    def __bool__(self) -> bool: ...

@final
class RuntimeConfig:
    """Render and delivery policy shared by every record of one configuration (immutable)."""

    def __new__(
        cls,
        service: str,
        sensitive_keys: Sequence[str] | None = None,
        sensitive_patterns: Sequence[str] | None = None,
        pattern_replacement: str | None = None,
        allow_backtracking: bool = False,
        console: bool = False,
        colors: bool = False,
        blocking: bool = True,
    ) -> Self: ...
    @property
    def service(self) -> str: ...
    @property
    def console(self) -> bool: ...
    @property
    def colors(self) -> bool: ...
    @property
    def blocking(self) -> bool: ...
    @property
    def pattern_count(self) -> int: ...
    def redact_patterns(self, text: str) -> str: ...

def merge_fields(bound: dict[Any, Any], kwargs: dict[Any, Any], contextvars: dict[Any, Any]) -> dict[Any, Any]: ...

@final
class CallableDispatcher:
    """Callable sinks: registration, queue generations with one worker thread each, metrics."""

    def __new__(cls) -> Self: ...
    def add(
        self,
        callback: Callable[[str], object],
        min_level: int = 0,
        *,
        enabled: bool,
        level_callback: Callable[[str, int], object] | None = None,
    ) -> int: ...
    def remove(
        self, token: int, *, finalizer: Callable[[], object] | None = None, stall_timeout: _Seconds | None = None
    ) -> tuple[bool, int]: ...
    def configure(
        self, callbacks: Sequence[Callable[[str], object]], *, maxsize: int, stall_timeout: _Seconds | None = None
    ) -> int: ...
    def sync(self, callbacks: Sequence[Callable[[str], object]] | None, *, maxsize: int) -> None: ...
    def disable(self, *, stall_timeout: _Seconds | None = None) -> int: ...
    def stop(self, *, drain: bool, stall_timeout: _Seconds | None = None) -> int: ...
    def flush(self, stall_timeout: _Seconds | None = None) -> int: ...
    def idle(self) -> bool: ...
    def enqueue(self, line: str, level: int, *, overflow: str) -> bool:
        """Queue a line for the sinks whose minimum level it reaches; overflow "block" waits, any other text drops."""

    def metrics(self) -> _DispatchMetrics: ...
    def reset_drop_count(self) -> None: ...
    def fork_child(self, *, enabled: bool) -> CallableDispatcher: ...
    @property
    def _channel(self) -> DispatchChannel | None: ...

@final
class DispatchChannel:
    """Handle to one queue generation; made by `CallableDispatcher`, not constructible."""

    @property
    def accepting(self) -> bool: ...
    @property
    def qsize(self) -> int: ...
    @property
    def unfinished_tasks(self) -> int: ...
    @property
    def blocked_producers(self) -> int: ...
    def is_alive(self) -> bool: ...
    def wait_retired(self, timeout: _Seconds) -> bool: ...
    def retire(self) -> None: ...
    def flush(self) -> None: ...
    def close(self, *, drain: bool) -> None: ...

# Callback marker and unraisable reporting
def in_callback() -> bool: ...
def enter_callback() -> None: ...
def exit_callback() -> None: ...
def report_unraisable(error: BaseException) -> None: ...
