"""The moving parts of bench/soak other than the monitor's pane.

FreezingProxy: a TCP relay, in a process of its own, in front of the broker
or the feed, that can stop forwarding the connections it holds (the path
freezes: nothing is closed, nothing arrives) while it still forwards new
ones. Publisher: publishes evaluated alerts with a unique symbol each at a
steady rate, with publisher confirms, in a process of its own, and lists
what the broker took. Vhost: a broker vhost of the soak's own. Feed:
`alert-feed serve` on a fixed port that can be restarted. Footer and row
readers for the captured pane, and the process figures (memory,
descriptors).
"""

import datetime
import json
import multiprocessing
import os
import re
import selectors
import signal
import socket
import subprocess
import tempfile
import time

# A valid evaluated alert; each published copy gets a symbol of its own (its
# id) and the current time.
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
    '"historical_win_rate":0.622,"sample_size":1996,"reasoning":["soak"],'
    '"evaluation_latency_us":3338}')


def alert_id(prefix, serial):
    """The symbol that names one published alert: the box shows six cells."""
    return f"{prefix}{serial:05d}"


def alert_body(symbol):
    now = datetime.datetime.now(datetime.timezone.utc)
    stamp = now.strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    alert = dict(ALERT, symbol=symbol, timestamp=stamp)
    alert["details"] = dict(ALERT["details"], bar_timestamp=now.strftime("%Y-%m-%dT%H:%M:00Z"),
                            first_break_ts=stamp)
    return json.dumps(alert).encode()


def rabbitmqctl(*args, timeout=60):
    done = subprocess.run(["rabbitmqctl", "-q", *args], capture_output=True, text=True,
                          timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError(f"rabbitmqctl {' '.join(args)}: {done.stdout}{done.stderr}")
    return done.stdout


class Vhost:
    """A vhost of the soak's own on the local broker, so that nothing it
    publishes, declares or closes touches another user of the broker."""

    def __init__(self):
        self.name = f"alert-monitor-soak-{os.getpid()}"
        rabbitmqctl("add_vhost", self.name)
        rabbitmqctl("set_permissions", "-p", self.name, "guest", ".*", ".*", ".*")

    def url(self, port=5672, query=""):
        return f"amqp://guest:guest@127.0.0.1:{port}/{self.name}{query}"

    def connections(self, peer_ports):
        """Broker process ids of this vhost's connections from one of
        `peer_ports`."""
        pids = []
        for line in rabbitmqctl("list_connections", "--no-table-headers", "pid", "vhost",
                                "peer_port").splitlines():
            fields = line.split("\t")
            if len(fields) == 3 and fields[1] == self.name and int(fields[2]) in peer_ports:
                pids.append(fields[0])
        return pids

    def close_connections(self, peer_ports):
        pids = self.connections(peer_ports)
        for pid in pids:
            rabbitmqctl("close_connection", pid, "soak: connection closed by the broker")
        return len(pids)

    def delete(self):
        rabbitmqctl("delete_vhost", self.name)


def _publish(url, exchange, prefix, rate, path, stop):
    """Publishes alert `prefix`00001, 00002, ... at `rate` per second until
    `stop` is set; appends "SERIAL ok", "SERIAL unroutable" or "SERIAL
    failed", then the time.monotonic() it was published at, to `path` for
    each, once the broker has answered."""
    import pika
    import pika.exceptions

    connection = channel = None
    start = time.monotonic()
    serial = 0
    with open(path, "a", buffering=1) as out:
        while not stop.is_set():
            serial += 1
            delay = start + (serial - 1) / rate - time.monotonic()
            try:
                if delay > 0 and connection is not None and connection.is_open:
                    connection.sleep(delay)  # keeps the heartbeats going
            except (pika.exceptions.AMQPError, OSError):
                channel = None  # connects again below
            if delay > 0 and (channel is None or not channel.is_open):
                time.sleep(max(0.0, start + (serial - 1) / rate - time.monotonic()))
            published = time.monotonic()
            try:
                if channel is None or not channel.is_open:
                    if connection is not None and connection.is_open:
                        try:
                            connection.close()
                        except (pika.exceptions.AMQPError, OSError):
                            pass
                    connection = pika.BlockingConnection(pika.URLParameters(url))
                    channel = connection.channel()
                    channel.confirm_delivery()
                    channel.exchange_declare(exchange, "fanout", durable=True)
                channel.basic_publish(exchange, "", alert_body(alert_id(prefix, serial)),
                                      pika.BasicProperties(content_type="application/json"),
                                      mandatory=True)
                out.write(f"{serial} ok {published}\n")
            except pika.exceptions.UnroutableError:
                out.write(f"{serial} unroutable {published}\n")
            except (pika.exceptions.AMQPError, OSError):
                out.write(f"{serial} failed {published}\n")
                channel = None
    if connection is not None and connection.is_open:
        connection.close()


class Publisher:
    """Steady publishing in a process of its own (see _publish)."""

    def __init__(self, url, exchange, prefix, rate):
        handle, self.path = tempfile.mkstemp(prefix="soak-published-")
        os.close(handle)
        self.prefix = prefix
        self.stop_event = multiprocessing.Event()
        self.process = multiprocessing.Process(
            target=_publish, args=(url, exchange, prefix, rate, self.path, self.stop_event),
            daemon=True)
        self.process.start()

    def outcomes(self):
        """{id: "ok" | "unroutable" | "failed"} of every alert answered."""
        return {i: outcome for i, (outcome, _) in self.answers().items()}

    def answers(self):
        """{id: (outcome, time.monotonic() when published)}."""
        result = {}
        with open(self.path) as f:
            for line in f:
                fields = line.split()
                if len(fields) == 3:
                    result[alert_id(self.prefix, int(fields[0]))] = (fields[1], float(fields[2]))
        return result

    def stop(self):
        self.stop_event.set()
        self.process.join(30)
        if self.process.is_alive():
            self.process.terminate()
            self.process.join()

    def close(self):
        if self.process.is_alive():
            self.process.terminate()
            self.process.join()
        os.unlink(self.path)


def _relay(listener, upstream, control):
    """Forwards every connection accepted on `listener` to `upstream` until
    told otherwise on `control` (see FreezingProxy)."""
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ, "accept")
    selector.register(control, selectors.EVENT_READ, "control")
    peers = {}      # socket -> the other end of its pair
    upstreams = set()
    frozen = []     # pairs no longer read
    accepted = 0

    def drop(pair):
        for s in pair:
            peers.pop(s, None)
            upstreams.discard(s)
            try:
                selector.unregister(s)
            except (KeyError, ValueError):
                pass
            s.close()

    while True:
        for key, _ in selector.select():
            if key.data == "accept":
                client, _ = listener.accept()
                try:
                    server = socket.create_connection(upstream, timeout=5)
                    server.settimeout(None)
                except OSError:
                    client.close()  # as a refused connection looks to the client
                    continue
                accepted += 1
                for s in (client, server):
                    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                peers[client], peers[server] = server, client
                upstreams.add(server)
                selector.register(client, selectors.EVENT_READ, "data")
                selector.register(server, selectors.EVENT_READ, "data")
            elif key.data == "control":
                command = control.recv()
                if command == "freeze":
                    for s in upstreams.copy():
                        pair = (peers[s], s)
                        for end in pair:
                            selector.unregister(end)
                            peers.pop(end)
                        upstreams.discard(s)
                        frozen.append(pair)
                    control.send(len(frozen))
                elif command == "drop_frozen":
                    for pair in frozen:
                        for s in pair:
                            s.close()
                    control.send(len(frozen))
                    frozen = []
                elif command == "accepted":
                    control.send(accepted)
                elif command == "upstream_ports":
                    control.send([s.getsockname()[1] for s in upstreams])
                elif command == "stop":
                    control.send(None)
                    return
            else:
                source = key.fileobj
                target = peers.get(source)
                if target is None:
                    continue
                try:
                    data = source.recv(1 << 16)
                    if data:
                        target.sendall(data)
                except OSError:
                    data = b""
                if not data:
                    drop((source, target))


class FreezingProxy:
    """A TCP relay on 127.0.0.1:`port` in front of `upstream` (host, port),
    in a process of its own. freeze() stops forwarding every connection it
    holds, in both directions, without closing any (a path that went
    silent); connections accepted afterwards are forwarded as usual.
    drop_frozen() closes the frozen ones."""

    def __init__(self, upstream):
        listener = socket.create_server(("127.0.0.1", 0))
        self.port = listener.getsockname()[1]
        self.control, theirs = multiprocessing.Pipe()
        self.process = multiprocessing.Process(target=_relay, args=(listener, upstream, theirs),
                                               daemon=True)
        self.process.start()
        listener.close()

    def _ask(self, command):
        self.control.send(command)
        if not self.control.poll(30):
            raise RuntimeError(f"the proxy did not answer {command}")
        return self.control.recv()

    def freeze(self):
        return self._ask("freeze")

    def drop_frozen(self):
        return self._ask("drop_frozen")

    def accepted(self):
        return self._ask("accepted")

    def upstream_ports(self):
        return set(self._ask("upstream_ports"))

    def close(self):
        if self.process.is_alive():
            try:
                self._ask("stop")
            except (RuntimeError, OSError):
                pass
            self.process.join(5)
            if self.process.is_alive():
                self.process.terminate()
                self.process.join()


class Feed:
    """`alert-feed serve` on one port for the whole soak, restartable; its
    standard error goes to one log across restarts."""

    def __init__(self, binary, rate, api_key):
        self.binary, self.rate, self.api_key = binary, rate, api_key
        handle, self.log_path = tempfile.mkstemp(prefix="soak-feed-", suffix=".log")
        os.close(handle)
        self.port = 0
        self.process = None
        self.start()

    def start(self, attempts=50):
        for _ in range(attempts):
            with open(self.log_path, "a") as log:
                process = subprocess.Popen(
                    [self.binary, "serve", "--port", str(self.port), "--rate", str(self.rate),
                     "--api-key", self.api_key], stdout=subprocess.PIPE, stderr=log, text=True)
            match = re.search(r"listening on \S+:(\d+)", process.stdout.readline())
            if match:
                self.process = process
                self.port = int(match[1])
                return
            process.wait()
            time.sleep(0.2)  # the port not free again yet
        raise RuntimeError(f"alert-feed serve did not listen on port {self.port}")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            self.process.stdout.close()
        self.process = None

    def restart(self):
        self.stop()
        self.start()

    def alerts_sent(self):
        """Alerts sent over the sessions that have ended."""
        with open(self.log_path, errors="replace") as f:
            return sum(int(n) for n in re.findall(r"session ended; sent (\d+) alerts", f.read()))

    def close(self):
        self.stop()
        os.unlink(self.log_path)


FOOTER = re.compile(r"(\d\d:\d\d:\d\d) - (\d+) alerts \(([^)]*)\)")


def footer(screen):
    """(alerts held, state text) from the box's bottom border, or None."""
    found = FOOTER.findall(screen)
    if not found:
        return None
    _, count, state = found[-1]
    return int(count), state


def connected(state):
    return not state.startswith(("disconnected", "connecting"))


def process_figures(pid):
    """Resident memory now and at its peak (MiB), and open descriptors."""
    figures = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                figures[line.split(":")[0]] = int(line.split()[1]) / 1024
    figures["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    return figures
