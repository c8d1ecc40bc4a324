#!/usr/bin/python3
"""A WebSocket alert server for tests, driven by a script.

Usage: scripted_server.py --script FILE --record FILE [--tls CERT KEY]
                          [--host 127.0.0.1] [--port 0]

The script is a JSON object {"connections": [[step, ...], ...]}: connection n
(counting from 0) runs list n, later connections run the last list. Steps:

  {"text": "..."}              send a text message
  {"texts": ["...", ...]}      send several text messages
  {"repeat": {"text": "...", "count": N}}   send the same text N times
  {"binary": "hex"}            send a binary message
  {"ping": "text"}             send a WebSocket ping frame with that payload
  {"wait_text": "..."}         wait until the client has sent this text
  {"wait_pongs": N}            wait until N pong frames arrived on this connection
  {"sleep": seconds}           pause (pacing only, never synchronisation)
  {"wait_file": "path"}        wait until that file exists (a trigger from outside)
  {"close": [code, "reason"]}  close handshake started by the server
  {"close_empty": true}        close frame without status code
  {"abort": true}              drop the TCP connection without a close frame
  {"reset": true}              reset the TCP connection (RST, no close frame)

After the last step the server holds the connection until the client closes
it. {"reject": status} as the first step of a connection answers the upgrade
request with that HTTP status instead.

Everything the server sees goes to the record file as JSON lines, flushed at
once: {"conn": n, "event": "request", "path": "..."} for each upgrade request,
then "open", "text" (with "data"), "binary" (hex), "pong" and "ping" (payload
as text), "close" (with "code", "reason" and "raw", the close payload in hex)
and "done" when the connection has ended. The listening port is printed on
standard output as the first line.
"""

import argparse
import asyncio
import http
import itertools
import json
import os
import socket
import ssl
import struct
import sys

import websockets
import websockets.legacy.server
from websockets.frames import OP_CLOSE, OP_PING, OP_PONG, Close


class Recorder:
    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8")

    def write(self, **fields):
        self._file.write(json.dumps(fields) + "\n")
        self._file.flush()


def make_protocol(recorder, script_for):
    counter = itertools.count()

    class RecordingProtocol(websockets.legacy.server.WebSocketServerProtocol):
        """Numbers the connections and records every control frame received."""

        conn_index = -1
        pong_count = 0

        async def process_request(self, path, headers):
            # Numbered at the upgrade request, so that a rejected request
            # still counts as a connection.
            self.conn_index = next(counter)
            self.pong_event = asyncio.Event()
            recorder.write(conn=self.conn_index, event="request", path=path)
            steps = script_for(self.conn_index)
            if steps and "reject" in steps[0]:
                # An HTTPStatus, so that the status line carries its reason
                # phrase (a bare int makes websockets answer 500).
                return (http.HTTPStatus(steps[0]["reject"]), [], b"rejected\n")
            return None

        async def read_frame(self, max_size):
            frame = await super().read_frame(max_size)
            if frame.opcode == OP_PONG:
                self.pong_count += 1
                recorder.write(conn=self.conn_index, event="pong",
                               data=frame.data.decode("utf-8", "replace"))
                self.pong_event.set()
            elif frame.opcode == OP_PING:
                recorder.write(conn=self.conn_index, event="ping",
                               data=frame.data.decode("utf-8", "replace"))
            elif frame.opcode == OP_CLOSE:
                code = reason = None
                if len(frame.data) >= 2:
                    code = int.from_bytes(frame.data[:2], "big")
                    reason = frame.data[2:].decode("utf-8", "replace")
                recorder.write(conn=self.conn_index, event="close", code=code,
                               reason=reason, raw=frame.data.hex())
            return frame

    return RecordingProtocol


async def run_steps(ws, steps, texts, text_arrived):
    for step in steps:
        if "text" in step:
            await ws.send(step["text"])
        elif "texts" in step:
            for text in step["texts"]:
                await ws.send(text)
        elif "repeat" in step:
            for _ in range(step["repeat"]["count"]):
                await ws.send(step["repeat"]["text"])
        elif "binary" in step:
            await ws.send(bytes.fromhex(step["binary"]))
        elif "ping" in step:
            await ws.ping(step["ping"].encode())
        elif "wait_text" in step:
            while step["wait_text"] not in texts:
                text_arrived.clear()
                await text_arrived.wait()
        elif "wait_pongs" in step:
            while ws.pong_count < step["wait_pongs"]:
                ws.pong_event.clear()
                await ws.pong_event.wait()
        elif "sleep" in step:
            await asyncio.sleep(step["sleep"])
        elif "wait_file" in step:
            while not os.path.exists(step["wait_file"]):
                await asyncio.sleep(0.05)
        elif "close" in step:
            code, reason = step["close"]
            await ws.close(code, reason)
        elif "close_empty" in step:
            # An empty payload: a close frame without status code.
            await ws.write_close_frame(Close(1005, ""), b"")
        elif "abort" in step:
            ws.transport.abort()
            return
        elif "reset" in step:
            # A zero linger time makes the close send RST instead of FIN.
            sock = ws.transport.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            ws.transport.abort()
            return


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()

    with open(args.script, encoding="utf-8") as f:
        scripts = json.load(f)["connections"]
    recorder = Recorder(args.record)

    def script_for(index):
        return scripts[min(index, len(scripts) - 1)]

    async def handler(ws, path):
        index = ws.conn_index
        recorder.write(conn=index, event="open", path=path)
        texts = []
        text_arrived = asyncio.Event()

        async def reader():
            try:
                async for message in ws:
                    if isinstance(message, str):
                        recorder.write(conn=index, event="text", data=message)
                        texts.append(message)
                        text_arrived.set()
                    else:
                        recorder.write(conn=index, event="binary", data=message.hex())
            except websockets.ConnectionClosed:
                pass

        reader_task = asyncio.create_task(reader())
        try:
            await run_steps(ws, script_for(index), texts, text_arrived)
            await ws.wait_closed()
        except websockets.ConnectionClosed:
            pass
        finally:
            await reader_task
            recorder.write(conn=index, event="done")

    ssl_context = None
    if args.tls:
        ssl_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ssl_context.load_cert_chain(args.tls[0], args.tls[1])

    async with websockets.serve(handler, args.host, args.port, ssl=ssl_context,
                                create_protocol=make_protocol(recorder, script_for),
                                ping_interval=None, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
