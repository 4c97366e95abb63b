"""hold-listener for Python hosts: when one key or mouse button goes down and up, system-wide.

The helper runs as a child process that only listens; this package starts it, reads its lines and
closes it. Its binary comes inside the wheel, or from ``path``, or from ``HOLD_LISTENER``.

    with hold_listener.listen("F9") as hold:
        for edge in hold:  # "down", "up", ...
            ...
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import secrets
import shutil
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any, AsyncIterator, Dict, Iterator, List, Optional, Sequence, Tuple

__all__ = [
    "AsyncListener",
    "HelperFailed",
    "HoldListenerError",
    "Listener",
    "PermissionDenied",
    "UsageError",
    "capture",
    "helper_path",
    "listen",
    "open_listener",
    "request_permission",
]

# A helper that has not ended this long after its input was closed is still setting up (reaching a
# display or a portal): it gets SIGTERM.
CLOSE_GRACE_SECONDS = 2.0


class HoldListenerError(Exception):
    """The helper is not listening. ``status`` is its exit status, or minus the signal that ended
    it, or None when it never ran."""

    def __init__(self, message: str, status: Optional[int] = None) -> None:
        super().__init__(message)
        self.status = status


class PermissionDenied(HoldListenerError):
    """Status 77: the permission to listen is missing (see the permission section of README)."""


class UsageError(HoldListenerError):
    """Status 64: the helper refused its command line, which means the input name."""


class HelperFailed(HoldListenerError):
    """Status 1, another status or a signal; or the binary could not be found or started."""


def _failure(status: int, arguments: Sequence[str]) -> HoldListenerError:
    if status == 77:
        return PermissionDenied(
            "not allowed to listen to input (status 77): see the permission section of README",
            status,
        )
    if status == 64:
        return UsageError(
            f"the helper refused {' '.join(arguments)} (status 64): an unknown input name?",
            status,
        )
    if status < 0:
        return HelperFailed(f"the helper was ended by signal {-status}", status)
    return HelperFailed(f"the helper failed with status {status}", status)


def helper_path(path: Optional[str] = None) -> str:
    """The helper's binary: ``path``, else ``HOLD_LISTENER``, else the one inside the package."""
    if path:
        return path
    if os.environ.get("HOLD_LISTENER"):
        return os.environ["HOLD_LISTENER"]
    name = "hold-listener.exe" if sys.platform == "win32" else "hold-listener"
    bundled = Path(__file__).parent / "bin" / name
    if bundled.exists():
        return str(bundled)
    raise HelperFailed(
        "this hold-listener package has no binary for this platform: build the helper from its "
        "source (cmake --preset default && cmake --build --preset default makes "
        "build/hold-listener) and pass its path as path=, or set HOLD_LISTENER to it"
    )


def _attempts(command: List[str], app_id: Optional[str]) -> List[Tuple[List[str], bool]]:
    """The commands to try, and whether each runs in a scope: with ``app_id`` on Linux, first
    ``command`` in a systemd user scope named after it, as a desktop's launcher starts an app
    (systemd-run makes the scope and then becomes the helper: same process, pipes and signals), then
    ``command`` itself, for a system without a user service manager."""
    if not app_id or sys.platform != "linux":
        return [(command, False)]
    if any(not (c.isascii() and (c.isalnum() or c in "._-")) for c in app_id):
        raise ValueError(
            f"app_id must be a desktop entry's id (letters, digits, '.', '_', '-'): {app_id!r}"
        )
    systemd_run = shutil.which("systemd-run")
    if systemd_run is None:
        return [(command, False)]
    unit = f"app-{app_id.replace('-', chr(92) + 'x2d')}-{secrets.token_hex(4)}.scope"
    scoped = [systemd_run, "--user", "--scope", "--quiet", f"--unit={unit}", "--", *command]
    return [(scoped, True), (command, False)]


def _session_options() -> Dict[str, Any]:
    # A session of its own, so that a Ctrl-C in the terminal reaches only the host, which then
    # closes the helper; on Windows no console window of its own.
    if sys.platform == "win32":
        flags = subprocess.CREATE_NEW_PROCESS_GROUP | subprocess.CREATE_NO_WINDOW
        return {"creationflags": flags}
    return {"start_new_session": True}


def _spawn_options(scoped: bool) -> Dict[str, Any]:
    return {
        "stdin": subprocess.PIPE,
        "stdout": subprocess.PIPE,
        # The helper never writes to standard error: anything there is systemd-run's.
        "stderr": subprocess.PIPE if scoped else subprocess.DEVNULL,
        **_session_options(),
    }


def _start(command: List[str], app_id: Optional[str]) -> Tuple["subprocess.Popen[str]", str]:
    """Starts the helper and reads its first line: the process and that line ("" when it ended
    without one)."""
    for attempt, scoped in _attempts(command, app_id):
        try:
            process = subprocess.Popen(attempt, text=True, **_spawn_options(scoped))
        except OSError as error:
            raise HelperFailed(f"could not start {attempt[0]}: {error.strerror}") from error
        assert process.stdout is not None
        first = process.stdout.readline()
        if scoped:
            assert process.stderr is not None
            if not first and process.wait() == 1 and process.stderr.read():
                # systemd-run found no user service manager to make the scope.
                _close_pipes(process)
                continue
            process.stderr.close()
        return process, first.rstrip("\n")
    raise AssertionError("the last attempt always returns")


def _close_pipes(process: "subprocess.Popen[str]") -> None:
    for pipe in (process.stdin, process.stdout, process.stderr):
        if pipe is not None:
            try:
                pipe.close()
            except OSError:
                pass


def _end(process: "subprocess.Popen[str]") -> int:
    """Closes the helper's input and waits for it to end; SIGTERM if it has not by the grace."""
    try:
        assert process.stdin is not None
        process.stdin.close()
    except OSError:
        pass
    try:
        return process.wait(CLOSE_GRACE_SECONDS)
    except subprocess.TimeoutExpired:
        process.terminate()
        return process.wait()


class _Helper:
    _process: Any  # subprocess.Popen, or asyncio's Process

    @property
    def pid(self) -> int:
        return int(self._process.pid)

    @property
    def status(self) -> Optional[int]:
        """The helper's exit status once it has ended (minus the signal that ended it)."""
        returncode: Optional[int] = self._process.returncode
        return returncode


class Listener(_Helper):
    """The helper listening for one input; iterate it for "down" and "up". Leaving a ``with``
    block, or ``close()`` from any thread, closes it; its last "up" still comes."""

    _process: "subprocess.Popen[str]"

    def __init__(self, name: str, app_id: Optional[str] = None, path: Optional[str] = None):
        self._arguments = ["--listen", name]
        self._closing = threading.Event()
        self._process, first = _start([helper_path(path), *self._arguments], app_id)
        if first != "ready":
            status = self._process.wait()
            _close_pipes(self._process)
            raise _failure(status, self._arguments)

    def __iter__(self) -> Iterator[str]:
        assert self._process.stdout is not None
        for line in self._process.stdout:
            edge = line.rstrip("\n")
            if edge in ("down", "up"):
                yield edge
        status = self._process.wait()
        if status != 0 and not self._closing.is_set():
            raise _failure(status, self._arguments)

    def close(self) -> int:
        """Closes the helper's input and waits until it has ended; returns its status. Safe from
        any thread, and more than once; an iteration under way ends after the last "up"."""
        self._closing.set()
        return _end(self._process)

    def __enter__(self) -> "Listener":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()
        _close_pipes(self._process)


class AsyncListener(_Helper):
    """The helper listening for one input, for asyncio; ``async for`` it for "down" and "up"."""

    _process: asyncio.subprocess.Process

    def __init__(self, process: asyncio.subprocess.Process, arguments: List[str]) -> None:
        self._process = process
        self._arguments = arguments
        self._closing = False

    @classmethod
    async def start(
        cls, name: str, app_id: Optional[str] = None, path: Optional[str] = None
    ) -> "AsyncListener":
        """Starts the helper and returns once it listens (see listen())."""
        arguments = ["--listen", name]
        for attempt, scoped in _attempts([helper_path(path), *arguments], app_id):
            try:
                process = await asyncio.create_subprocess_exec(*attempt, **_spawn_options(scoped))
            except OSError as error:
                raise HelperFailed(f"could not start {attempt[0]}: {error.strerror}") from error
            assert process.stdout is not None
            first = await process.stdout.readline()
            if scoped:
                assert process.stderr is not None
                if not first and await process.wait() == 1 and await process.stderr.read():
                    continue
            if first == b"ready\n":
                return cls(process, arguments)
            status = await process.wait()
            raise _failure(status, arguments)
        raise AssertionError("the last attempt always returns")

    async def _edges(self) -> AsyncIterator[str]:
        assert self._process.stdout is not None
        while True:
            line = await self._process.stdout.readline()
            if not line:
                break
            edge = line.decode().rstrip("\n")
            if edge in ("down", "up"):
                yield edge
        status = await self._process.wait()
        if status != 0 and not self._closing:
            raise _failure(status, self._arguments)

    def __aiter__(self) -> AsyncIterator[str]:
        return self._edges()

    async def aclose(self) -> int:
        """Closes the helper's input and waits until it has ended; returns its status. An
        iteration under way ends after the last "up"."""
        self._closing = True
        assert self._process.stdin is not None
        if not self._process.stdin.is_closing():
            self._process.stdin.close()
        try:
            return await asyncio.wait_for(self._process.wait(), CLOSE_GRACE_SECONDS)
        except asyncio.TimeoutError:
            self._process.terminate()
            return await self._process.wait()


@contextlib.asynccontextmanager
async def open_listener(
    name: str, app_id: Optional[str] = None, path: Optional[str] = None
) -> AsyncIterator[AsyncListener]:
    """listen() for asyncio: ``async with open_listener("F9") as hold: async for edge in hold:``.
    Leaving the block closes the helper."""
    listener = await AsyncListener.start(name, app_id=app_id, path=path)
    try:
        yield listener
    finally:
        await listener.aclose()


def listen(name: str, app_id: Optional[str] = None, path: Optional[str] = None) -> Listener:
    """Starts the helper listening for the input ``name`` (a key's ``KeyboardEvent.code`` name such
    as "F9", or "MouseMiddle", "MouseBack", "MouseForward") and returns once it listens.

    On Linux, ``app_id`` (the id of the host's desktop entry) starts the helper in a systemd user
    scope of that id, so that a desktop's shortcuts portal shows the host's name. Raises
    PermissionDenied, UsageError or HelperFailed when the helper does not listen.
    """
    return Listener(name, app_id=app_id, path=path)


def capture(path: Optional[str] = None, timeout: Optional[float] = None) -> str:
    """Lets the user choose the input: returns the name of the first key or button pressed without
    a modifier, to store and pass to listen() later. TimeoutError when none came in ``timeout``."""
    arguments = ["--capture"]
    process, first = _start([helper_path(path), *arguments], None)
    assert process.stdout is not None
    stdout = process.stdout
    assigned: List[str] = []

    def read() -> None:
        for line in stdout:
            if line.startswith("assign "):
                assigned.append(line[len("assign ") :].rstrip("\n"))
                return

    reader = threading.Thread(target=read, daemon=True)
    try:
        if first != "ready":
            raise _failure(process.wait(), arguments)
        reader.start()
        reader.join(timeout)
        if assigned:
            return assigned[0]
        if reader.is_alive():
            raise TimeoutError("no input was pressed in time")
        raise _failure(process.wait(), arguments)
    finally:
        _end(process)
        if reader.is_alive():
            reader.join()
        _close_pipes(process)


def request_permission(path: Optional[str] = None) -> bool:
    """Asks for the permission to listen (on macOS the system's prompt, for the host application)
    and says whether it is granted. On Linux and Windows it says whether the helper can listen."""
    arguments = ["--request-permission"]
    command = helper_path(path)
    try:
        status = subprocess.run(
            [command, *arguments],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            **_session_options(),
        ).returncode
    except OSError as error:
        raise HelperFailed(f"could not start {command}: {error.strerror}") from error
    if status in (0, 77):
        return status == 0
    raise _failure(status, arguments)
