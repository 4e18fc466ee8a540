#!/usr/bin/python3
"""The built update server's /metrics and /healthz, read as Prometheus reads them.

Starts quiv-update-server with --metrics (three workers, a balancer address
trusted), has a known set of conversations with it from two addresses (updates,
current and refused answers, a pipelining launcher, a balancer's health checks
with and without the PROXY header, an unknown packet, a bad PROXY header, a
reset, a silent connection and an idle one), reloads a broken and then a good
manifest, and checks every count of /metrics, parsed with the Prometheus client
library's own parser, against them: each family with its HELP and TYPE, the
counts summed over the workers. The summary lines must count the health checks
apart and log none of them on its own. Last, every metric that deploy/'s alert
rules and dashboard use must be one the server exposes.

    metrics.py SERVER DEPLOY_DIR
"""
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

# Its own network namespace: the server's ports meet nothing else.
if not os.environ.get("QUIV_METRICS_NETNS"):
    os.environ["QUIV_METRICS_NETNS"] = "1"
    ns = ["--net"] + ([] if os.getuid() == 0 else ["--map-root-user"])
    os.execvp("unshare", ["unshare", *ns, "sh", "-c", 'ip link set lo up && exec "$0" "$@"', sys.executable,
                          *sys.argv])

from prometheus_client.parser import text_string_to_metric_families  # noqa: E402  (Debian's python3-prometheus-client)

SERVER, DEPLOY = sys.argv[1], Path(sys.argv[2])
LAUNCHER, BALANCER = "127.0.0.2", "127.0.0.3"
HEALTH_VERSION = 2147483647
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAILED: " + message, file=sys.stderr)


def request(version):
    return struct.pack("<HHIi", 95, 12, 0, version)


def proxy_header(local, source=("198.51.100.7", 40000)):
    """A PROXY protocol version 2 header: LOCAL (a health check) or naming source."""
    signature = b"\r\n\r\n\0\r\nQUIT\n"
    if local:
        return signature + bytes([0x20, 0x00]) + struct.pack(">H", 0)
    block = socket.inet_aton(source[0]) + socket.inet_aton("127.0.0.1") + struct.pack(">HH", source[1], 3115)
    return signature + bytes([0x21, 0x11]) + struct.pack(">H", len(block)) + block


def connect(port, source):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    return s


def read_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def answer(s, entries):
    """Reads one answer (a reply and its file lists); the file count."""
    reply = read_exactly(s, 84)
    count = struct.unpack_from("<i", reply, 80)[0] if len(reply) == 84 else -1
    lists = 0 if count in (0, 1000000) else (count + 4) // 5
    check(count == entries, f"answer with {count} entries, expected {entries}")
    check(len(read_exactly(s, 428 * lists)) == 428 * lists, "a whole file list")
    return count


def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def http(port, path, method="GET"):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method)
    try:
        with urllib.request.urlopen(req, timeout=10) as response:
            return response.status, response.headers, response.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read().decode()


def write_manifest(path, text):
    Path(str(path) + ".new").write_text(text)
    os.rename(str(path) + ".new", path)


def manifest_text(up_to):
    text = "http-host 127.0.0.1\nhttp-port 8080\nfiles update\nrefuse-below 300\n"
    for v in range(346, up_to + 1):
        text += f"release {v}\n  file patch0{v}.cvf\n"
    return text


work = Path(tempfile.mkdtemp(prefix="quiv-metrics-"))
(work / "update").mkdir()
for v in (346, 347, 348, 349):
    (work / "update" / f"patch0{v}.cvf").write_bytes(b"p" * (1000 + v))
manifest = work / "releases.txt"
write_manifest(manifest, manifest_text(348))
log = work / "server.log"
server = subprocess.Popen([SERVER, "--manifest", str(manifest), "--listen", "127.0.0.1:0", "--metrics", "127.0.0.1:0",
                           "--port-file", str(work / "port"), "--log", str(log), "--threads", "3",
                           "--balancer", BALANCER, "--request-timeout", "1", "--idle-timeout", "2",
                           "--summary-interval", "1"], stderr=open(work / "server.err", "w"))
try:
    for _ in range(500):
        if (work / "port").exists() or server.poll() is not None:
            break
        time.sleep(0.01)
    port = int((work / "port").read_text())
    metrics_port = int(re.search(r"metrics on 127\.0\.0\.1:(\d+)", log.read_text()).group(1))

    # The launchers' conversations.
    for version, entries in [(345, 3)] * 5 + [(348, 0)] * 3 + [(100, 1000000)] * 2:
        s = connect(port, LAUNCHER)
        s.sendall(request(version))
        answer(s, entries)
        s.close()
    s = connect(port, LAUNCHER)  # four requests pipelined: four updates, one conversation
    s.sendall(request(346) * 4)
    for _ in range(4):
        answer(s, 2)
    s.close()
    s = connect(port, LAUNCHER)  # answered, then reset: a lost connection
    s.sendall(request(347))
    answer(s, 1)
    reset(s)
    s = connect(port, LAUNCHER)  # an unknown packet
    s.sendall(b"\x33" * 8192)
    check(s.recv(1) == b"", "the unknown packet's connection closed")
    s.close()
    s = connect(port, BALANCER)  # a launcher through the balancer: a conversation like the others
    s.sendall(proxy_header(False) + request(347))
    answer(s, 1)
    s.close()
    s = connect(port, BALANCER)  # no valid header from the balancer
    s.sendall(request(347))
    check(s.recv(1) == b"", "the headerless connection from the balancer closed")
    s.close()
    silent = connect(port, LAUNCHER)  # never asks: timed out after 1 s
    idle = connect(port, LAUNCHER)  # asks, then stays silent: closed after 2 s idle
    idle.sendall(request(348))
    answer(idle, 0)

    # Health checks: the balancer's, with its LOCAL header, ended with a reset as
    # HAProxy ends them; and the check's version alone, from anywhere.
    for _ in range(4):
        s = connect(port, BALANCER)
        s.sendall(proxy_header(True) + request(HEALTH_VERSION))
        answer(s, 0)
        reset(s)
    for _ in range(2):
        s = connect(port, LAUNCHER)
        s.sendall(request(HEALTH_VERSION))
        answer(s, 0)
        s.close()

    status, _, body = http(metrics_port, "/healthz")
    check(status == 200 and "serving version 348" in body, f"/healthz: {status} {body!r}")

    # A broken manifest is refused, a good one taken.
    write_manifest(manifest, manifest_text(348) + "colour blue\n")
    server.send_signal(signal.SIGHUP)
    for _ in range(500):
        if "reload failed" in log.read_text():
            break
        time.sleep(0.01)
    status, _, body = http(metrics_port, "/metrics")
    check("quiv_update_last_reload_successful 0" in body, "the failed reload shows")
    check(http(metrics_port, "/healthz")[0] == 200, "still healthy: the old manifest is served")
    write_manifest(manifest, manifest_text(349))
    server.send_signal(signal.SIGHUP)

    # Everything has ended once the idle connection is closed.
    for _ in range(1000):
        if re.search(r"version 348: current .*; idle, closed after 1 request", log.read_text()):
            break
        time.sleep(0.01)
    silent.close()
    idle.close()
    families = {}
    for _ in range(500):
        status, headers, body = http(metrics_port, "/metrics")
        families = {f.name: f for f in text_string_to_metric_families(body)}
        if families["quiv_update_connections_open"].samples[0].value == 0:
            break
        time.sleep(0.01)
    check(status == 200, f"/metrics: {status}")
    check(headers.get("Content-Type", "").startswith("text/plain; version=0.0.4"), f"content type {headers}")

    def value(name, **labels):
        family = families.get(re.sub(r"_(total|bucket|sum|count)$", "", name), families.get(name))
        if family is None:
            check(False, f"no family for {name}")
            return None
        for sample in family.samples:
            if sample.name == name and all(sample.labels.get(k) == v for k, v in labels.items()):
                return sample.value
        check(False, f"no sample {name} {labels}")
        return None

    expected = {
        ("quiv_update_checks_total", (("answer", "update"),)): 5 + 4 + 1 + 1,
        ("quiv_update_checks_total", (("answer", "current"),)): 3 + 1,
        ("quiv_update_checks_total", (("answer", "refused"),)): 2,
        ("quiv_update_conversations_total", ()): 5 + 3 + 2 + 1 + 1 + 1 + 1 + 1 + 2,
        ("quiv_update_health_checks_total", ()): 6,
        ("quiv_update_errors_total", (("kind", "unknown_packet"),)): 1,
        ("quiv_update_errors_total", (("kind", "connection_lost"),)): 1,
        ("quiv_update_errors_total", (("kind", "proxy_header"),)): 1,
        ("quiv_update_errors_total", (("kind", "accept"),)): 0,
        ("quiv_update_timeouts_total", (("phase", "request"),)): 1,
        ("quiv_update_timeouts_total", (("phase", "idle"),)): 1,
        ("quiv_update_refusals_total", (("reason", "per_host"),)): 0,
        ("quiv_update_refusals_total", (("reason", "total"),)): 0,
        ("quiv_update_connections_open", ()): 0,
        ("quiv_update_offered_version", ()): 349,
        ("quiv_update_reloads_total", (("result", "ok"),)): 1,
        ("quiv_update_reloads_total", (("result", "failed"),)): 1,
        ("quiv_update_last_reload_successful", ()): 1,
        ("quiv_update_log_lines_left_out_total", ()): 0,
        # Every conversation whose first answer was sent whole, health checks not included.
        ("quiv_update_check_duration_seconds_count", ()): 5 + 3 + 2 + 1 + 1 + 1 + 1,
        ("quiv_update_check_duration_seconds_bucket", (("le", "+Inf"),)): 5 + 3 + 2 + 1 + 1 + 1 + 1,
    }
    for (name, labels), want in expected.items():
        got = value(name, **dict(labels))
        check(got == want, f"{name}{dict(labels)}: {got}, expected {want}")
    check(value("quiv_update_connections_max") > 0, "the cap is shown")
    check(value("quiv_update_build_info") == 1, "build info")
    buckets = [s for s in families["quiv_update_check_duration_seconds"].samples if s.name.endswith("_bucket")]
    check([s.value for s in buckets] == sorted(s.value for s in buckets), "cumulative buckets")
    check(value("quiv_update_check_duration_seconds_sum") > 0, "a duration sum")

    types = {
        "quiv_update_checks": "counter", "quiv_update_conversations": "counter",
        "quiv_update_health_checks": "counter", "quiv_update_errors": "counter", "quiv_update_timeouts": "counter",
        "quiv_update_refusals": "counter", "quiv_update_connections_open": "gauge",
        "quiv_update_connections_max": "gauge", "quiv_update_offered_version": "gauge",
        "quiv_update_reloads": "counter", "quiv_update_check_duration_seconds": "histogram",
    }
    for name, kind in types.items():
        family = families.get(name)
        check(family is not None and family.type == kind and family.documentation,
              f"{name}: {family.type if family else 'missing'}, expected a {kind} with its HELP")
    for family in families.values():
        exposed = family.name + ("_total" if family.type == "counter" else "")
        check(f"# HELP {exposed} " in body and f"# TYPE {exposed} {family.type}\n" in body,
              f"HELP and TYPE lines of {exposed}")

    check(http(metrics_port, "/nothing")[0] == 404, "an unknown path: 404")
    check(http(metrics_port, "/metrics", "POST")[0] == 405, "POST: 405")

    # The summaries count the health checks apart; no check has a line of its own.
    time.sleep(1.2)
    text = log.read_text()
    sums = {"health checks": 0, "errors": 0, "conversations": 0}
    for line in text.splitlines():
        if "summary of" in line:
            for key in sums:
                sums[key] += int(re.search(r"(\d+) " + key, line).group(1))
    check(sums == {"health checks": 6, "errors": 3, "conversations": 17}, f"summaries: {sums}")
    check(str(HEALTH_VERSION) not in text and "(via 127.0.0.3:" in text,
          "health checks have no lines; the balancer's launcher has")

    # What deploy/ watches is what the server exposes.
    exposed = {s.name for f in families.values() for s in f.samples} | set(families)
    watched = set()
    for path in sorted(DEPLOY.rglob("*")):
        if path.suffix in (".yml", ".yaml", ".json"):
            used = set(re.findall(r"quiv_update_[a-z_]+", path.read_text()))
            check(used <= exposed, f"{path.name} uses metrics the server lacks: {sorted(used - exposed)}")
            watched |= used
    check(len(watched) >= 5, f"deploy/ watches too little: {sorted(watched)}")

    server.send_signal(signal.SIGTERM)
    check(server.wait(10) == 0, "a clean stop")
finally:
    if server.poll() is None:
        server.kill()
    if failures:
        print("--- server log (end)\n" + "\n".join(log.read_text().splitlines()[-15:]), file=sys.stderr)
        print("--- server's standard error\n" + (work / "server.err").read_text(), end="", file=sys.stderr)
    shutil.rmtree(work, ignore_errors=True)

if failures:
    sys.exit(1)
print("metrics: every count as the conversations made them")
