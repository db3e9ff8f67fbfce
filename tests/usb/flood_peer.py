"""Many connections to the daemon's link (127.0.0.1:7679), as whoever runs
it. On each it sends, by MODE: nothing ("nothing"), only a 4-byte header
that announces 1 MiB ("header"), or a whole status request, whose reply it
reads ("request"), or before whose reply it closes the connection at once
("close"). Then it prints "held COUNT" (after "refused N" for the replies
that were the daemon's refusal) and keeps the connections open until its
standard input ends.

Usage: flood_peer.py MODE COUNT
"""
import json
import socket
import struct
import sys
import time

ADDRESS = ("127.0.0.1", 7679)
STATUS = b'{"type":328}'
REQUEST = struct.pack("<i", len(STATUS)) + STATUS
# Connections that wait for the last byte of their requests at once: a few
# processes' batches are far fewer than the daemon holds of a user it
# serves.
BATCH = 25


def reply_of(conn):
    data = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    if len(data) < 4:
        return None
    (length,) = struct.unpack("<i", data[:4])
    return json.loads(data[4:4 + length])


def close_before_replies(count):
    """A batch of connections gets its requests but for the last byte, the
    daemon is given a moment to take them in (and to find their user, which
    it can tell only while a connection is open), then each gets its last
    byte and is closed at once (unless the daemon closed it before)."""
    for start in range(0, count, BATCH):
        batch = [socket.create_connection(ADDRESS, timeout=20) for _ in range(min(BATCH, count - start))]
        for conn in batch:
            conn.sendall(REQUEST[:-1])
        time.sleep(0.05)
        for conn in batch:
            try:
                conn.sendall(REQUEST[-1:])
            except OSError:
                pass
            conn.close()


def main():
    mode, count = sys.argv[1], int(sys.argv[2])
    held = []
    if mode == "close":
        close_before_replies(count)
    else:
        payload = {
            "nothing": b"",
            "header": struct.pack("<i", 1024 * 1024),
            "request": REQUEST,
        }[mode]
        for _ in range(count):
            conn = socket.create_connection(ADDRESS, timeout=20)
            if payload:
                conn.sendall(payload)
            held.append(conn)
    if mode == "request":
        refused = 0
        for conn in held:
            reply = reply_of(conn)
            if reply is not None and reply.get("VHErrCode") == 6:
                refused += 1
        print("refused", refused, flush=True)
    print("held", len(held), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
