#!/usr/bin/env python3
"""A TCP proxy on loopback that behaves like a player's line: every byte is held back by half
the round trip in each direction, and each direction of the line carries at most RATE bits per
second, shared by all connections (one line, however many connections use it). TLS passes
through untouched. For bench/staging.sh; the kernel here has no netem.

  shapedproxy.py --listen PORT --target PORT [--rtt-ms 50] [--rate-mbit 100] [--ready FILE]

FaultyLine (for bench/faults.py) is the same line with faults, where the line ends: it holds the
test certificate, so it sees requests and bodies (TLS passing through would hide them), answers
GET and Range requests from a published tree over HTTP/1.1, and breaks the bodies it is told to:
a stall mid-body, a cut after half a body, a connection reset, a trickle of 2 KiB/s, a 503 with
Retry-After.
"""
import argparse
import asyncio
import os
import re
import socket
import ssl
import struct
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


FAULTS = ("stall", "cut", "reset", "trickle", "503")


class FaultyLine:
    """An HTTPS server on the shaped line. `plan` maps a path to the fault its next request meets
    (each fault once); `sent` counts the bytes of client files' bodies written (documents aside),
    `requests` the requests for client files."""

    def __init__(self, root, cert, key, rtt_ms=50, rate_mbit=100, stall_s=60, trickle_s=20, retry_after=2):
        self.root = os.path.realpath(root)
        self.delay = rtt_ms / 2000
        self.down = Line(rate_mbit * 1e6)
        self.stall_s, self.trickle_s, self.retry_after = stall_s, trickle_s, retry_after
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(cert, key)
        self.tls.set_alpn_protocols(["http/1.1"])
        self.plan = {}
        self.sent = 0
        self.requests = 0
        self.met = []  # (path, fault) as they were met

    def reset(self, plan):
        self.plan, self.sent, self.requests, self.met = dict(plan), 0, 0, []

    async def start(self, port):
        self.server = await asyncio.start_server(self.serve, "127.0.0.1", port, ssl=self.tls, reuse_address=True)

    async def send(self, writer, data, rate=None, counted=True):
        """Body bytes over the line (at `rate` bytes a second when given); `counted`: a client
        file's, which `sent` adds up."""
        for i in range(0, len(data), 16 * 1024 if rate is None else 512):
            chunk = data[i:i + (16 * 1024 if rate is None else 512)]
            passed = self.down.reserve(len(chunk)) - time.monotonic()
            if rate is not None:
                passed = max(passed, len(chunk) / rate)
            if passed > 0:
                await asyncio.sleep(passed)
            writer.write(chunk)
            if counted:
                self.sent += len(chunk)
            await writer.drain()

    async def serve(self, reader, writer):
        try:
            await asyncio.sleep(2 * self.delay)  # the connection's set-up crosses the line
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                await asyncio.sleep(2 * self.delay)  # the request up, the answer's first byte down
                if not await self.answer(head.decode("latin-1"), reader, writer):
                    return
        except (asyncio.IncompleteReadError, ConnectionError, OSError, ssl.SSLError):
            pass
        finally:
            writer.close()

    async def answer(self, head, reader, writer):
        """Writes one answer; False when the connection ends with it."""
        line, *fields = head.split("\r\n")
        method, target, _ = line.split(" ", 2)
        headers = {k.strip().lower(): v.strip() for k, v in (f.split(":", 1) for f in fields if ":" in f)}
        path = os.path.realpath(os.path.join(self.root, target.split("?")[0].lstrip("/")))
        if method != "GET" or not path.startswith(self.root + os.sep) or not os.path.isfile(path):
            writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            await writer.drain()
            return True
        with open(path, "rb") as f:
            body = f.read()
        is_file = "/files/" in target
        if is_file:
            self.requests += 1
        fault = self.plan.pop(target, None) if is_file else None
        if fault:
            self.met.append((target, fault))
        if fault == "503":
            writer.write(f"HTTP/1.1 503 Service Unavailable\r\nRetry-After: {self.retry_after}\r\n"
                         "Content-Length: 0\r\n\r\n".encode())
            await writer.drain()
            return True
        start = 0
        m = re.fullmatch(r"bytes=(\d+)-", headers.get("range", ""))
        if m and int(m.group(1)) < len(body):
            start = int(m.group(1))
            status = f"206 Partial Content\r\nContent-Range: bytes {start}-{len(body) - 1}/{len(body)}"
        else:
            status = "200 OK"
        part = body[start:]
        writer.write(f"HTTP/1.1 {status}\r\nContent-Length: {len(part)}\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n".encode())
        half = len(part) // 2
        if fault in ("stall", "cut", "reset"):
            await self.send(writer, part[:half])
            if fault == "stall":
                # Until the stall is over, or the client gave up on it.
                try:
                    if not await asyncio.wait_for(reader.read(1), self.stall_s):
                        return False
                except asyncio.TimeoutError:
                    pass
                await self.send(writer, part[half:])
                return True
            if fault == "reset":
                sock = writer.get_extra_info("socket")
                if sock is not None:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                writer.transport.abort()
            return False
        if fault == "trickle":
            trickled = min(len(part), 2048 * self.trickle_s)
            await self.send(writer, part[:trickled], rate=2048)
            await self.send(writer, part[trickled:])
            return True
        await self.send(writer, part, counted=is_file)
        return True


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
