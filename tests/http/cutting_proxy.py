#!/usr/bin/env python3
"""A TCP proxy that breaks off what clients send: each connection's first BYTES bytes from the
client go on to the server, then both sides are closed. For the tests of an upload cut short.

Usage: cutting_proxy.py LISTEN_PORT TARGET_PORT BYTES   (prints "ready" once it listens)"""
import asyncio
import sys

LISTEN, TARGET, BYTES = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])


async def serve(client_reader, client_writer):
    server_reader, server_writer = await asyncio.open_connection("127.0.0.1", TARGET)

    async def back():
        try:
            while data := await server_reader.read(1 << 16):
                client_writer.write(data)
                await client_writer.drain()
        except (ConnectionError, asyncio.CancelledError):
            pass

    answering = asyncio.ensure_future(back())
    left = BYTES
    try:
        while left > 0:
            data = await client_reader.read(min(left, 1 << 16))
            if not data:
                break
            server_writer.write(data)
            await server_writer.drain()
            left -= len(data)
    except ConnectionError:
        pass
    answering.cancel()
    for writer in (server_writer, client_writer):
        writer.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", LISTEN)
    print("ready", flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
