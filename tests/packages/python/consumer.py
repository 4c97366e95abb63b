"""A host written against the package's types, as a typed Python host's developer writes one: mypy
--strict must accept it with the installed package (py.typed), and the lines marked "type: ignore"
must be the errors they say (an unused ignore is an error under --strict)."""

import asyncio
from typing import List, Optional

import hold_listener


def push_to_talk() -> Optional[int]:
    if not hold_listener.request_permission():
        return None
    name: str = hold_listener.capture(timeout=10.0)
    edges: List[str] = []
    try:
        with hold_listener.listen(name, app_id="org.example.Talk") as hold:
            for edge in hold:
                edges.append(edge)
            pid: int = hold.pid
            print(pid)
    except hold_listener.PermissionDenied as error:
        status: Optional[int] = error.status
        return status
    return hold.close()


async def push_to_talk_async() -> None:
    async with hold_listener.open_listener("F9", path=hold_listener.helper_path()) as hold:
        async for edge in hold:
            print(edge.upper())
        closed: int = await hold.aclose()
        print(closed)


wrong: int = hold_listener.capture()  # type: ignore[assignment]
hold_listener.listen(9)  # type: ignore[arg-type]
asyncio.run(push_to_talk_async())
