#!/usr/bin/python3
"""The real alert-monitor on the real broker through a matrix of faults.

The monitor runs in tmux and reaches the broker through a TCP proxy of this
test, which can refuse connections, or accept them and never answer. For each
fault the test measures the time from the fault's end to the first alert shown
again, then publishes a batch of alerts and checks that the footer counts
every one of them, once. The table of figures is printed at the end.

Faults: exchange deleted, queue deleted, consumer channel closed by the
broker, connection closed during a burst, broker unreachable then back,
broker restart (stop_app / start_app), a first cluster node that refuses
connections (only when the program takes a list of URLs), and a broker that
accepts TCP and never answers (quitting must take under a second).

It restarts the broker and deletes the alerts exchange it uses, so it must not
run beside other broker tests (ctest RESOURCE_LOCK rabbitmq). The broker is
left running.

Usage: broker_fault_matrix_test.py --monitor PATH/alert-monitor
"""

import argparse
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import pika

from monitor_terminal import MonitorLog, Terminal, wait_until

MONITOR = None
BROKER_PORT = 5672
BROKER = f"amqp://guest:guest@127.0.0.1:{BROKER_PORT}/"
# Whitelisted, and used by no other test.
EXCHANGE = "zorvane.alerts.enriched"
BATCH = 50
RECOVERY_DEADLINE = 60.0

FOOTER_COUNT = re.compile(r"(\d+) alerts \(")

ALERT = json.loads(
    '{"symbol":"CVNA","timestamp":"2024-03-01T14:30:00.158241Z","alert_type":"hod_break",'
    '"price":87.12,"volume":9873798,"volume_ratio":9.75,"session":"regular",'
    '"details":{"type":"hod_break","previous_hod":86.00,"percent_above_hod":1.30,'
    '"break_count":4,"bar_timestamp":"2024-03-01T14:30:00.000000Z",'
    '"first_break_ts":"2024-03-01T13:53:44.158241Z","acceleration_ratio":5.04},'
    '"data_source":"databento","quality_tier":"B","company_name":"Carvana Co.",'
    '"industry":"Auto & Truck Dealerships","sector":"Consumer Cyclical","avg_volume":6200000,'
    '"gap_percent":17.22,"previous_close":82.58,"session_open":88.54,"short_percent":11.34,'
    '"market_cap":17054348902,"country":"US","float_shares":104000000,"true_hod":87.59,'
    '"watchlist_source":"top_gainers","is_etf":false,"shortable_indicator":3.0,'
    '"shortable_shares":2925647,"dollar_volume":860238453.13,"has_breaking_news":false,'
    '"breaking_news_keywords":[],"is_contract_news":false,"subscription_type":"standard",'
    '"recommendation":"CAUTION","confidence_score":0.565,"total_points":32,'
    '"historical_win_rate":0.622,"sample_size":1996,"reasoning":["test"],'
    '"evaluation_latency_us":3338}')


def alert_body(serial):
    alert = dict(ALERT, symbol=f"M{serial:05d}")
    return json.dumps(alert).encode()


def rabbitmqctl(*args, timeout=120):
    done = subprocess.run(["rabbitmqctl", *args], capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise AssertionError(f"rabbitmqctl {' '.join(args)}: {done.stdout}{done.stderr}")
    return done.stdout


class TcpProxy:
    """Forwards 127.0.0.1:port to the broker; can refuse, or accept and stay silent."""

    def __init__(self):
        self.mode = "forward"
        self.lock = threading.Lock()
        self.pairs = []  # (client, upstream) sockets
        self.listener = None
        self.port = 0
        self.listen()

    def listen(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port))
        listener.listen(16)
        self.port = listener.getsockname()[1]
        self.listener = listener
        threading.Thread(target=self.accept_loop, args=(listener,), daemon=True).start()

    def accept_loop(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return  # closed: refusing from now on
            with self.lock:
                mode = self.mode
            if mode == "refuse":  # accepted while the listener was closing
                client.close()
                return
            if mode == "silent":
                with self.lock:
                    self.pairs.append((client, None))
                continue
            try:
                upstream = socket.create_connection(("127.0.0.1", BROKER_PORT))
            except OSError:
                client.close()
                continue
            with self.lock:
                self.pairs.append((client, upstream))
            threading.Thread(target=self.pump, args=(client, upstream), daemon=True).start()

    @staticmethod
    def pump(a, b):
        try:
            while True:
                ready, _, _ = select.select([a, b], [], [], 1.0)
                for source in ready:
                    data = source.recv(65536)
                    if not data:
                        return
                    (b if source is a else a).sendall(data)
        except OSError:
            return
        finally:
            for s in (a, b):
                try:
                    s.close()
                except OSError:
                    pass

    def upstream_ports(self):
        """Client ports of the proxy's connections to the broker."""
        with self.lock:
            return {u.getsockname()[1] for _, u in self.pairs if u is not None and u.fileno() >= 0}

    def drop_all(self):
        with self.lock:
            pairs, self.pairs = self.pairs, []
        for pair in pairs:
            for s in pair:
                if s is not None:
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    s.close()

    def set_mode(self, mode):
        """forward, refuse (nothing listens) or silent (accepts, never answers)."""
        with self.lock:
            self.mode = mode
        if mode == "refuse" and self.listener is not None:
            # shutdown() wakes the accept() blocked on it; close() alone would
            # leave the socket listening until that accept() returns.
            try:
                self.listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.listener.close()
            self.listener = None
        self.drop_all()
        if mode != "refuse" and self.listener is None:
            self.listen()

    def close(self):
        if self.listener is not None:
            self.listener.close()
        self.drop_all()


class Publisher:
    """Publishes alerts with confirms, as a pipeline service would: it declares
    the exchange, and connects again after a failure."""

    def __init__(self):
        self.connection = None
        self.channel = None
        self.serial = 0

    def ensure(self):
        if self.channel is not None and self.channel.is_open:
            return
        self.close()
        self.connection = pika.BlockingConnection(pika.URLParameters(BROKER))
        self.channel = self.connection.channel()
        self.channel.confirm_delivery()
        self.channel.exchange_declare(EXCHANGE, "fanout", durable=True)

    def publish(self):
        """One alert; True when the broker confirmed it."""
        try:
            self.ensure()
            self.serial += 1
            self.channel.basic_publish(EXCHANGE, "", alert_body(self.serial))
            return True
        except (pika.exceptions.AMQPError, OSError):
            self.close()
            return False

    def close(self):
        try:
            if self.connection is not None and self.connection.is_open:
                self.connection.close()
        except (pika.exceptions.AMQPError, OSError):
            pass
        self.connection = None
        self.channel = None


def queue_depth(queue):
    """Messages in `queue`, ready and unacknowledged; None when it is missing."""
    for line in rabbitmqctl("-q", "list_queues", "name", "messages").splitlines():
        name, _, count = line.rpartition("\t")
        if name == queue:
            return int(count)
    return None


class BrokerFaultMatrixTest(unittest.TestCase):
    rows = []

    @classmethod
    def tearDownClass(cls):
        print("\n| fault | first alert after the fault's end | published after recovery | shown "
              "| duplicates |")
        print("|---|---|---|---|---|")
        for row in cls.rows:
            print("| " + " | ".join(str(cell) for cell in row) + " |")
        sys.stdout.flush()

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="broker-faults-")
        self.addCleanup(shutil.rmtree, self.directory, ignore_errors=True)
        self.publisher = Publisher()
        self.addCleanup(self.publisher.close)
        self.addCleanup(self.ensure_broker_running)

    @staticmethod
    def ensure_broker_running():
        if subprocess.run(["rabbitmqctl", "-q", "await_startup", "--timeout", "2"],
                          capture_output=True).returncode != 0:
            rabbitmqctl("start_app")
            rabbitmqctl("await_startup", "--timeout", "60")

    def start_monitor(self, url):
        with open(os.path.join(self.directory, "alert-monitor.toml"), "w") as f:
            f.write(f"""[agent]
[rabbitmq]
url = "{url}"
alerts_exchange = "{EXCHANGE}"
prefetch_count = 10
[display]
max_alerts = 100000
display_lines = 3
display_mode = "compact"
audio_alerts = false
update_interval_ms = 100
""")
        # The binding check every second instead of every 5 minutes: the
        # exchange row waits for it. The 5-second reconnect pause is kept.
        os.environ["ALERT_MONITOR_BINDING_PERIOD_MS"] = "1000"
        self.log = MonitorLog()
        terminal = Terminal(MONITOR, self.directory, "--config", "alert-monitor.toml")
        self.addCleanup(terminal.close)
        self.terminal = terminal
        self.queue = wait_until(
            lambda: re.search(r"Connected to RabbitMQ, consuming from (\S+)", self.log.text()),
            "the consumer to connect").group(1)
        self.addCleanup(self.delete_queues)
        return terminal

    def delete_queues(self):
        self.ensure_broker_running()
        connection = pika.BlockingConnection(pika.URLParameters(BROKER))
        try:
            channel = connection.channel()
            channel.queue_delete(self.queue)
            channel.queue_delete(self.queue + ".dlq")
        finally:
            connection.close()

    def count(self):
        found = FOOTER_COUNT.findall(self.terminal.screen())
        return int(found[-1]) if found else 0

    def settled_count(self):
        """The footer count once the queue is drained and the screen caught up."""
        wait_until(lambda: queue_depth(self.queue) == 0 and
                   queue_depth(self.queue + ".dlq") in (0, None), "the queues to drain",
                   RECOVERY_DEADLINE)

        def steady():
            first = self.count()
            time.sleep(0.5)
            return [first] if self.count() == first else None

        return wait_until(steady, "the footer to settle")[0]

    def first_alert_after(self, fault_end):
        """Publishes an alert every 0.2 s until the footer count moves; the
        seconds from `fault_end` to that moment, and the alerts published."""
        before = self.count()
        probes = 0
        deadline = time.monotonic() + RECOVERY_DEADLINE
        while time.monotonic() < deadline:
            probes += 1 if self.publisher.publish() else 0
            polled_until = time.monotonic() + 0.2
            while time.monotonic() < polled_until:
                if self.count() > before:
                    return time.monotonic() - fault_end, probes
                time.sleep(0.02)
        raise AssertionError(f"no alert shown within {RECOVERY_DEADLINE} s of the fault's end; "
                             f"log:\n{self.log.text()[-3000:]}\nscreen:\n{self.terminal.screen()}")

    def batch_after_recovery(self):
        """Publishes BATCH alerts; (published, shown, duplicates)."""
        base = self.settled_count()
        for _ in range(BATCH):
            self.assertTrue(self.publisher.publish())
        wait_until(lambda: self.count() >= base + BATCH, f"{BATCH} alerts on screen")
        shown = self.settled_count() - base
        return BATCH, shown, max(0, shown - BATCH)

    def record(self, fault, latency, published, shown, duplicates):
        self.rows.append((fault, f"{latency:.2f} s", published, shown, duplicates))
        self.assertEqual(shown, published, fault)
        self.assertEqual(duplicates, 0, fault)

    def recover(self, fault, fault_end):
        latency, _ = self.first_alert_after(fault_end)
        self.record(fault, latency, *self.batch_after_recovery())

    def consumer_connections(self, proxy):
        """The broker's process ids of the monitor's connections (via the proxy)."""
        mine = proxy.upstream_ports()
        pids = []
        for line in rabbitmqctl("-q", "list_connections", "pid", "peer_port").splitlines():
            pid, _, port = line.rpartition("\t")
            if port.strip().isdigit() and int(port) in mine:
                pids.append(pid.strip())
        return pids

    def test_fault_matrix(self):
        proxy = TcpProxy()
        self.addCleanup(proxy.close)
        self.start_monitor(f"amqp://guest:guest@127.0.0.1:{proxy.port}/")
        self.recover("start", time.monotonic())
        self.rows.pop()  # the start is no fault

        # Exchange deleted: the publisher declares it again; the binding check
        # binds the queue again.
        admin = pika.BlockingConnection(pika.URLParameters(BROKER))
        admin.channel().exchange_delete(EXCHANGE)
        admin.close()
        self.recover("exchange deleted", time.monotonic())

        # Queue deleted: the broker cancels the consumer; the queue comes back.
        admin = pika.BlockingConnection(pika.URLParameters(BROKER))
        admin.channel().queue_delete(self.queue)
        admin.close()
        wait_until(lambda: "Consumer stream ended" in self.log.text(), "the cancel")
        self.recover("queue deleted", time.monotonic())
        self.assertIn(f"Re-creating queue {self.queue} and its binding", self.log.text())

        # The consumer's channel closed by the broker (an ack it does not know
        # makes the broker close the channel with 406).
        rabbitmqctl("eval", "[rabbit_channel:do(P, {'basic.ack', 999999999, false}) || "
                            "P <- rabbit_channel:list(), proplists:get_value(consumer_count, "
                            "rabbit_channel:info(P, [consumer_count])) > 0].")
        wait_until(lambda: "PRECONDITION_FAILED" in self.log.text(), "the channel to close")
        self.recover("consumer channel closed", time.monotonic())

        # Connection closed during a burst: what was delivered before is not
        # shown twice; what expired meanwhile comes back from the dead-letter
        # queue, late.
        base = self.settled_count()
        burst = 1000
        published = []
        burst_publisher = Publisher()
        self.addCleanup(burst_publisher.close)

        def publish_burst():
            published.append(sum(1 for _ in range(burst) if burst_publisher.publish()))

        thread = threading.Thread(target=publish_burst)
        thread.start()
        wait_until(lambda: self.count() >= base + 100, "the burst to arrive")
        connections = self.consumer_connections(proxy)
        self.assertTrue(connections)
        for pid in connections:
            rabbitmqctl("close_connection", pid, "closed by test")
        fault_end = time.monotonic()
        thread.join(timeout=RECOVERY_DEADLINE)
        self.assertFalse(thread.is_alive())
        latency, probes = self.first_alert_after(fault_end)
        # Every alert of the burst and every probe is on screen, once.
        sent = published[0] + probes
        wait_until(lambda: self.count() >= base + sent, f"{sent} alerts on screen",
                   timeout=RECOVERY_DEADLINE)
        shown = self.settled_count() - base
        burst_duplicates = max(0, shown - sent)
        self.assertEqual(shown, sent, f"published {sent}, shown {shown}")
        published_after, shown_after, duplicates_after = self.batch_after_recovery()
        self.record("connection closed during a burst", latency, published_after, shown_after,
                    duplicates_after + burst_duplicates)
        self.rows.append(("  the burst itself", "-", sent, shown, burst_duplicates))

        # Broker unreachable, then back.
        proxy.set_mode("refuse")
        wait_until(lambda: "Failed to connect consumer" in self.log.text()
                   or "Failed to re-create queue" in self.log.text(), "a refused attempt")
        proxy.set_mode("forward")
        self.recover("broker unreachable, then back", time.monotonic())

        # Broker restart: the queue is gone with it and is declared again.
        rabbitmqctl("stop_app")
        rabbitmqctl("start_app")
        rabbitmqctl("await_startup", "--timeout", "60")
        self.recover("broker restart (stop_app, start_app)", time.monotonic())

        # A broker that accepts TCP and never answers: quitting is prompt.
        reconnects = self.log.text().count("Reconnecting to RabbitMQ...")
        proxy.set_mode("silent")
        wait_until(lambda: self.log.text().count("Reconnecting to RabbitMQ...") > reconnects,
                   "an attempt against the silent broker")
        pressed = time.monotonic()
        status = self.terminal.quit()
        quit_time = time.monotonic() - pressed
        self.assertEqual(status, 0)
        self.rows.append(("broker accepts TCP, never answers: quit", f"{quit_time:.2f} s to exit",
                          "-", "-", "-"))
        self.assertLess(quit_time, 1.0)

    def test_cluster_with_a_dead_first_node(self):
        dead = socket.socket()
        dead.bind(("127.0.0.1", 0))  # bound, not listening: refuses
        self.addCleanup(dead.close)
        url = (f"amqp://guest:guest@127.0.0.1:{dead.getsockname()[1]}/,"
               f"amqp://guest:guest@127.0.0.1:{BROKER_PORT}/")
        started = time.monotonic()
        self.start_monitor(url)
        self.recover("cluster list, first node refuses", started)
        self.assertEqual(self.terminal.quit(), 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--monitor", required=True)
    args, rest = parser.parse_known_args()
    MONITOR = args.monitor
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
