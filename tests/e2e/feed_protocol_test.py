#!/usr/bin/python3
"""`alert-feed serve` speaks the alert server's protocol to real WebSocket clients.

Started with --port 0, the feed prints the port it bound; two clients at once
receive the same deterministic stream of Alert rows, NewsContext messages for
symbols already sent, Status and Ping messages; the feed counts the Pong
answers; a wrong or missing api_key is refused with HTTP 401 and a plain HTTP
request with 400; SIGTERM closes every client with "going away" and ends the
feed with status 0.

Usage: feed_protocol_test.py --feed PATH/alert-feed
"""

import argparse
import asyncio
import json
import re
import signal
import subprocess
import sys
import unittest
import urllib.error
import urllib.request

import websockets

from feed_process import FeedServer

FEED = None
DEADLINE = 20.0  # seconds for anything that should take well under one

ROW_REQUIRED = {
    "timestamp", "symbol", "alert_type", "alert_type_code", "alert_type_display", "price",
    "move_amount", "move_percent", "volume", "volume_display", "volume_ratio", "tier",
    "tier_display", "details", "recommendation", "confidence_score", "reasoning",
}
ALERT_TYPES = {"hod_break", "lod_break", "volume_acceleration", "top_reversal",
               "bottom_reversal", "squeeze"}
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d$")


async def collect(url, alerts_wanted, answer_pings=True):
    """Reads messages until `alerts_wanted` alerts have arrived."""
    messages = []
    async with websockets.connect(url, open_timeout=DEADLINE) as ws:
        alerts = 0
        while alerts < alerts_wanted:
            text = await asyncio.wait_for(ws.recv(), DEADLINE)
            assert isinstance(text, str), "the feed sends text messages only"
            message = json.loads(text)
            messages.append(message)
            if message["type"] == "Alert":
                alerts += 1
            elif message["type"] == "Ping" and answer_pings:
                await ws.send('{"type":"Pong"}')
    return messages


class FeedProtocolTest(unittest.TestCase):
    def test_two_clients_get_the_same_well_formed_stream(self):
        feed = FeedServer(FEED, "--rate", "50", "--ping-interval", "0.1", "--status-interval", "0.1",
                    "--news-every", "3", "--seed", "11")
        try:
            async def both():
                return await asyncio.gather(collect(feed.url(), 30), collect(feed.url(), 30))
            first, second = asyncio.run(both())
            feed.wait_for_log(r"Pong received \(\d+ of \d+ pings answered\)")
        finally:
            self.assertEqual(feed.stop(), 0)

        def alerts(messages):
            return [m["data"] for m in messages if m["type"] == "Alert"]

        # Deterministic: both clients see the same alerts, apart from the
        # times at which they were sent.
        times = {"timestamp", "bar_timestamp", "latest_news_ts", "reverse_split_date"}
        strip = lambda rows: [{k: v for k, v in r.items() if k not in times} for r in rows]
        self.assertEqual(strip(alerts(first)), strip(alerts(second)))

        kinds, tiers, symbols_seen = set(), set(), set()
        news_count = status_count = ping_count = 0
        for message in first:
            kind = message["type"]
            if kind == "Alert":
                row = message["data"]
                self.assertLessEqual(ROW_REQUIRED, row.keys())
                self.assertIn(row["alert_type"], ALERT_TYPES)
                self.assertEqual(len(row["alert_type_code"]), 1)
                self.assertRegex(row["timestamp"], RFC3339)
                self.assertEqual(row["tier_display"], row["tier"])
                kinds.add(row["alert_type"])
                tiers.add(row["tier"])
                symbols_seen.add(row["symbol"])
            elif kind == "NewsContext":
                news = message["data"]
                self.assertIn(news["symbol"], symbols_seen, "news only for symbols already sent")
                self.assertRegex(news["timestamp"], RFC3339)
                self.assertIsInstance(news["articles"], list)
                self.assertIsInstance(news["keywords"], list)
                news_count += 1
            elif kind == "Status":
                self.assertEqual(message["data"], {"connected": True})
                status_count += 1
            elif kind == "Ping":
                self.assertEqual(message, {"type": "Ping"})
                ping_count += 1
            else:
                self.fail(f"unexpected message {message}")
        self.assertGreaterEqual(news_count, 5)
        self.assertGreaterEqual(status_count, 1)
        self.assertGreaterEqual(ping_count, 1)
        self.assertGreaterEqual(len(tiers), 2, tiers)
        self.assertGreaterEqual(len(kinds), 3, kinds)

    def test_all_kinds_and_tiers_appear(self):
        feed = FeedServer(FEED, "--rate", "500", "--ping-interval", "0", "--status-interval", "0")
        try:
            messages = asyncio.run(collect(feed.url(), 300))
        finally:
            self.assertEqual(feed.stop(), 0)
        rows = [m["data"] for m in messages if m["type"] == "Alert"]
        self.assertEqual({r["alert_type"] for r in rows}, ALERT_TYPES)
        self.assertEqual({r["tier"] for r in rows}, {"A", "B", "C"})

    def test_api_key_is_required_when_configured(self):
        feed = FeedServer(FEED, "--api-key", "s3cret+key", "--rate", "20")
        try:
            for query in ("", "?api_key=wrong", "?api_key=s3cret", "?api_key=s3cret%2Bkey%2B",
                          "?api_key=s3cret+key&api_key=s3cret+key"):
                with self.subTest(query=query):
                    with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
                        asyncio.run(collect(feed.url(query), 1))
                    self.assertEqual(refused.exception.status_code, 401)
            # The right key, literally or percent-encoded, is let in.
            for query in ("?api_key=s3cret+key", "?other=1&api_key=s3cret%2Bkey"):
                with self.subTest(query=query):
                    self.assertTrue(asyncio.run(collect(feed.url(query), 1)))
            log = feed.log_text()
            self.assertNotIn("s3cret", log, "the key never reaches the log")
            self.assertEqual(log.count("refused with 401"), 5)
        finally:
            self.assertEqual(feed.stop(), 0)

    def test_plain_http_is_refused(self):
        feed = FeedServer(FEED)
        try:
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(f"http://127.0.0.1:{feed.port}/api/ws/alerts",
                                       timeout=DEADLINE)
            self.assertEqual(refused.exception.code, 400)
        finally:
            self.assertEqual(feed.stop(), 0)

    def test_sigterm_closes_clients_and_ends_the_feed(self):
        feed = FeedServer(FEED, "--rate", "20")

        async def client_sees_close():
            async with websockets.connect(feed.url(), open_timeout=DEADLINE) as ws:
                await asyncio.wait_for(ws.recv(), DEADLINE)  # connected and served
                feed.process.send_signal(signal.SIGTERM)
                try:
                    while True:
                        await asyncio.wait_for(ws.recv(), DEADLINE)
                except websockets.exceptions.ConnectionClosed as closed:
                    return closed.code

        try:
            self.assertEqual(asyncio.run(client_sees_close()), 1001)
            self.assertEqual(feed.process.wait(timeout=DEADLINE), 0)
        finally:
            feed.stop()

    def test_port_in_use_fails_cleanly(self):
        feed = FeedServer(FEED)
        try:
            taken = subprocess.run([FEED, "serve", "--port", str(feed.port)],
                                   capture_output=True, text=True, timeout=DEADLINE)
            self.assertEqual(taken.returncode, 1)
            self.assertIn("cannot listen on 127.0.0.1:", taken.stderr)
        finally:
            self.assertEqual(feed.stop(), 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--feed", required=True)
    args, rest = parser.parse_known_args()
    FEED = args.feed
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
