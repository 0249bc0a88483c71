#!/usr/bin/python3
"""Loads zorvik-broker, nginx and webhook side by side on loopback and compares them.

Started by bench/run, which builds the service and the C helpers first. Every server and helper
this script starts is stopped through its pid before it exits, every loop is bounded, and all
traffic goes to 127.0.0.1.
"""

import argparse
import datetime
import json
import os
import platform
import re
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
COMMAND = "nsd-control reload example.org"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# Targets, as ratios taken within one run.
NGINX_RATIO = 0.8  # 404 replies per second against nginx
WEBHOOK_RATIO = 1.5  # 404 and 405 replies per second against webhook
SPAWN_RATIO = 0.9  # reloads per second against the spawn limit
CPU_RATIO = 0.5  # server CPU per reload against webhook's
IDLE_RSS_KIB = 4 * 1024
PER_CONNECTION_KIB = 4.0
TARGET_CONCURRENCY = (16, 64)  # where the reply-rate targets apply
BURST = 2000  # concurrent POSTs, each on a connection of its own, that must all be answered 200


def Log(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


def FreePort():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def Listening(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def RaiseFileLimit():
    """For the servers: room for the idle connections held against them."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 20000
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), max(hard, want)))
    except (ValueError, OSError):
        pass


def StopPid(pid, popen=None, grace=3.0):
    """SIGTERM, then SIGKILL after grace seconds; reaps the process when it is our child."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline:
        if popen is not None and popen.poll() is not None:
            return
        if popen is None and not os.path.exists(f"/proc/{pid}"):
            return
        time.sleep(0.02)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        return
    if popen is not None:
        popen.wait(timeout=5)


def ChildPids(pid):
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            children.append(int(entry))
    return children


def RssKib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def CpuSeconds(pid):
    """utime + stime of the process itself (every thread, no children), in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is the state, field 3 of the file; utime and stime are fields 14 and 15.
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


class Server:
    """One server under test, started from a command line and stopped by its pid."""

    def __init__(self, name, workdir):
        self.name = name
        self.workdir = workdir
        self.port = None
        self.popen = None

    # Overridden: the command line, the environment and the paths of its replies.
    def Command(self, port):
        raise NotImplementedError

    def Environment(self):
        return dict(os.environ)

    def Pids(self):
        return [self.popen.pid]

    def LogTarget(self):
        return self.log

    def Start(self):
        self.port = FreePort()
        argv = self.Command(self.port)
        self.log = open(os.path.join(self.workdir, f"{self.name}.log"), "wb")
        self.popen = subprocess.Popen(argv, env=self.Environment(), stdin=subprocess.DEVNULL,
                                      stdout=self.LogTarget(), stderr=self.LogTarget(),
                                      preexec_fn=RaiseFileLimit)
        deadline = time.monotonic() + 10
        while not Listening(self.port):
            if self.popen.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{self.name} did not start; see {self.log.name}")
            time.sleep(0.01)

    def Stop(self):
        if self.popen is not None:
            StopPid(self.popen.pid, self.popen)
            self.popen = None
            self.log.close()

    def Rss(self):
        return sum(RssKib(pid) for pid in self.Pids())

    def Url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


class Broker(Server):
    def __init__(self, workdir, binary, stubdir):
        super().__init__("zorvik-broker", workdir)
        self.binary = binary
        self.stubdir = stubdir
        self.home = os.path.join(workdir, "home")
        os.makedirs(os.path.join(self.home, "etc"), exist_ok=True)
        self.reloadPath = "/reload"
        self.methodPath = "/reload"
        self.missingPath = "/no/such/path"

    def Command(self, port):
        config = {"Address": f"127.0.0.1:{port}", "Uri": "/reload", "ZoneName": "example.org"}
        with open(os.path.join(self.home, "etc", "zorvik-broker.json"), "w") as f:
            json.dump(config, f)
        return [self.binary]

    def Environment(self):
        env = dict(os.environ)
        env["QUELTO_HOME"] = self.home
        env["PATH"] = self.stubdir + ":" + env.get("PATH", "/usr/bin:/bin")
        return env

    def LogTarget(self):
        # Each 405 writes a log line; a line per request would fill the disk, so it goes nowhere.
        return subprocess.DEVNULL


class Nginx(Server):
    def __init__(self, workdir):
        super().__init__("nginx", workdir)
        self.prefix = os.path.join(workdir, "nginx")
        os.makedirs(self.prefix, exist_ok=True)
        self.methodPath = "/reload"
        self.missingPath = "/no/such/path"
        self.reloadPath = None

    def Command(self, port):
        conf = os.path.join(self.prefix, f"nginx-{port}.conf")
        p = self.prefix
        with open(conf, "w") as f:
            f.write(f"""daemon off;
master_process on;
worker_processes 2;
worker_rlimit_nofile 20000;
pid {p}/nginx-{port}.pid;
error_log {p}/error.log warn;
events {{ worker_connections 10000; }}
http {{
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_body_temp_path {p}/body;
  proxy_temp_path {p}/proxy;
  fastcgi_temp_path {p}/fastcgi;
  uwsgi_temp_path {p}/uwsgi;
  scgi_temp_path {p}/scgi;
  default_type text/plain;
  server {{
    listen 127.0.0.1:{port};
    location = /reload {{ return 405 ""; }}
    location / {{ return 404 "404 page not found\\n"; }}
  }}
}}
""")
        return ["nginx", "-p", p, "-e", f"{p}/error.log", "-c", conf]

    def Pids(self):
        return [self.popen.pid] + ChildPids(self.popen.pid)


class Webhook(Server):
    def __init__(self, workdir, stubdir):
        super().__init__("webhook", workdir)
        self.stubdir = stubdir
        self.hooks = os.path.join(workdir, "hooks.json")
        # It runs the same command line through sh, waits for it (its output goes into the
        # reply), and answers 500 when it fails.
        hook = {
            "id": "reload",
            "execute-command": "/bin/sh",
            "pass-arguments-to-command": [
                {"source": "string", "name": "-c"},
                {"source": "string", "name": COMMAND},
            ],
            "include-command-output-in-response": True,
            "include-command-output-in-response-on-error": True,
            "http-methods": ["POST"],
        }
        with open(self.hooks, "w") as f:
            json.dump([hook], f)
        self.reloadPath = "/hooks/reload"
        self.methodPath = "/hooks/reload"
        self.missingPath = "/no/such/path"

    def Command(self, port):
        return ["webhook", "-hooks", self.hooks, "-ip", "127.0.0.1", "-port", str(port), "-nopanic"]

    def Environment(self):
        env = dict(os.environ)
        env["PATH"] = self.stubdir + ":" + env.get("PATH", "/usr/bin:/bin")
        return env


def Fetch(url, method):
    request = urllib.request.Request(url, method=method, data=b"" if method == "POST" else None)
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def CheckReplies(server):
    """The replies the benchmark counts are the ones it means to count."""
    expected = [("GET", server.missingPath, 404), ("GET", server.methodPath, 405)]
    if server.reloadPath:
        expected.append(("POST", server.reloadPath, 200))
    for method, path, status in expected:
        got, _ = Fetch(server.Url(path), method)
        if got != status:
            raise RuntimeError(f"{server.name}: {method} {path} answered {got}, not {status}")


LATENCY_UNITS = {"us": 1.0, "ms": 1e3, "s": 1e6, "m": 60e6}


def ParseWrk(text):
    rate = re.search(r"Requests/sec:\s+([\d.]+)", text)
    total = re.search(r"(\d+) requests in", text)
    p99 = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s|m)\s*$", text, re.M)
    if not (rate and total and p99):
        raise RuntimeError("cannot read wrk's output:\n" + text)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    return {
        "rate": float(rate.group(1)),
        "requests": int(total.group(1)),
        "p99_us": float(p99.group(1)) * LATENCY_UNITS[p99.group(2)],
        "non2xx": int(bad.group(1)) if bad else 0,
        "socket_errors": sum(int(n) for n in errors.groups()) if errors else 0,
    }


def Wrk(url, concurrency, seconds, method="GET"):
    threads = min(2, concurrency)
    argv = ["wrk", "-t", str(threads), "-c", str(concurrency), "-d", f"{seconds}s",
            "--timeout", "5s", "--latency"]
    if method == "POST":
        argv += ["-s", os.path.join(HERE, "post.lua")]
    argv.append(url)
    done = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
    if done.returncode != 0:
        raise RuntimeError("wrk failed: " + done.stderr)
    return ParseWrk(done.stdout)


def HoldConnections(tools, server, count):
    """RSS with count idle kept-alive connections open, each having had one 404 reply."""
    helper = subprocess.Popen([os.path.join(tools, "holdconns"), str(server.port), str(count),
                               server.missingPath, "120"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([helper.stdout], [], [], 90)
        line = helper.stdout.readline() if ready else ""
        if not line.startswith("ready"):
            raise RuntimeError(f"{server.name}: could not hold {count} connections")
        time.sleep(0.5)
        return server.Rss()
    finally:
        helper.stdin.close()
        try:
            helper.wait(timeout=10)
        except subprocess.TimeoutExpired:
            StopPid(helper.pid, helper)
        helper.stdout.close()


def StartupMicroseconds(tools, server, starts):
    times = []
    for _ in range(starts):
        port = FreePort()
        argv = [os.path.join(tools, "startwait"), str(port)] + server.Command(port)
        done = subprocess.run(argv, env=server.Environment(), capture_output=True, text=True,
                              timeout=60, preexec_fn=RaiseFileLimit)
        match = re.search(r"microseconds (\d+)", done.stdout)
        if done.returncode != 0 or not match:
            raise RuntimeError(f"{server.name}: start-up measurement failed: {done.stderr}")
        times.append(int(match.group(1)))
        time.sleep(0.1)
    return statistics.median(times), times


def SpawnLimit(tools, stubdir, concurrency, seconds):
    env = dict(os.environ)
    env["PATH"] = stubdir + ":" + env.get("PATH", "/usr/bin:/bin")
    done = subprocess.run([os.path.join(tools, "spawnlimit"), str(concurrency), str(seconds),
                           COMMAND], env=env, capture_output=True, text=True, timeout=seconds + 60)
    match = re.search(r"runs_per_second ([\d.]+) self_cpu_us_per_run ([\d.]+)", done.stdout)
    if done.returncode != 0 or not match:
        raise RuntimeError("spawnlimit failed: " + done.stdout + done.stderr)
    return float(match.group(1)), float(match.group(2))


def Burst(port, path, count):
    """Opens `count` connections, then sends a POST on each at once; the replies' statuses, counted
    ("none" for a connection that closed without one)."""
    import asyncio
    import collections

    async def One(go, tally):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        await go.wait()
        writer.write(f"POST {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
        try:
            line = await asyncio.wait_for(reader.readline(), 60)
            tally[line[9:12].decode() or "none"] += 1
        except (asyncio.TimeoutError, ConnectionError):
            tally["none"] += 1
        writer.close()

    async def All():
        go, tally = asyncio.Event(), collections.Counter()
        tasks = [asyncio.create_task(One(go, tally)) for _ in range(count)]
        await asyncio.sleep(1)
        go.set()
        await asyncio.gather(*tasks)
        return dict(tally)

    return asyncio.run(All())


def Median(values):
    return statistics.median(values) if values else None


def Machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return {
        "nproc": os.cpu_count(),
        "cpu": model,
        "kernel": platform.release(),
        "date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
    }


def Measure(args, servers, tools, stubdir):
    broker, nginx, webhook = servers
    data = {"machine": Machine(), "settings": vars(args).copy(), "memory": {}, "startup": {},
            "replies": {}, "reloads": {}, "cpu_per_reload_ms": {}}

    for server in servers:
        CheckReplies(server)
        data["memory"][server.name] = {"idle_kib": server.Rss()}
    for server in servers:
        Log(f"{server.name}: holding {args.connections} idle connections")
        held = HoldConnections(tools, server, args.connections)
        memory = data["memory"][server.name]
        memory["held_kib"] = held
        memory["per_connection_kib"] = (held - memory["idle_kib"]) / args.connections
        time.sleep(1)  # the server closes the connections the helper dropped

    for c in args.concurrency:
        for kind, pathOf in (("404", lambda s: s.missingPath), ("405", lambda s: s.methodPath)):
            runs = {s.name: [] for s in servers}
            for rep in range(args.runs):
                for server in servers:
                    Log(f"{kind} c={c} run {rep + 1}: {server.name}")
                    result = Wrk(server.Url(pathOf(server)), c, args.seconds)
                    if result["non2xx"] < 0.99 * result["requests"] or result["socket_errors"]:
                        raise RuntimeError(f"{server.name}: {kind} run went wrong: {result}")
                    runs[server.name].append(result)
            data["replies"].setdefault(kind, {})[str(c)] = runs

        runs = {broker.name: [], webhook.name: [], "spawn limit": []}
        cpu = {broker.name: [], webhook.name: []}
        for rep in range(args.runs):
            for server in (broker, webhook):
                Log(f"reload c={c} run {rep + 1}: {server.name}")
                before = CpuSeconds(server.popen.pid)
                result = Wrk(server.Url(server.reloadPath), c, args.seconds, method="POST")
                after = CpuSeconds(server.popen.pid)
                if result["non2xx"] or result["socket_errors"]:
                    raise RuntimeError(f"{server.name}: reload run had failures: {result}")
                runs[server.name].append(result)
                cpu[server.name].append(1e3 * (after - before) / max(result["requests"], 1))
            Log(f"reload c={c} run {rep + 1}: spawn limit")
            rate, selfCpuUs = SpawnLimit(tools, stubdir, c, args.seconds)
            runs["spawn limit"].append({"rate": rate})
            cpu.setdefault("spawn limit", []).append(selfCpuUs / 1e3)
        data["reloads"][str(c)] = runs
        data["cpu_per_reload_ms"][str(c)] = cpu

    Log(f"{broker.name}: a burst of {BURST} concurrent POSTs")
    data["burst"] = Burst(broker.port, broker.reloadPath, BURST)

    for server in servers:
        Log(f"{server.name}: {args.starts} starts")
        median, times = StartupMicroseconds(tools, server, args.starts)
        data["startup"][server.name] = {"median_us": median, "runs_us": times}
    return data


# ---- the table ----

def Fmt(value, digits=0):
    if value is None:
        return "–"
    return f"{value:,.{digits}f}"


def Verdict(ok, detail):
    return ("met" if ok else "**missed**") + f" ({detail})"


def Summarize(data, args):
    """Rows of the table: measure, concurrency, broker, nginx, webhook, spawn limit, target, result."""
    B, N, W, S = "zorvik-broker", "nginx", "webhook", "spawn limit"
    rows = []
    verdicts = []

    def Rate(kind, c, name):
        return Median([r["rate"] for r in data["replies"][kind][str(c)][name]])

    def P99(kind, c, name):
        return Median([r["p99_us"] for r in data["replies"][kind][str(c)][name]])

    for kind in ("404", "405"):
        for c in args.concurrency:
            b, n, w = Rate(kind, c, B), Rate(kind, c, N), Rate(kind, c, W)
            target, result = "", f"{b / n:.2f}× nginx, {b / w:.1f}× webhook"
            if c in TARGET_CONCURRENCY:
                ok = b >= WEBHOOK_RATIO * w
                target = f"≥ {WEBHOOK_RATIO:g}× webhook"
                if kind == "404":
                    ok = ok and b >= NGINX_RATIO * n
                    target = f"≥ {NGINX_RATIO:g}× nginx, " + target
                result = Verdict(ok, result)
                verdicts.append(ok)
            rows.append([f"{kind} replies/s", c, Fmt(b), Fmt(n), Fmt(w), "", target, result])
        for c in args.concurrency:
            b, n, w = P99(kind, c, B), P99(kind, c, N), P99(kind, c, W)
            rows.append([f"{kind} p99 latency, µs", c, Fmt(b), Fmt(n), Fmt(w), "", "",
                         f"{b / n:.2f}× nginx"])

    for c in args.concurrency:
        runs = data["reloads"][str(c)]
        b = Median([r["rate"] for r in runs[B]])
        w = Median([r["rate"] for r in runs[W]])
        s = Median([r["rate"] for r in runs[S]])
        ok = b >= SPAWN_RATIO * s
        verdicts.append(ok)
        rows.append(["reloads/s", c, Fmt(b), "", Fmt(w), Fmt(s), f"≥ {SPAWN_RATIO:g}× spawn limit",
                     Verdict(ok, f"{b / s:.2f}× spawn limit, {b / w:.1f}× webhook")])
    for c in args.concurrency:
        cpu = data["cpu_per_reload_ms"][str(c)]
        b, w, s = Median(cpu[B]), Median(cpu[W]), Median(cpu.get(S, []))
        ok = b <= CPU_RATIO * w
        verdicts.append(ok)
        rows.append(["server CPU per reload, ms", c, Fmt(b, 3), "", Fmt(w, 3), Fmt(s, 3),
                     f"≤ {CPU_RATIO:g}× webhook", Verdict(ok, f"{b / w:.2f}× webhook")])

    memory = data["memory"]
    b = memory[B]["idle_kib"]
    ok = b <= IDLE_RSS_KIB
    verdicts.append(ok)
    rows.append(["idle RSS, MiB", "", Fmt(b / 1024, 2), Fmt(memory[N]["idle_kib"] / 1024, 2),
                 Fmt(memory[W]["idle_kib"] / 1024, 2), "", f"≤ {IDLE_RSS_KIB // 1024} MiB",
                 Verdict(ok, f"{b / 1024:.2f} MiB")])
    b = memory[B]["per_connection_kib"]
    ok = b <= PER_CONNECTION_KIB
    verdicts.append(ok)
    rows.append([f"RSS per idle connection ({args.connections:,} held), KiB", "", Fmt(b, 2),
                 Fmt(memory[N]["per_connection_kib"], 2), Fmt(memory[W]["per_connection_kib"], 2),
                 "", f"≤ {PER_CONNECTION_KIB:g} KiB", Verdict(ok, f"{b:.2f} KiB")])

    burst = data["burst"]
    ok = burst.get("200", 0) == BURST
    verdicts.append(ok)
    rows.append([f"burst of {BURST:,} concurrent POSTs, answered 200", "", Fmt(burst.get("200", 0)),
                 "", "", "", f"all {BURST:,}",
                 Verdict(ok, ", ".join(f"{k}: {v}" for k, v in sorted(burst.items())))])

    startup = data["startup"]
    b, n, w = (startup[x]["median_us"] / 1e3 for x in (B, N, W))
    rows.append(["exec to listening, ms", "", Fmt(b, 2), Fmt(n, 2), Fmt(w, 2), "", "",
                 f"{b / n:.2f}× nginx"])
    return rows, verdicts


def Markdown(data, args, rows, verdicts):
    m = data["machine"]
    lines = [
        "# zorvik-broker benchmark",
        "",
        f"{m['date']}; {m['nproc']} CPUs, {m['cpu']}; Linux {m['kernel']}.",
        f"Each figure is the median of {args.runs} runs of {args.seconds} s (wrk, keep-alive, "
        f"up to 2 client threads, on the same CPUs); start-up the median of {args.starts} starts.",
        "The spawn limit's CPU per reload is its own CPU time per command run (children excluded):",
        "what starting, waiting for and reaping the command costs the process that runs it.",
        "",
        "| measure | concurrency | zorvik-broker | nginx | webhook | spawn limit | target | result |",
        "|---|---:|---:|---:|---:|---:|---|---|",
    ]
    for row in rows:
        lines.append("| " + " | ".join(str(cell) for cell in row) + " |")
    lines += ["", f"Targets met: {sum(verdicts)} of {len(verdicts)}.", ""]
    return "\n".join(lines)


def Plot(data, args, outdir):
    if shutil.which("gnuplot") is None:
        Log("gnuplot missing: no plot")
        return
    B, N, W, S = "zorvik-broker", "nginx", "webhook", "spawn limit"
    table = os.path.join(outdir, "throughput.dat")
    with open(table, "w") as f:
        f.write("# c broker404 nginx404 webhook404 broker405 nginx405 webhook405 "
                "brokerReload webhookReload spawnLimit\n")
        for c in args.concurrency:
            values = [c]
            for kind in ("404", "405"):
                for name in (B, N, W):
                    values.append(Median([r["rate"] for r in data["replies"][kind][str(c)][name]]))
            for name in (B, W, S):
                values.append(Median([r["rate"] for r in data["reloads"][str(c)][name]]))
            f.write(" ".join(f"{v:g}" for v in values) + "\n")
    script = f"""
set terminal pngcairo size 1200,500 font ",10"
set output "{os.path.join(outdir, 'throughput.png')}"
set multiplot layout 1,2
set logscale x 2
set xrange [1.6:80]
set xlabel "concurrent connections"
set key top left
set grid
set xtics ({", ".join(str(c) for c in args.concurrency)})
set logscale y
set title "replies that run nothing (req/s)"
plot "{table}" u 1:2 w lp lw 2 t "zorvik-broker 404", "" u 1:3 w lp lw 2 t "nginx 404", \
     "" u 1:4 w lp lw 2 t "webhook 404", "" u 1:5 w lp dt 2 t "zorvik-broker 405", \
     "" u 1:6 w lp dt 2 t "nginx 405", "" u 1:7 w lp dt 2 t "webhook 405"
unset logscale y
set yrange [0:*]
set key bottom right
set title "reloads (POST that runs sh -c 'nsd-control ...'), per second"
plot "{table}" u 1:8 w lp lw 2 t "zorvik-broker", "" u 1:9 w lp lw 2 t "webhook", \
     "" u 1:10 w lp lw 2 dt 2 t "spawn limit"
unset multiplot
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True, timeout=60)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--binary", required=True, help="the zorvik-broker program")
    parser.add_argument("--tools", required=True, help="folder of the compiled C helpers")
    parser.add_argument("--out", default=os.path.join(HERE, "out"))
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--concurrency", type=lambda t: [int(x) for x in t.split(",")],
                        default=[2, 16, 64])
    parser.add_argument("--connections", type=int, default=5000)
    parser.add_argument("--starts", type=int, default=7)
    args = parser.parse_args()
    if not (1 <= args.seconds <= 60 and 1 <= args.runs <= 9 and 1 <= args.starts <= 50):
        parser.error("seconds 1..60, runs 1..9, starts 1..50")
    os.makedirs(args.out, exist_ok=True)

    workdir = tempfile.mkdtemp(prefix="zorvik-bench.")
    servers = []
    # A SIGTERM (or SIGINT) to the benchmark still stops what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        broker = Broker(workdir, os.path.abspath(args.binary), args.tools)
        nginx = Nginx(workdir)
        webhook = Webhook(workdir, args.tools)
        for server in (broker, nginx, webhook):
            server.Start()
            servers.append(server)
        data = Measure(args, servers, args.tools, args.tools)
    finally:
        for server in servers:
            server.Stop()
        shutil.rmtree(workdir, ignore_errors=True)

    rows, verdicts = Summarize(data, args)
    text = Markdown(data, args, rows, verdicts)
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(text)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(data, f, indent=1)
    Plot(data, args, args.out)
    print(text)
    Log(f"wrote {args.out}/results.md, results.json and throughput.png")


if __name__ == "__main__":
    main()
