"""Opens many TLS connections that each announce a 60,000-byte body and trickle one byte
every 2 s until the server closes them; prints how many were established and how long the
round took.

usage: slow_tls.py <host> <port> <clients>
"""
import asyncio
import ssl
import sys
import time

host, port, clients = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
HEAD = (b"POST /api/ban HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n"
        b"Content-Length: 60000\r\n\r\n")


async def client(gate, stats):
    async with gate:  # bounds handshakes in flight, not open connections
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port, ssl=ctx), 20)
        except Exception:
            stats["failed"] += 1
            return
    stats["open"] += 1
    try:
        writer.write(HEAD)
        while True:
            try:
                data = await asyncio.wait_for(reader.read(4096), 2.0)
                if not data:
                    break
            except asyncio.TimeoutError:
                writer.write(b"x")
                await writer.drain()
    except Exception:
        pass
    finally:
        writer.close()


async def main():
    stats = {"open": 0, "failed": 0}
    gate = asyncio.Semaphore(100)
    start = time.monotonic()
    await asyncio.wait_for(asyncio.gather(*(client(gate, stats) for _ in range(clients))), 120)
    print(f"{stats['open']} connected, {stats['failed']} failed, all closed after {time.monotonic() - start:.0f} s")


asyncio.run(main())
