#!/usr/bin/env python3
"""Push-to-talk in a Python host, with the hold-listener package: act for exactly as long as the
chosen input is held.

    pip install hold-listener      (from a release, or the wheel that scripts/package makes)
    python3 push_to_talk.py [HELPER [INPUT]]

HELPER is the helper's path (default: $HOLD_LISTENER, else the package's own binary) and INPUT an
input name (default: $HOLD_INPUT, else "Space"). The example stops the helper when its own
standard input ends (Ctrl-D) or on Ctrl-C, and exits with the helper's status.
"""
import os
import signal
import sys
import threading

import hold_listener


def main() -> int:
    arguments = sys.argv[1:]
    path = arguments[0] if arguments else None
    name = arguments[1] if len(arguments) > 1 else os.environ.get("HOLD_INPUT", "Space")
    try:
        with hold_listener.listen(name, path=path) as hold:
            print(f"ready: hold {name} to talk", flush=True)
            # Closing ends the iteration after the helper's last "up".
            threading.Thread(target=lambda: (sys.stdin.read(), hold.close()), daemon=True).start()
            signal.signal(signal.SIGINT, lambda *_: hold.close())
            signal.signal(signal.SIGTERM, lambda *_: hold.close())
            for edge in hold:
                # open the microphone on "down", close it on "up"
                print("talking…" if edge == "down" else "muted", flush=True)
    except hold_listener.PermissionDenied:
        print("not allowed to listen to input: grant Input Monitoring to this application, "
              "or run the helper with --request-permission")
        return 77
    except hold_listener.UsageError:
        print(f'the helper does not know the input name "{name}"')
        return 64
    except hold_listener.HelperFailed as error:
        print(error)
        return error.status if error.status and error.status > 0 else 1
    print("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
