#!/usr/bin/python3
"""`alert-feed publish` against the real broker on 127.0.0.1:5672.

Each test publishes to an exchange of its own (never the shared alerts
exchange, whose other consumers would receive the test messages), counts what
arrives on a queue bound to it, and deletes both afterwards.

Usage: feed_publish_test.py --feed PATH/alert-feed
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

import pika

FEED = None
BROKER = "amqp://guest:guest@127.0.0.1:5672/"
DEADLINE = 30.0


class Broker:
    """A test exchange (durable fanout, as the feed declares it) and a queue bound to it."""

    def __init__(self, declare_exchange=True, exchange_type="fanout"):
        self.connection = pika.BlockingConnection(pika.URLParameters(BROKER))
        self.channel = self.connection.channel()
        suffix = uuid.uuid4().hex[:12]
        self.exchange = f"alert-feed-test.{suffix}"
        self.queue = f"alert-feed-test.{suffix}.q"
        if declare_exchange:
            self.channel.exchange_declare(self.exchange, exchange_type=exchange_type, durable=True)
            self.channel.queue_declare(self.queue, exclusive=True)
            self.channel.queue_bind(self.queue, self.exchange)

    def count(self):
        """Messages waiting on the queue (passive declare)."""
        return self.channel.queue_declare(self.queue, passive=True).method.message_count

    def wait_for_count(self, expected):
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline:
            if self.count() >= expected:
                return self.count()
            self.connection.sleep(0.05)
        return self.count()

    def bodies(self):
        result = []
        while True:
            method, _, body = self.channel.basic_get(self.queue, auto_ack=True)
            if method is None:
                return result
            result.append(body.decode("utf-8"))

    def close(self):
        try:
            self.channel.exchange_delete(self.exchange)
        finally:
            self.connection.close()


def publish(*args, url=BROKER):
    return subprocess.run([FEED, "publish", "--rabbitmq-url", url, *args],
                          capture_output=True, text=True, timeout=DEADLINE * 2)


class FeedPublishTest(unittest.TestCase):
    def test_generated_alerts_all_arrive(self):
        broker = Broker()
        try:
            done = publish("--exchange", broker.exchange, "--count", "250", "--rate", "0")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("published 250 message(s) to exchange " + broker.exchange, done.stdout)
            self.assertIn("250 confirmed, 0 refused, 0 unconfirmed", done.stdout)
            self.assertIn("amqp://guest:***@127.0.0.1:5672/", done.stdout)
            self.assertNotIn(":guest@", done.stdout + done.stderr)
            self.assertEqual(done.stderr, "", "no progress line when stderr is not a terminal")
            self.assertEqual(broker.wait_for_count(250), 250)
            kinds = set()
            for body in broker.bodies():
                alert = json.loads(body)
                for key in ("symbol", "timestamp", "alert_type", "price", "volume", "details",
                            "quality_tier", "recommendation", "confidence_score", "reasoning",
                            "evaluation_latency_us"):
                    self.assertIn(key, alert)
                kinds.add(alert["alert_type"])
            self.assertEqual(len(kinds), 6)
        finally:
            broker.close()

    def test_lines_of_a_file_are_published_as_they_are(self):
        lines = ['{"symbol":"ONE"}', '{"symbol":"TWO", "note":"caf\u00e9"}', "not json at all",
                 '{"symbol":"FOUR"}']
        broker = Broker()
        with tempfile.NamedTemporaryFile("w", suffix=".jsonl", delete=False) as f:
            f.write(lines[0] + "\n" + lines[1] + "\r\n\n   \n" + lines[2] + "\n" + lines[3])
        try:
            done = publish("--exchange", broker.exchange, "--file", f.name, "--rate", "0")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("published 4 message(s)", done.stdout)
            self.assertEqual(broker.wait_for_count(4), 4)
            self.assertEqual(broker.bodies(), lines)

            capped = publish("--exchange", broker.exchange, "--file", f.name, "--count", "2")
            self.assertEqual(capped.returncode, 0, capped.stderr)
            self.assertEqual(broker.wait_for_count(2), 2)
            self.assertEqual(broker.bodies(), lines[:2])
        finally:
            os.unlink(f.name)
            broker.close()

    def test_interrupt_stops_and_everything_sent_is_confirmed(self):
        broker = Broker()
        try:
            feed = subprocess.Popen(
                [FEED, "publish", "--rabbitmq-url", BROKER, "--exchange", broker.exchange,
                 "--rate", "200"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                self.assertGreater(broker.wait_for_count(10), 0)
                feed.send_signal(signal.SIGINT)
                out, err = feed.communicate(timeout=DEADLINE)
            finally:
                if feed.poll() is None:
                    feed.kill()
                    feed.communicate()
            self.assertEqual(feed.returncode, 0, err)
            self.assertIn("(interrupted)", out)
            sent = int(out.split("published ")[1].split(" ")[0])
            self.assertIn(f"{sent} confirmed, 0 refused, 0 unconfirmed", out)
            self.assertEqual(broker.wait_for_count(sent), sent)
        finally:
            broker.close()

    def test_failures_are_reported_without_the_password(self):
        broker = Broker(exchange_type="direct")
        try:
            cases = [
                # The exchange exists with another type: the broker refuses the declaration.
                ([], BROKER, "PRECONDITION_FAILED"),
                ([], "amqp://guest:not-the-password@127.0.0.1:5672/", "cannot log in"),
                ([], "amqp://guest:not-the-password@127.0.0.1:1/", "cannot connect"),
                ([], "http://example.invalid/", "invalid AMQP URL"),
            ]
            for extra, url, expected in cases:
                with self.subTest(url=url.replace("not-the-password", "***")):
                    done = publish("--exchange", broker.exchange, "--count", "1", *extra, url=url)
                    self.assertEqual(done.returncode, 1)
                    self.assertIn(expected, done.stderr)
                    self.assertNotIn("not-the-password", done.stdout + done.stderr)
            usage = publish("--exchange", broker.exchange, "--rate", "-1")
            self.assertEqual(usage.returncode, 2, usage.stderr)
        finally:
            broker.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--feed", required=True)
    args, rest = parser.parse_known_args()
    FEED = args.feed
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
