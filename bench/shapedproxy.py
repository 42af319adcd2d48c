#!/usr/bin/env python3
"""A TCP proxy on loopback that behaves like a player's line: every byte is held back by half
the round trip in each direction, and each direction of the line carries at most RATE bits per
second, shared by all connections (one line, however many connections use it). TLS passes
through untouched. For bench/staging.sh; the kernel here has no netem.

  shapedproxy.py --listen PORT --target PORT [--rtt-ms 50] [--rate-mbit 100] [--ready FILE]
"""
import argparse
import asyncio
import time

CHUNK = 64 * 1024
SLACK = 0.02
# Bytes a direction holds at most: well above what the delay keeps in flight at the rate
# (100 Mbit/s x 25 ms = 312 KB), so the proxy itself never limits a single connection.
QUEUE_BYTES = 4 << 20


class Line:
    """One direction of the line: bytes leave it one after another at the rate."""

    def __init__(self, rate_bps):
        self.rate = rate_bps
        self.free_at = 0.0

    def reserve(self, n):
        """When n bytes that are ready now have passed the line."""
        now = time.monotonic()
        # A sleep that overran (a busy machine) may be made up within SLACK, else the proxy's own
        # lateness would count against the line's rate.
        start = max(now - SLACK, self.free_at)
        self.free_at = start + n * 8 / self.rate
        return self.free_at


async def pipe(reader, writer, line, delay):
    queue = asyncio.Queue()
    queued = 0                   # bytes read but not yet delivered
    room = asyncio.Event()
    room.set()

    async def receive():
        nonlocal queued
        try:
            while True:
                await room.wait()
                data = await reader.read(CHUNK)
                queued += len(data)
                if queued >= QUEUE_BYTES:
                    room.clear()
                await queue.put((time.monotonic() + delay, data))
                if not data:
                    return
        except (ConnectionError, OSError):
            await queue.put((time.monotonic(), b""))

    async def deliver():
        nonlocal queued
        try:
            while True:
                due, data = await queue.get()
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    break
                passed = line.reserve(len(data)) - time.monotonic()
                if passed > 0:
                    await asyncio.sleep(passed)
                writer.write(data)
                await writer.drain()
                queued -= len(data)
                if queued < QUEUE_BYTES:
                    room.set()
            if writer.can_write_eof():
                writer.write_eof()
        except (ConnectionError, OSError):
            pass

    await asyncio.gather(receive(), deliver())


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", type=int, required=True)
    ap.add_argument("--target", type=int, required=True)
    ap.add_argument("--rtt-ms", type=float, default=50)
    ap.add_argument("--rate-mbit", type=float, default=100)
    ap.add_argument("--ready")
    a = ap.parse_args()
    delay = a.rtt_ms / 2000
    down, up = Line(a.rate_mbit * 1e6), Line(a.rate_mbit * 1e6)

    async def serve(client_reader, client_writer):
        try:
            # The connection's own set-up crosses the line too (SYN out, SYN-ACK back).
            await asyncio.sleep(2 * delay)
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", a.target)
        except OSError:
            client_writer.close()
            return
        try:
            await asyncio.gather(pipe(client_reader, server_writer, up, delay),
                                 pipe(server_reader, client_writer, down, delay))
        finally:
            for w in (client_writer, server_writer):
                w.close()

    server = await asyncio.start_server(serve, "127.0.0.1", a.listen, reuse_address=True)
    if a.ready:
        with open(a.ready, "w") as f:
            f.write(f"{a.listen}\n")
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
