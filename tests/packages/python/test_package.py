"""The Python package as a host gets it: installed from its wheel into a fresh venv, run against the
real helper on the private X server of tests/packages/run (DISPLAY, XAUTHORITY), with real key
presses through XTest (xdotool). HOLD_STRANGER_XAUTHORITY holds a cookie the server refuses."""

import asyncio
import contextlib
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest
from typing import Iterator, List, Optional

import hold_listener

LINE_TIMEOUT = 10.0


def xdotool(*arguments: str) -> None:
    subprocess.run(["xdotool", *arguments], check=True)


@contextlib.contextmanager
def environment(name: str, value: str) -> Iterator[None]:
    saved = os.environ.get(name)
    os.environ[name] = value
    try:
        yield
    finally:
        if saved is None:
            del os.environ[name]
        else:
            os.environ[name] = saved


def alive(pid: int) -> bool:
    """Running, and not a zombie that nobody has reaped yet."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return re.match(r"^\d+ \(.*\) Z", stat.read()) is None
    except FileNotFoundError:
        return False


def wait_gone(pid: int) -> None:
    deadline = time.monotonic() + LINE_TIMEOUT
    while alive(pid):
        if time.monotonic() > deadline:
            raise AssertionError(f"process {pid} is still running")
        time.sleep(0.05)


class EdgeReader:
    """Iterates a listener on a thread of its own, so that a test can wait for each edge with a
    deadline; keeps what the iteration raised."""

    def __init__(self, hold: hold_listener.Listener) -> None:
        self.edges: List[str] = []
        self.error: Optional[BaseException] = None
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(hold,), daemon=True)
        self._thread.start()

    def _read(self, hold: hold_listener.Listener) -> None:
        try:
            for edge in hold:
                with self._changed:
                    self.edges.append(edge)
                    self._changed.notify_all()
        except BaseException as error:  # noqa: B902 (kept for the test to look at)
            self.error = error

    def wait_for(self, count: int) -> List[str]:
        with self._changed:
            self._changed.wait_for(lambda: len(self.edges) >= count, LINE_TIMEOUT)
            return list(self.edges)

    def join(self) -> None:
        self._thread.join(LINE_TIMEOUT)
        assert not self._thread.is_alive(), "the iteration did not end"


class Listen(unittest.TestCase):
    def test_binary_comes_from_the_wheel(self) -> None:
        path = hold_listener.helper_path()
        self.assertTrue(path.endswith("site-packages/hold_listener/bin/hold-listener"), path)
        self.assertTrue(os.access(path, os.X_OK))
        self.assertEqual(hold_listener.helper_path("/elsewhere"), "/elsewhere")
        with environment("HOLD_LISTENER", "/from/env"):
            self.assertEqual(hold_listener.helper_path(), "/from/env")

    def test_down_and_up_and_a_last_up_when_the_block_is_left_while_held(self) -> None:
        with hold_listener.listen("F9") as hold:
            reader = EdgeReader(hold)
            xdotool("keydown", "F9")
            self.assertEqual(reader.wait_for(1), ["down"])
            xdotool("keyup", "F9")
            self.assertEqual(reader.wait_for(2), ["down", "up"])
            xdotool("keydown", "F9")
            self.assertEqual(reader.wait_for(3), ["down", "up", "down"])
        reader.join()
        self.assertEqual(reader.edges, ["down", "up", "down", "up"])
        self.assertIsNone(reader.error)
        self.assertEqual(hold.status, 0)
        self.assertFalse(alive(hold.pid))
        xdotool("keyup", "F9")

    def test_close_from_another_thread_ends_the_iteration_after_the_last_up(self) -> None:
        seen: List[str] = []
        with hold_listener.listen("KeyA") as hold:
            xdotool("keydown", "a")
            for edge in hold:
                seen.append(edge)
                if edge == "down":
                    threading.Thread(target=hold.close).start()
        self.assertEqual(seen, ["down", "up"])
        self.assertEqual(hold.status, 0)
        xdotool("keyup", "a")

    def test_refusals_raise(self) -> None:
        cases = [
            ("permission", "F9", None, os.environ["HOLD_STRANGER_XAUTHORITY"],
             hold_listener.PermissionDenied, 77),
            ("usage", "CapsLock", None, os.environ["XAUTHORITY"], hold_listener.UsageError, 64),
            ("no binary", "F9", "/nonexistent/hold-listener", os.environ["XAUTHORITY"],
             hold_listener.HelperFailed, None),
        ]
        for name, key, path, authority, raised, status in cases:
            with self.subTest(name), environment("XAUTHORITY", authority):
                with self.assertRaises(raised) as caught:
                    with hold_listener.listen(key, path=path):
                        self.fail("the block ran")
                self.assertIsInstance(caught.exception, hold_listener.HoldListenerError)
                self.assertEqual(caught.exception.status, status)

    def test_a_helper_that_ends_by_itself_raises_from_the_iteration(self) -> None:
        with hold_listener.listen("F9") as hold:
            os.kill(hold.pid, signal.SIGKILL)
            with self.assertRaises(hold_listener.HelperFailed) as caught:
                for _ in hold:
                    pass
        self.assertEqual(caught.exception.status, -signal.SIGKILL)

    def test_capture_returns_the_input_pressed(self) -> None:
        result: List[str] = []
        catcher = threading.Thread(target=lambda: result.append(hold_listener.capture()))
        catcher.start()
        # A press before the helper is ready is not seen: pressed until one is.
        while catcher.is_alive():
            xdotool("key", "F8")
            catcher.join(0.2)
        self.assertEqual(result, ["F8"])
        with self.assertRaises(TimeoutError):
            hold_listener.capture(timeout=0.5)

    def test_request_permission(self) -> None:
        self.assertTrue(hold_listener.request_permission())
        with environment("XAUTHORITY", os.environ["HOLD_STRANGER_XAUTHORITY"]):
            self.assertFalse(hold_listener.request_permission())
        with self.assertRaises(hold_listener.HelperFailed):
            hold_listener.request_permission(path="/nonexistent/hold-listener")

    def test_app_id(self) -> None:
        with hold_listener.listen("F9", app_id="org.example.Talk") as hold:
            with open(f"/proc/{hold.pid}/cgroup") as cgroup:
                groups = cgroup.read()
            if os.environ.get("HOLD_EXPECT_SCOPE") == "1":
                self.assertRegex(groups, r"/app-org\.example\.Talk-[0-9a-f]{8}\.scope$")
            else:
                self.assertNotIn("app-org.example.Talk", groups)
            reader = EdgeReader(hold)
            xdotool("keydown", "F9")
            self.assertEqual(reader.wait_for(1), ["down"])
        reader.join()
        self.assertEqual(reader.edges, ["down", "up"])
        xdotool("keyup", "F9")
        with self.assertRaises(ValueError):
            hold_listener.listen("F9", app_id="not an id")

    def test_the_hosts_end_ends_the_helper(self) -> None:
        host = subprocess.Popen(
            [sys.executable, "-c",
             "import hold_listener, time\n"
             "hold = hold_listener.listen('F9')\n"
             "print(hold.pid, flush=True)\n"
             "time.sleep(60)\n"],
            stdout=subprocess.PIPE, text=True,
        )
        assert host.stdout is not None
        pid = int(host.stdout.readline())
        self.assertTrue(alive(pid))
        host.kill()
        host.wait()
        host.stdout.close()
        wait_gone(pid)


class AsyncListen(unittest.IsolatedAsyncioTestCase):
    async def test_async_for_and_a_last_up_when_the_block_is_left(self) -> None:
        seen: List[str] = []
        async with hold_listener.open_listener("F9") as hold:
            xdotool("keydown", "F9")
            edges = hold.__aiter__()
            seen.append(await asyncio.wait_for(edges.__anext__(), LINE_TIMEOUT))
            xdotool("keyup", "F9")
            seen.append(await asyncio.wait_for(edges.__anext__(), LINE_TIMEOUT))
            xdotool("keydown", "F9")
            seen.append(await asyncio.wait_for(edges.__anext__(), LINE_TIMEOUT))
            await hold.aclose()
            async for edge in edges:
                seen.append(edge)
        self.assertEqual(seen, ["down", "up", "down", "up"])
        self.assertEqual(hold.status, 0)
        xdotool("keyup", "F9")

    async def test_refusals_raise(self) -> None:
        with self.assertRaises(hold_listener.UsageError):
            async with hold_listener.open_listener("CapsLock"):
                self.fail("the block ran")
        with environment("XAUTHORITY", os.environ["HOLD_STRANGER_XAUTHORITY"]):
            with self.assertRaises(hold_listener.PermissionDenied):
                async with hold_listener.open_listener("F9"):
                    self.fail("the block ran")

    async def test_a_helper_that_ends_by_itself_raises_from_the_iteration(self) -> None:
        async with hold_listener.open_listener("F9") as hold:
            os.kill(hold.pid, signal.SIGKILL)
            with self.assertRaises(hold_listener.HelperFailed):
                async for _ in hold:
                    pass


if __name__ == "__main__":
    unittest.main()
