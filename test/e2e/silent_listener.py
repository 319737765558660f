#!/usr/bin/env python3
"""A server that accepts connections and never answers.

For --seconds it accepts every connection on --listen and reads nothing;
then it stops listening, so that the real server can take the port again,
but keeps the connections it accepted open and unanswered until it is
stopped, or --hold seconds at most. A client without time limits waits on
those connections for good. Python 3 standard library only.
"""

import argparse
import socket
import time


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--listen", required=True, help="host:port")
    p.add_argument("--seconds", type=float, required=True, help="how long to accept")
    p.add_argument("--hold", type=float, default=600, help="how long to keep connections")
    a = p.parse_args()
    host, port = a.listen.rsplit(":", 1)

    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((host, int(port)))
    srv.listen(128)
    print(f"accepting on {a.listen} for {a.seconds:g}s", flush=True)
    held = []
    start = time.monotonic()
    while (left := a.seconds - (time.monotonic() - start)) > 0:
        srv.settimeout(left)
        try:
            conn, peer = srv.accept()
        except TimeoutError:
            break
        held.append(conn)
        print(f"accepted {peer[0]}:{peer[1]}", flush=True)
    srv.close()
    print(f"stopped listening; holding {len(held)} connections", flush=True)
    time.sleep(max(0.0, a.hold - (time.monotonic() - start)))


if __name__ == "__main__":
    main()
