#!/usr/bin/python3
"""Loads zorvik-broker beside nginx and the machine's limit on running a command, on loopback,
and holds it to its budgets: memory under thousands of held connections, descriptors under a
flood of new ones, and a command place held by a command that hangs.

Started by bench/run, which builds the service and the C helpers first. Every server and helper
this script starts is stopped through its pid before it exits, every loop is bounded, and all
traffic goes to 127.0.0.1. No program that runs a command per request is run here: the targets
set against Debian's webhook compare with the figures it gave in a recorded run (below).
"""

import argparse
import datetime
import http.client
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
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
COMMAND = "nsd-control reload example.org"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# Targets: ratios taken within one run, against the recorded figures below, or absolute.
NGINX_RATIO = 0.8  # 404 replies per second against nginx
WEBHOOK_RATIO = 1.5  # 404 and 405 replies per second against webhook's recorded figures
SPAWN_RATIO = 0.9  # reload replies per second against the spawn limit
CPU_RATIO = 0.5  # server CPU per reply against webhook's recorded figure
CPU_TARGET_CONCURRENCY = 2  # where the CPU target applies
IDLE_RSS_KIB = 5 * 1024  # the serving threads, the log writer's and the spawning thread's stacks
PER_CONNECTION_KIB = 4.0
TARGET_CONCURRENCY = (16, 64)  # where the reply-rate targets apply
BURST = 10000  # concurrent POSTs, each on a connection of its own, that must all be answered 200
BURST_SECONDS = 2.0  # from sending them to the last reply
OUTPUT_COMMANDS = 12  # failing commands at once, each printing OUTPUT_BYTES
OUTPUT_BYTES = 32 << 20
OUTPUT_ROUNDS = 2  # a second round shows whether memory given to output comes back
OUTPUT_RSS_KIB = 16 * 1024  # peak RSS above idle while they run
# Under the unit's descriptor limit (LimitNOFILE=16384), HELD_CLIENTS clients that each send
# HEADER_BYTES of a header that never ends, then as many idle kept-alive connections: RSS above
# idle at the peak, and AFTER_SECONDS after they have gone (the service gives memory back once a
# crowd of connections has gone).
UNIT_DESCRIPTORS = 16384
HELD_CLIENTS = 16370
HEADER_BYTES = 30 << 10
HELD_PEAK_KIB = 64 * 1024
HELD_AFTER_KIB = 8 * 1024
AFTER_SECONDS = 10
# Under a descriptor limit of CHURN_DESCRIPTORS, CHURN_RATE new connections a second that send
# nothing, for CHURN_SECONDS, the flood keeping CHURN_HELD open; CHURN_POSTERS clients POST in a
# loop meanwhile, each POST on a new connection, and every one must be answered 200.
CHURN_DESCRIPTORS = 1024
CHURN_RATE = 3000
CHURN_SECONDS = 5
CHURN_HELD = 2000
CHURN_POSTERS = 8
POST_TIMEOUT = 30.0  # a POST's whole wait for its reply, beyond the service's own timeouts
# For CHURN_RELOAD_SECONDS, CHURN_RELOAD_HOLDERS unfinished headers of 30 KiB hold request memory
# full (8 MiB holds 256 of them), and rounds of CHURN_RELOAD_ROUND connections are refused with 503
# and closed by the service while they still send (bench/refusedchurn.c); meanwhile one client per
# command place POSTs on a kept-alive connection, each POST a command of its own, with a stub that
# exits 0: every command must succeed.
CHURN_RELOAD_SECONDS = 20
CHURN_RELOAD_HOLDERS = 256 + 64
CHURN_RELOAD_ROUND = 16
# Every command place held by a command that hangs; a POST sent once NSD answers again must be
# answered 200 within the command time limit (5 s) and its grace (1 s).
HUNG_REPLY_SECONDS = 6.0
# HUNG_BURST POSTs at once, each on a connection of its own, while every command hangs
# HUNG_BURST_SLEEP seconds, past the command time limit: every one must be answered, 500, before
# its write timeout (a POST let go at it gets no reply), and a POST once NSD answers again 200.
HUNG_BURST = 1200
HUNG_BURST_SLEEP = 7
# Headers whose fields would hold far more than their bytes, held against the service under the
# unit's descriptor limit by HELD_CLIENTS clients: whole headers of tiny fields announcing a body
# never sent, unfinished headers of tiny fields in one read, and whole headers of the most fields
# allowed announcing a body never sent. Peak RSS above idle at most HELD_PEAK_KIB for each.
# The last, without a target, shows what a connection holds beside its request while it waits for
# a body (its fields let go).
SHAPES = (("tiny-whole", 28 << 10, "whole headers of 28 KiB of 4-byte fields, a body never sent",
           True),
          ("tiny", 4 << 10, "unfinished headers of 4 KiB of 4-byte fields, in one read", True),
          ("fields-whole", 30 << 10, "whole headers of 98 fields of 300 bytes, a body never sent",
           False))
# One client holding the request memory full (HOG_BIG connections with 31 KiB of a header it never
# finishes, HOG_SMALL with a few bytes, each replaced when let go), while FAIR_POSTS POSTs with
# headers of up to FAIR_HEADER_BYTES are sent whole, and as many in two pieces FAIR_GAP apart split
# at a random byte: at least FAIR_SHARE of each kind answered 200.
HOG_BIG = 260
HOG_SMALL = 600
FAIR_POSTS = 100
FAIR_HEADER_BYTES = 8 << 10
FAIR_GAP = 0.005
FAIR_SHARE = 0.99
WRITE_TIMEOUT_SECONDS = 10.0
# The service may take its stop limit (the read and write timeouts and a second, 16 s) to finish
# what is in flight when told to stop; a bounded wait beyond that before SIGKILL.
BROKER_STOP_GRACE = 20.0

# Debian's webhook 2.8.0 running the same command line, as recorded in bench/RESULTS.md by the run
# of 2026-12-15 11:44 UTC on 2 CPUs, AMD EPYC (the same kind of machine as this one's). Webhook is
# not run any more; these are that run's medians, keyed by concurrency, and figures compared with
# them move with this machine's speed and load, as ratios within one run do not.
WEBHOOK_RECORDED = {
    "run": "2026-12-15 11:44 UTC, 2 CPUs, AMD EPYC",
    "404": {2: 22895, 16: 37536, 64: 44741},  # replies per second
    "405": {2: 21308, 16: 32658, 64: 36474},  # replies per second
    "cpu_per_reply_ms": {2: 1.667, 16: 0.994, 64: 0.954},  # server CPU per reload
}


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
    """SIGTERM, then SIGKILL after grace seconds; reaps the process when it is our child, and
    returns its exit status then (negative: the signal that ended it)."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return popen.poll() if popen is not None else None
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline:
        if popen is not None and popen.poll() is not None:
            return popen.returncode
        if popen is None and not os.path.exists(f"/proc/{pid}"):
            return None
        time.sleep(0.02)
    Log(f"pid {pid} still running {grace:g} s after SIGTERM: SIGKILL")
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    if popen is not None:
        return popen.wait(timeout=5)
    return None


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


def RssKib(pid, field="VmRSS"):
    """VmRSS (now) or VmHWM (the peak since the process started), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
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

    stopGrace = 3.0

    def __init__(self, name, workdir):
        self.name = name
        self.workdir = workdir
        self.port = None
        self.popen = None
        self.exitStatus = None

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
        """Stops the server through its pid; its exit status."""
        if self.popen is not None:
            self.exitStatus = StopPid(self.popen.pid, self.popen, self.stopGrace)
            self.popen = None
            self.log.close()
        return self.exitStatus

    def Rss(self):
        return sum(RssKib(pid) for pid in self.Pids())

    def Url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


class Broker(Server):
    """The service, with the stub nsd-control first on PATH; `stubEnvironment` is given to the
    service and so to the stub (STUB_COUNT_FILE, STUB_PRINT_BYTES, STUB_HANG_UNLESS,
    STUB_HANG_SECONDS), and `reloadStatus` is what its POSTs answer with that stub. With
    `descriptors`, it runs under that descriptor limit, soft and hard, as a unit's LimitNOFILE=
    sets it; with `keepLog`, its log goes to a file that LogText reads."""

    stopGrace = BROKER_STOP_GRACE

    def __init__(self, workdir, binary, stubdir, stubEnvironment=None, reloadStatus=200,
                 descriptors=None, keepLog=False):
        super().__init__("zorvik-broker", workdir)
        self.binary = binary
        self.stubdir = stubdir
        self.stubEnvironment = stubEnvironment or {}
        self.reloadStatus = reloadStatus
        self.descriptors = descriptors
        self.keepLog = keepLog
        self.home = os.path.join(workdir, "home")
        os.makedirs(os.path.join(self.home, "etc"), exist_ok=True)
        self.reloadPath = "/reload"
        self.methodPath = "/reload"
        self.missingPath = "/no/such/path"

    def Command(self, port):
        config = {"Address": f"127.0.0.1:{port}", "Uri": "/reload", "ZoneName": "example.org"}
        with open(os.path.join(self.home, "etc", "zorvik-broker.json"), "w") as f:
            json.dump(config, f)
        if self.descriptors:
            # prlimit sets the limit and execs the service: the pid is the service's.
            limit = f"--nofile={self.descriptors}:{self.descriptors}"
            return ["prlimit", limit, "--", self.binary]
        return [self.binary]

    def Environment(self):
        env = dict(os.environ)
        env["QUELTO_HOME"] = self.home
        env["PATH"] = self.stubdir + ":" + env.get("PATH", "/usr/bin:/bin")
        env.update(self.stubEnvironment)
        return env

    def LogTarget(self):
        # Each 405 writes a log line; a line per request would fill the disk, so it goes nowhere
        # unless a measure reads it (those send a 405 or two).
        return self.log if self.keepLog else subprocess.DEVNULL

    def LogText(self):
        with open(self.log.name, errors="replace") as f:
            return f.read()


class Nginx(Server):
    def __init__(self, workdir):
        super().__init__("nginx", workdir)
        self.prefix = os.path.join(workdir, "nginx")
        os.makedirs(self.prefix, exist_ok=True)
        self.methodPath = "/reload"
        self.missingPath = "/no/such/path"
        self.reloadPath = None
        self.reloadStatus = None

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


def Fetch(url, method, timeout=10):
    request = urllib.request.Request(url, method=method, data=b"" if method == "POST" else None)
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def ReplyStatus(url, method, timeout):
    """The status of one request on a connection of its own, as text: "none" when no whole reply
    came (refused, reset, closed or timed out)."""
    try:
        return str(Fetch(url, method, timeout)[0])
    except (OSError, http.client.HTTPException):
        return "none"


def CheckReplies(server):
    """The replies the benchmark counts are the ones it means to count."""
    expected = [("GET", server.missingPath, 404), ("GET", server.methodPath, 405)]
    if server.reloadPath:
        expected.append(("POST", server.reloadPath, server.reloadStatus))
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


def Burst(tools, port, path, count, timeout=60):
    """Sends `count` POSTs at once, each on a connection of its own (bench/burst.c): the seconds
    from sending them to the last whole reply, and the replies' statuses counted ("none" for a
    connection that gave no whole reply)."""
    done = subprocess.run([os.path.join(tools, "burst"), str(port), str(count), path,
                           str(timeout)], capture_output=True, text=True, timeout=timeout + 120,
                          preexec_fn=RaiseFileLimit)
    match = re.search(r"seconds_to_last ([\d.]+) statuses((?: \d+:\d+)*)", done.stdout)
    if done.returncode != 0 or not match:
        raise RuntimeError("burst failed: " + done.stdout + done.stderr)
    return float(match.group(1)), Statuses(match.group(2))


def Statuses(text):
    """A helper's " CODE:COUNT..." as a dict, "none" for its code 0 (no reply)."""
    statuses = {}
    for pair in text.split():
        code, n = pair.split(":")
        statuses["none" if code == "0" else code] = int(n)
    return statuses


def DescriptorCount(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def LoggedCount(text, pattern):
    """The numbers the log's lines matching pattern (one group) give, added up."""
    return sum(int(n) for n in re.findall(pattern, text))


def CommandsAtOnce():
    """The service's limit on commands running at once, as its source states it; None if moved."""
    path = os.path.join(HERE, "..", "internal", "budget", "budget.hpp")
    try:
        with open(path) as f:
            match = re.search(r"kCommandsAtOnce\s*=\s*(\d+)", f.read())
    except OSError:
        return None
    return int(match.group(1)) if match else None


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


PARTS = ("memory", "replies", "reloads", "burst", "output", "headers", "shapes", "idle", "churn",
         "fairness", "hung", "hungburst", "churnreloads", "startup")


def MeasureServers(args, data, broker, nginx, tools):
    """Idle memory, held connections, 404 and 405 rates, reload rates and CPU."""
    servers = (broker, nginx)
    if "memory" in args.only:
        data["memory"] = {}
        for server in servers:
            data["memory"][server.name] = {"idle_kib": server.Rss()}
        for server in servers:
            Log(f"{server.name}: holding {args.connections} idle connections")
            held = HoldConnections(tools, server, args.connections)
            memory = data["memory"][server.name]
            memory["held_kib"] = held
            memory["per_connection_kib"] = (held - memory["idle_kib"]) / args.connections
            time.sleep(1)  # the server closes the connections the helper dropped

    for c in args.concurrency:
        if "replies" in args.only:
            for kind, pathOf in (("404", lambda s: s.missingPath),
                                 ("405", lambda s: s.methodPath)):
                runs = {s.name: [] for s in servers}
                for rep in range(args.runs):
                    for server in servers:
                        Log(f"{kind} c={c} run {rep + 1}: {server.name}")
                        result = Wrk(server.Url(pathOf(server)), c, args.seconds)
                        if result["non2xx"] < 0.99 * result["requests"] or result["socket_errors"]:
                            raise RuntimeError(f"{server.name}: {kind} run went wrong: {result}")
                        runs[server.name].append(result)
                data.setdefault("replies", {}).setdefault(kind, {})[str(c)] = runs

        if "reloads" in args.only:
            runs = {broker.name: [], "spawn limit": []}
            cpu = {broker.name: [], "spawn limit": []}
            for rep in range(args.runs):
                Log(f"reload c={c} run {rep + 1}: {broker.name}")
                before = CpuSeconds(broker.popen.pid)
                result = Wrk(broker.Url(broker.reloadPath), c, args.seconds, method="POST")
                after = CpuSeconds(broker.popen.pid)
                if result["non2xx"] or result["socket_errors"]:
                    raise RuntimeError(f"{broker.name}: reload run had failures: {result}")
                runs[broker.name].append(result)
                cpu[broker.name].append(1e3 * (after - before) / max(result["requests"], 1))
                Log(f"reload c={c} run {rep + 1}: spawn limit")
                rate, selfCpuUs = SpawnLimit(tools, tools, c, args.seconds)
                runs["spawn limit"].append({"rate": rate})
                cpu["spawn limit"].append(selfCpuUs / 1e3)
            data.setdefault("reloads", {})[str(c)] = runs
            data.setdefault("cpu_per_reply_ms", {})[str(c)] = cpu


def MeasureBurst(args, workdir, tools):
    """A burst of concurrent POSTs on a service of its own, whose stub counts the commands run."""
    countFile = os.path.join(workdir, "commands-run")
    broker = Broker(workdir, os.path.abspath(args.binary), tools,
                    stubEnvironment={"STUB_COUNT_FILE": countFile})
    broker.Start()
    try:
        CheckReplies(broker)
        before = os.path.getsize(countFile)
        Log(f"{broker.name}: a burst of {args.burst} concurrent POSTs")
        seconds, statuses = Burst(tools, broker.port, broker.reloadPath, args.burst)
    finally:
        status = broker.Stop()
    # Read once the service has stopped: a stop waits for every command it started.
    commands = os.path.getsize(countFile) - before
    return {"posts": args.burst, "seconds_to_last": seconds, "statuses": statuses,
            "commands": commands, "exit_status": status}


def MeasureOutput(workdir, binary, tools):
    """Peak RSS while OUTPUT_COMMANDS commands at once each print OUTPUT_BYTES and fail."""
    broker = Broker(workdir, binary, tools, stubEnvironment={"STUB_PRINT_BYTES": str(OUTPUT_BYTES)},
                    reloadStatus=500)
    broker.Start()
    try:
        CheckReplies(broker)
        pid = broker.popen.pid
        result = {"idle_kib": RssKib(pid), "rounds": []}
        for rep in range(OUTPUT_ROUNDS):
            Log(f"{broker.name}: {OUTPUT_COMMANDS} commands printing {OUTPUT_BYTES >> 20} MiB "
                f"each, round {rep + 1}")
            seconds, statuses = Burst(tools, broker.port, broker.reloadPath, OUTPUT_COMMANDS)
            result["rounds"].append({"statuses": statuses, "seconds_to_last": seconds,
                                     "peak_kib": RssKib(pid, "VmHWM"),
                                     "after_kib": RssKib(pid)})
        result["peak_kib"] = RssKib(pid, "VmHWM")
    finally:
        status = broker.Stop()
    result["exit_status"] = status
    return result


def ReadUntilExit(helper, seconds):
    """The lines a helper prints until it exits, within seconds; stopped by its pid past them."""
    lines = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([helper.stdout], [], [], max(deadline - time.monotonic(), 0))
        line = helper.stdout.readline() if ready else ""
        if not line:
            break
        lines.append(line)
    try:
        helper.wait(timeout=max(deadline - time.monotonic(), 1))
    except subprocess.TimeoutExpired:
        StopPid(helper.pid, helper)
    return lines


def HoldAndLetGo(broker, argv, holdSeconds):
    """Runs a helper that holds connections against the service (holdheaders, holdconns) until
    its standard input closes. Samples the service's VmRSS every 20 ms, and its descriptors every
    0.2 s, from the start until holdSeconds after the helper says "ready"; takes RSS and the
    descriptors 0.5 s after "ready"; then lets the connections go, and reads RSS each second for
    AFTER_SECONDS after the helper has exited. The peak is VmHWM or the highest VmRSS sampled,
    whichever is higher (the kernel updates VmHWM lazily)."""
    pid = broker.popen.pid
    result = {"idle_kib": RssKib(pid), "idle_descriptors": DescriptorCount(pid),
              "sampled_peak_kib": 0, "most_descriptors": 0, "lines": []}
    helper = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        start = time.monotonic()
        until = start + 180  # opening them all, which may wait on a full accept queue
        samples = 0
        while time.monotonic() < until:
            samples += 1
            if samples % 10 == 0:
                result["most_descriptors"] = max(result["most_descriptors"], DescriptorCount(pid))
            ready, _, _ = select.select([helper.stdout], [], [], 0.02)
            line = helper.stdout.readline() if ready else None
            if line == "":
                raise RuntimeError(f"{argv[0]} ended early: {result['lines']}")
            if line:
                result["lines"].append(line.strip())
            if line and line.startswith("ready"):
                result["seconds_to_ready"] = time.monotonic() - start
                time.sleep(0.5)
                result["held_kib"] = RssKib(pid)
                result["held_descriptors"] = DescriptorCount(pid)
                until = time.monotonic() + holdSeconds
            result["sampled_peak_kib"] = max(result["sampled_peak_kib"], RssKib(pid))
        if "held_kib" not in result:
            raise RuntimeError(f"{argv[0]} was not ready within 180 s")
        helper.stdin.close()
        result["lines"] += [line.strip() for line in ReadUntilExit(helper, 60)]
    finally:
        if helper.poll() is None:
            StopPid(helper.pid, helper)
        helper.stdout.close()
    result["hwm_kib"] = RssKib(pid, "VmHWM")
    result["peak_kib"] = max(result["hwm_kib"], result["sampled_peak_kib"])
    result["after_series_kib"] = []
    for _ in range(AFTER_SECONDS):
        time.sleep(1)
        result["after_series_kib"].append(RssKib(pid))
    result["after_kib"] = result["after_series_kib"][-1]
    result["after_descriptors"] = DescriptorCount(pid)
    return result


def MeasureHeldHeaders(workdir, binary, tools):
    """HELD_CLIENTS clients, each sending HEADER_BYTES of a header that never ends, against the
    service under the unit's descriptor limit: its RSS, and the requests it refused with 503."""
    broker = Broker(workdir, binary, tools, descriptors=UNIT_DESCRIPTORS, keepLog=True)
    broker.Start()
    try:
        CheckReplies(broker)
        Log(f"{broker.name}: {HELD_CLIENTS} unfinished headers of {HEADER_BYTES >> 10} KiB")
        argv = [os.path.join(tools, "holdheaders"), str(broker.port), str(HELD_CLIENTS),
                str(HEADER_BYTES), "120"]
        # Held past the read timeout (5 s), by when every one of them has been refused or dropped.
        result = HoldAndLetGo(broker, argv, 6)
    finally:
        exitStatus = broker.Stop()
    text = broker.LogText()
    result["exit_status"] = exitStatus
    result["refused_logged"] = LoggedCount(
        text, r"http: request memory full \(.*?\): refused (\d+) requests with 503")
    result["dropped_logged"] = LoggedCount(
        text, r"http: (\d+) connections dropped at the read timeout")
    result["shed_logged"] = LoggedCount(text, r"closed (\d+) connections that had gone longest")
    sent = [line for line in result["lines"] if line.startswith("ready ")]
    seen = [line for line in result["lines"] if line.startswith("statuses")]
    result["sent_whole"] = int(sent[0].split()[1]) if sent else None
    result["statuses_seen"] = Statuses(seen[0][len("statuses"):]) if seen else None
    return result


def MeasureShapes(workdir, binary, tools):
    """For each of SHAPES, HELD_CLIENTS clients holding such a header against the service under
    the unit's descriptor limit, a service of its own each: its RSS, and what they were answered."""
    results = {}
    for shape, size, name, targeted in SHAPES:
        broker = Broker(os.path.join(workdir, shape), binary, tools,
                        descriptors=UNIT_DESCRIPTORS, keepLog=True)
        broker.Start()
        try:
            CheckReplies(broker)
            Log(f"{broker.name}: {HELD_CLIENTS} {name}")
            argv = [os.path.join(tools, "holdheaders"), str(broker.port), str(HELD_CLIENTS),
                    str(size), "120", shape]
            result = HoldAndLetGo(broker, argv, 6)
        finally:
            exitStatus = broker.Stop()
        result["exit_status"] = exitStatus
        result["name"] = name
        result["targeted"] = targeted
        result["refused_logged"] = LoggedCount(
            broker.LogText(), r"http: request memory full \(.*?\): refused (\d+) requests with 503")
        seen = [line for line in result["lines"] if line.startswith("statuses")]
        result["statuses_seen"] = Statuses(seen[0][len("statuses"):]) if seen else None
        results[shape] = result
    return results


def PostRaw(port, request, split, timeout=POST_TIMEOUT):
    """Sends `request` on a new connection, in two pieces FAIR_GAP apart when `split` is a byte
    offset, and returns the reply's status (0 for none)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            if split:
                s.sendall(request[:split])
                time.sleep(FAIR_GAP)
                s.sendall(request[split:])
            else:
                s.sendall(request)
            reply = b""
            while b"\r\n" not in reply:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
    except OSError:
        return 0
    match = re.match(rb"HTTP/1\.[01] (\d{3}) ", reply)
    return int(match.group(1)) if match else 0


def MeasureFairness(workdir, binary, tools):
    """One client (bench/hog.c) holding the request memory full and replacing every connection let
    go, while POSTs with headers of up to FAIR_HEADER_BYTES are sent whole, then in two pieces:
    the share of each kind answered 200, and the service's RSS."""
    import random
    broker = Broker(workdir, binary, tools, descriptors=UNIT_DESCRIPTORS, keepLog=True)
    broker.Start()
    pid = broker.popen.pid
    result = {"idle_kib": None, "statuses": {}, "peak_kib": 0}
    hog = None
    try:
        CheckReplies(broker)
        result["idle_kib"] = RssKib(pid)
        Log(f"{broker.name}: one client holding {HOG_BIG} unfinished headers of 31 KiB and "
            f"{HOG_SMALL} of a few bytes, while {FAIR_POSTS} POSTs are sent whole and "
            f"{FAIR_POSTS} in two pieces")
        hog = subprocess.Popen([os.path.join(tools, "hog"), str(broker.port), str(HOG_BIG),
                                str(HOG_SMALL), "300"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
        if not hog.stdout.readline().startswith("ready"):
            raise RuntimeError("hog was not ready")
        time.sleep(2)  # the memory full, and the hog replacing what is let go
        rng = random.Random(2026)
        for kind in ("whole", "split"):
            statuses = {}
            for _ in range(FAIR_POSTS):
                size = rng.randint(512, FAIR_HEADER_BYTES)
                head = b"POST /reload HTTP/1.1\r\nHost: caller\r\nContent-Length: 0\r\n"
                pad = size - len(head) - len(b"X-Signature: \r\n\r\n")
                request = head + b"X-Signature: " + b"s" * pad + b"\r\n\r\n"
                split = rng.randint(1, len(request) - 1) if kind == "split" else 0
                status = PostRaw(broker.port, request, split)
                statuses[status] = statuses.get(status, 0) + 1
                result["peak_kib"] = max(result["peak_kib"], RssKib(pid))
            result["statuses"][kind] = statuses
        hog.stdin.close()
        lines = ReadUntilExit(hog, 10)
        replaced = [line for line in lines if line.startswith("replaced")]
        result["replaced"] = int(replaced[0].split()[1]) if replaced else None
    finally:
        if hog is not None and hog.poll() is None:
            StopPid(hog.pid, hog)
        exitStatus = broker.Stop()
    result["exit_status"] = exitStatus
    result["hwm_kib"] = None
    text = broker.LogText()
    result["refused_logged"] = LoggedCount(
        text, r"http: request memory full \(.*?\): refused (\d+) requests with 503")
    return result


def MeasureHeldIdle(workdir, binary, tools):
    """HELD_CLIENTS idle kept-alive connections, each having had a 404, against the service under
    the unit's descriptor limit: its RSS, and the RSS per connection it held."""
    broker = Broker(workdir, binary, tools, descriptors=UNIT_DESCRIPTORS, keepLog=True)
    broker.Start()
    try:
        CheckReplies(broker)
        Log(f"{broker.name}: {HELD_CLIENTS} idle connections")
        argv = [os.path.join(tools, "holdconns"), str(broker.port), str(HELD_CLIENTS),
                broker.missingPath, "120"]
        result = HoldAndLetGo(broker, argv, 2)
    finally:
        exitStatus = broker.Stop()
    result["exit_status"] = exitStatus
    result["shed_logged"] = LoggedCount(broker.LogText(),
                                        r"closed (\d+) connections that had gone longest")
    # Counted by the service's descriptors: a few may have been closed to make room.
    result["connections"] = result["held_descriptors"] - result["idle_descriptors"]
    result["per_connection_kib"] = ((result["held_kib"] - result["idle_kib"]) /
                                    max(result["connections"], 1))
    return result


def PostUntil(url, end, statuses):
    """POSTs, each on a new connection, one after another until end (time.monotonic()); counts
    the replies' statuses in `statuses`."""
    while time.monotonic() < end:
        status = ReplyStatus(url, "POST", POST_TIMEOUT)
        statuses[status] = statuses.get(status, 0) + 1


def MeasureChurn(workdir, binary, tools):
    """A flood of connections that send nothing against the service under CHURN_DESCRIPTORS,
    while CHURN_POSTERS clients POST: how many POSTs were answered 200, and the most descriptors
    the service held."""
    broker = Broker(workdir, binary, tools, descriptors=CHURN_DESCRIPTORS, keepLog=True)
    broker.Start()
    flood = None
    try:
        CheckReplies(broker)
        pid = broker.popen.pid
        result = {"idle_descriptors": DescriptorCount(pid)}
        Log(f"{broker.name}: {CHURN_RATE} new connections a second for {CHURN_SECONDS} s, "
            f"{CHURN_POSTERS} clients POSTing")
        flood = subprocess.Popen([os.path.join(tools, "churn"), str(broker.port), str(CHURN_RATE),
                                  str(CHURN_SECONDS), str(CHURN_HELD)],
                                 stdout=subprocess.PIPE, text=True)
        end = time.monotonic() + CHURN_SECONDS
        tallies = [{} for _ in range(CHURN_POSTERS)]
        posters = [threading.Thread(target=PostUntil, args=(broker.Url(broker.reloadPath), end, t),
                                    daemon=True) for t in tallies]
        for poster in posters:
            poster.start()
        most = 0
        deadline = end + POST_TIMEOUT + 10
        while time.monotonic() < deadline and (
                flood.poll() is None or any(p.is_alive() for p in posters)):
            most = max(most, DescriptorCount(pid))
            time.sleep(0.005)
        out, _ = flood.communicate(timeout=10)
        flood = None
        match = re.search(r"opened (\d+) failed (\d+) seconds ([\d.]+)", out)
        if not match:
            raise RuntimeError("churn failed: " + out)
        result.update({"opened": int(match.group(1)), "failed": int(match.group(2)),
                       "flood_seconds": float(match.group(3)), "most_descriptors": most})
        statuses = {}
        for t in tallies:
            for code, n in t.items():
                statuses[code] = statuses.get(code, 0) + n
        result["statuses"] = statuses
        result["posts"] = sum(statuses.values())
        result["posters_left"] = sum(p.is_alive() for p in posters)
    finally:
        if flood is not None:
            StopPid(flood.pid, flood)
        exitStatus = broker.Stop()
    text = broker.LogText()
    result["exit_status"] = exitStatus
    result["shed_logged"] = LoggedCount(text, r"closed (\d+) connections that had gone longest")
    result["accept_errors_logged"] = len(re.findall(r"http: accept error", text))
    return result


def PostKeptAlive(port, path, end, statuses):
    """POSTs one after another on one kept-alive connection until end (time.monotonic()); counts
    the replies' statuses in `statuses` ("none" for a POST without a whole reply, after which the
    connection is opened again)."""
    connection = None
    while time.monotonic() < end:
        try:
            if connection is None:
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=POST_TIMEOUT)
            connection.request("POST", path, body=b"")
            reply = connection.getresponse()
            reply.read()
            status = str(reply.status)
        except (OSError, http.client.HTTPException):
            status = "none"
            if connection is not None:
                connection.close()
            connection = None
        statuses[status] = statuses.get(status, 0) + 1
    if connection is not None:
        connection.close()


def MeasureChurnReloads(workdir, binary, tools):
    """Commands run while connections refused with 503 churn (bench/refusedchurn.c), one client
    per command place POSTing meanwhile: how many ran, and how many failed."""
    countFile = os.path.join(workdir, "churn-reload-runs")
    broker = Broker(workdir, binary, tools, keepLog=True,
                    stubEnvironment={"STUB_COUNT_FILE": countFile})
    posters = CommandsAtOnce() or 32
    helper = None
    broker.Start()
    try:
        CheckReplies(broker)
        before = os.path.getsize(countFile)
        Log(f"{broker.name}: {posters} clients POSTing for {CHURN_RELOAD_SECONDS} s while "
            f"connections refused with 503 churn")
        helper = subprocess.Popen([os.path.join(tools, "refusedchurn"), str(broker.port),
                                   str(CHURN_RELOAD_SECONDS), str(CHURN_RELOAD_HOLDERS),
                                   str(CHURN_RELOAD_ROUND)], stdout=subprocess.PIPE, text=True)
        start = time.monotonic()
        end = start + CHURN_RELOAD_SECONDS
        tallies = [{} for _ in range(posters)]
        threads = [threading.Thread(target=PostKeptAlive,
                                    args=(broker.port, broker.reloadPath, end, t), daemon=True)
                   for t in tallies]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=max(end - time.monotonic(), 0) + POST_TIMEOUT + 10)
        seconds = time.monotonic() - start
        out, _ = helper.communicate(timeout=30)
        helper = None
        match = re.search(r"opened (\d+) refused_503 (\d+) seconds ([\d.]+)", out)
        if not match:
            raise RuntimeError("refusedchurn failed: " + out)
        statuses = {}
        for t in tallies:
            for code, n in t.items():
                statuses[code] = statuses.get(code, 0) + n
        result = {"posters": posters, "seconds": seconds, "statuses": statuses,
                  "posts": sum(statuses.values()), "opened": int(match.group(1)),
                  "refused": int(match.group(2)), "churn_seconds": float(match.group(3)),
                  "posters_left": sum(t.is_alive() for t in threads)}
    finally:
        if helper is not None:
            StopPid(helper.pid, helper)
        exitStatus = broker.Stop()
    # Read once the service has stopped: a stop waits for every command it started.
    result["commands"] = os.path.getsize(countFile) - before
    text = broker.LogText()
    result["exit_status"] = exitStatus
    result["failed_logged"] = len(re.findall(r"unable to execute nsd-control", text))
    result["killed_logged"] = len(re.findall(r"error was: signal: killed", text))
    result["timed_out_logged"] = len(re.findall(r"ran past its time limit", text))
    return result


def MeasureHung(workdir, binary, tools):
    """Every command place held by a command that hangs; then NSD answers again and one POST is
    sent: the seconds to its reply."""
    countFile = os.path.join(workdir, "hung-runs")
    answersFile = os.path.join(workdir, "nsd-answers")
    broker = Broker(workdir, binary, tools, keepLog=True,
                    stubEnvironment={"STUB_COUNT_FILE": countFile,
                                     "STUB_HANG_UNLESS": answersFile})
    places = CommandsAtOnce() or 32
    hung = None
    open(answersFile, "w").close()
    broker.Start()
    try:
        CheckReplies(broker)
        os.unlink(answersFile)
        before = os.path.getsize(countFile)
        Log(f"{broker.name}: {places} POSTs whose commands hang, then one once NSD answers")
        hung = subprocess.Popen([os.path.join(tools, "burst"), str(broker.port), str(places),
                                 broker.reloadPath, "30"], stdout=subprocess.PIPE, text=True)
        firstHung = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            started = os.path.getsize(countFile) - before
            if started and firstHung is None:
                firstHung = time.monotonic()
            if started >= places:
                break
            time.sleep(0.005)
        open(answersFile, "w").close()
        start = time.monotonic()
        status = ReplyStatus(broker.Url(broker.reloadPath), "POST", POST_TIMEOUT)
        result = {"places": places, "hung_started": started, "status": status,
                  "seconds_to_reply": time.monotonic() - start,
                  "hung_for_before_post": start - firstHung if firstHung else None}
        out, _ = hung.communicate(timeout=60)
        hung = None
        match = re.search(r"statuses((?: \d+:\d+)*)", out)
        result["hung_statuses"] = Statuses(match.group(1)) if match else None
    finally:
        if hung is not None:
            StopPid(hung.pid, hung)
        exitStatus = broker.Stop()
    result["exit_status"] = exitStatus
    result["ended_logged"] = len(re.findall(r"ran past its time limit", broker.LogText()))
    return result


def MeasureHungBurst(workdir, binary, tools):
    """HUNG_BURST POSTs at once while every command hangs HUNG_BURST_SLEEP seconds: their replies
    by status and the seconds from sending them to the slowest; then NSD answers again and one
    POST is sent: its status."""
    countFile = os.path.join(workdir, "hungburst-runs")
    answersFile = os.path.join(workdir, "nsd-answers")
    broker = Broker(workdir, binary, tools, keepLog=True,
                    stubEnvironment={"STUB_COUNT_FILE": countFile,
                                     "STUB_HANG_UNLESS": answersFile,
                                     "STUB_HANG_SECONDS": str(HUNG_BURST_SLEEP)})
    open(answersFile, "w").close()
    broker.Start()
    try:
        CheckReplies(broker)
        os.unlink(answersFile)
        before = os.path.getsize(countFile)
        Log(f"{broker.name}: {HUNG_BURST} POSTs at once while every command hangs "
            f"{HUNG_BURST_SLEEP} s, then one once NSD answers")
        seconds, statuses = Burst(tools, broker.port, broker.reloadPath, HUNG_BURST, timeout=30)
        commands = os.path.getsize(countFile) - before
        open(answersFile, "w").close()
        start = time.monotonic()
        status = ReplyStatus(broker.Url(broker.reloadPath), "POST", POST_TIMEOUT)
        result = {"posts": HUNG_BURST, "sleep": HUNG_BURST_SLEEP, "statuses": statuses,
                  "seconds_to_last": seconds, "commands": commands, "status_after": status,
                  "seconds_after": time.monotonic() - start}
    finally:
        exitStatus = broker.Stop()
    text = broker.LogText()
    result["exit_status"] = exitStatus
    result["ended_logged"] = len(re.findall(r"ran past its time limit", text))
    result["cut_logged"] = len(re.findall(r"ran past its time limit, cut short", text))
    result["not_started_logged"] = len(re.findall(r"error was: not started", text))
    result["not_sent_logged"] = len(re.findall(r"http: reply to .* not sent", text))
    return result


def Measure(args, workdir):
    tools = args.tools
    data = {"machine": Machine(), "settings": vars(args).copy(),
            "commands_at_once": CommandsAtOnce(), "webhook_recorded": WEBHOOK_RECORDED}
    binary = os.path.abspath(args.binary)
    if {"memory", "replies", "reloads"} & set(args.only):
        broker, nginx = Broker(workdir, binary, tools), Nginx(workdir)
        started = []
        try:
            for server in (broker, nginx):
                server.Start()
                started.append(server)
                CheckReplies(server)
            MeasureServers(args, data, broker, nginx, tools)
        finally:
            for server in started:
                server.Stop()
        data["exit_status"] = {broker.name: broker.exitStatus}

    if "burst" in args.only:
        data["burst"] = MeasureBurst(args, workdir, tools)
    if "output" in args.only:
        data["output"] = MeasureOutput(workdir, binary, tools)
    if "headers" in args.only:
        data["headers"] = MeasureHeldHeaders(workdir, binary, tools)
    if "shapes" in args.only:
        data["shapes"] = MeasureShapes(workdir, binary, tools)
    if "idle" in args.only:
        data["idle"] = MeasureHeldIdle(workdir, binary, tools)
    if "fairness" in args.only:
        data["fairness"] = MeasureFairness(workdir, binary, tools)
    if "churn" in args.only:
        data["churn"] = MeasureChurn(workdir, binary, tools)
    if "hung" in args.only:
        data["hung"] = MeasureHung(workdir, binary, tools)
    if "hungburst" in args.only:
        data["hungburst"] = MeasureHungBurst(workdir, binary, tools)
    if "churnreloads" in args.only:
        data["churnreloads"] = MeasureChurnReloads(workdir, binary, tools)

    if "startup" in args.only:
        data["startup"] = {}
        for server in (Broker(workdir, binary, tools), Nginx(workdir)):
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


def Recorded(kind, c):
    """Webhook's recorded figure for this kind and concurrency, or None."""
    return WEBHOOK_RECORDED[kind].get(c)


def Summarize(data, args):
    """Rows of the table: measure, concurrency, zorvik-broker, nginx, spawn limit, target and
    result; and whether each target was met."""
    B, N, S = "zorvik-broker", "nginx", "spawn limit"
    limit = data["commands_at_once"]
    rows = []
    verdicts = []

    def Rate(kind, c, name):
        return Median([r["rate"] for r in data["replies"][kind][str(c)][name]])

    def P99(kind, c, name):
        return Median([r["p99_us"] for r in data["replies"][kind][str(c)][name]])

    for kind in ("404", "405") if "replies" in data else ():
        for c in args.concurrency:
            b, n, w = Rate(kind, c, B), Rate(kind, c, N), Recorded(kind, c)
            result = f"{b / n:.2f}× nginx"
            if w:
                result += f", {b / w:.2f}× webhook's recorded {w:,}"
            targets, ok = [], True
            if c in TARGET_CONCURRENCY:
                if kind == "404":
                    targets.append(f"≥ {NGINX_RATIO:g}× nginx")
                    ok = ok and b >= NGINX_RATIO * n
                if w:
                    targets.append(f"≥ {WEBHOOK_RATIO:g}× webhook's recorded")
                    ok = ok and b >= WEBHOOK_RATIO * w
            if targets:
                result = Verdict(ok, result)
                verdicts.append(ok)
            rows.append([f"{kind} replies/s", c, Fmt(b), Fmt(n), "", ", ".join(targets), result])
        for c in args.concurrency:
            b, n = P99(kind, c, B), P99(kind, c, N)
            rows.append([f"{kind} p99 latency, µs", c, Fmt(b), Fmt(n), "", "",
                         f"{b / n:.2f}× nginx"])

    for c in args.concurrency if "reloads" in data else ():
        runs = data["reloads"][str(c)]
        b = Median([r["rate"] for r in runs[B]])
        s = Median([r["rate"] for r in runs[S]])
        ok = b >= SPAWN_RATIO * s
        verdicts.append(ok)
        detail = f"{b / s:.2f}× spawn limit"
        if b > s and limit is not None and c > limit:
            detail += f"; above 1×: beyond {limit} commands at once, waiting POSTs share commands"
        elif b > s and limit is not None:
            detail += (f"; above 1× though every POST ran a command of its own (at most {limit} "
                       "at once): the spread between runs")
        rows.append(["reload replies/s", c, Fmt(b), "", Fmt(s), f"≥ {SPAWN_RATIO:g}× spawn limit",
                     Verdict(ok, detail)])
    for c in args.concurrency if "reloads" in data else ():
        cpu = data["cpu_per_reply_ms"][str(c)]
        b, s, w = Median(cpu[B]), Median(cpu[S]), Recorded("cpu_per_reply_ms", c)
        target, result = "", f"{b / s:.2f}× spawn limit"
        if w:
            result += f", {b / w:.2f}× webhook's recorded {w:.3f}"
            if c == CPU_TARGET_CONCURRENCY:
                ok = b <= CPU_RATIO * w
                verdicts.append(ok)
                target = f"≤ {CPU_RATIO:g}× webhook's recorded"
                result = Verdict(ok, result)
        rows.append(["server CPU per reply, ms", c, Fmt(b, 3), "", Fmt(s, 3), target, result])

    if "memory" in data:
        memory = data["memory"]
        b = memory[B]["idle_kib"]
        ok = b <= IDLE_RSS_KIB
        verdicts.append(ok)
        rows.append(["idle RSS, MiB", "", Fmt(b / 1024, 2), Fmt(memory[N]["idle_kib"] / 1024, 2),
                     "", f"≤ {IDLE_RSS_KIB // 1024} MiB", Verdict(ok, f"{b / 1024:.2f} MiB")])
        b = memory[B]["per_connection_kib"]
        ok = b <= PER_CONNECTION_KIB
        verdicts.append(ok)
        rows.append([f"RSS per idle connection ({args.connections:,} held), KiB", "", Fmt(b, 2),
                     Fmt(memory[N]["per_connection_kib"], 2), "", f"≤ {PER_CONNECTION_KIB:g} KiB",
                     Verdict(ok, f"{b:.2f} KiB")])

    if "burst" in data:
        burst = data["burst"]
        posts, answered = burst["posts"], burst["statuses"].get("200", 0)
        ok = answered == posts
        verdicts.append(ok)
        rows.append([f"burst of {posts:,} concurrent POSTs: answered 200", "", Fmt(answered), "",
                     "", f"all {posts:,}",
                     Verdict(ok, ", ".join(f"{k}: {v:,}" for k, v in
                                           sorted(burst["statuses"].items())))])
        seconds = burst["seconds_to_last"]
        ok = answered == posts and seconds <= BURST_SECONDS
        verdicts.append(ok)
        rows.append(["burst: from sending to the last reply, s", "", Fmt(seconds, 2), "", "",
                     f"≤ {BURST_SECONDS:g} s", Verdict(ok, f"{seconds:.2f} s")])
        rows.append(["burst: commands started", "", Fmt(burst["commands"]), "", "", "",
                     f"{posts / max(burst['commands'], 1):.1f} POSTs a command"
                     + (f"; at most {limit} at once" if limit else "")])

    if "output" in data:
        output = data["output"]
        above = output["peak_kib"] - output["idle_kib"]
        expected = {"500": OUTPUT_COMMANDS}
        failed = [r["statuses"] for r in output["rounds"] if r["statuses"] != expected]
        ok = above <= OUTPUT_RSS_KIB and not failed
        verdicts.append(ok)
        detail = (f"peak {output['peak_kib'] / 1024:.2f} MiB, idle {output['idle_kib'] / 1024:.2f} "
                  f"MiB, over {len(output['rounds'])} rounds")
        if failed:
            detail += f"; a round was not answered 500 throughout: {failed[0]}"
        rows.append([f"peak RSS above idle, {OUTPUT_COMMANDS} commands printing "
                     f"{OUTPUT_BYTES >> 20} MiB each, MiB", "", Fmt(above / 1024, 2), "", "",
                     f"≤ {OUTPUT_RSS_KIB // 1024} MiB", Verdict(ok, detail)])

    for part, what in (("headers", f"{HELD_CLIENTS:,} unfinished headers of "
                                     f"{HEADER_BYTES >> 10} KiB"),
                       ("idle", f"{HELD_CLIENTS:,} idle connections")):
        if part not in data:
            continue
        held = data[part]
        what += f" ({UNIT_DESCRIPTORS:,} descriptors)"
        idle = held["idle_kib"]
        rows.append([f"{what}: idle RSS, MiB", "", Fmt(idle / 1024, 2), "", "", "", ""])
        above = held["peak_kib"] - idle
        ok = above <= HELD_PEAK_KIB
        verdicts.append(ok)
        rows.append([f"{what}: peak RSS above idle, MiB", "", Fmt(above / 1024, 2), "", "",
                     f"≤ {HELD_PEAK_KIB // 1024} MiB",
                     Verdict(ok, f"VmHWM {held['hwm_kib'] / 1024:.2f} MiB, highest VmRSS "
                                 f"sampled {held['sampled_peak_kib'] / 1024:.2f} MiB; at most "
                                 f"{held['most_descriptors']:,} descriptors held")])
        above = held["after_kib"] - idle
        ok = above <= HELD_AFTER_KIB
        verdicts.append(ok)
        rows.append([f"{what}: RSS above idle {AFTER_SECONDS} s after they have gone, MiB", "",
                     Fmt(above / 1024, 2), "", "", f"≤ {HELD_AFTER_KIB // 1024} MiB",
                     Verdict(ok, f"{held['after_kib'] / 1024:.2f} MiB")])
        if part == "headers":
            seen = held["statuses_seen"] or {}
            rows.append([f"{what}: refused with 503", "", Fmt(held["refused_logged"]), "", "", "",
                         f"as logged; the clients saw "
                         + ", ".join(f"{k}: {v:,}" for k, v in sorted(seen.items()))
                         + f"; {held['dropped_logged']:,} dropped at the read timeout, "
                         f"{held['shed_logged']:,} closed to make room"])
        else:
            b = held["per_connection_kib"]
            ok = b <= PER_CONNECTION_KIB
            verdicts.append(ok)
            rows.append([f"{what}: RSS per idle connection, KiB", "", Fmt(b, 2), "", "",
                         f"≤ {PER_CONNECTION_KIB:g} KiB",
                         Verdict(ok, f"over the {held['connections']:,} the service held; "
                                     f"{held['shed_logged']:,} closed to make room")])

    if "churn" in data:
        churn = data["churn"]
        what = (f"churn ({CHURN_DESCRIPTORS:,} descriptors, {churn['opened']:,} silent "
                f"connections in {churn['flood_seconds']:.1f} s)")
        answered = churn["statuses"].get("200", 0)
        ok = answered == churn["posts"] and churn["posts"] > 0
        verdicts.append(ok)
        rows.append([f"{what}: POSTs answered 200", "", Fmt(answered), "", "",
                     "all", Verdict(ok, f"of {churn['posts']:,} sent: " + ", ".join(
                         f"{k}: {v:,}" for k, v in sorted(churn["statuses"].items())))])
        rows.append([f"{what}: most descriptors the service held", "",
                     Fmt(churn["most_descriptors"]), "", "", "",
                     f"of {CHURN_DESCRIPTORS:,}; {churn['idle_descriptors']} idle; "
                     f"{churn['shed_logged']:,} closed to make room, "
                     f"{churn['accept_errors_logged']} accept errors logged"])

    if "hung" in data:
        hung = data["hung"]
        seconds = hung["seconds_to_reply"]
        ok = hung["status"] == "200" and seconds <= HUNG_REPLY_SECONDS
        verdicts.append(ok)
        rows.append([f"{hung['places']} commands hung: a POST once NSD answers, to its reply, s",
                     "", Fmt(seconds, 2), "", "", f"200 within {HUNG_REPLY_SECONDS:g} s",
                     Verdict(ok, f"{hung['status']} after {seconds:.2f} s, sent "
                                 f"{hung['hung_for_before_post'] or 0:.2f} s after the first "
                                 "hung; the hung POSTs: " + ", ".join(
                                     f"{k}: {v:,}" for k, v in
                                     sorted((hung["hung_statuses"] or {}).items())))])

    if "shapes" in data:
        for shape, result in data["shapes"].items():
            above = result["peak_kib"] - result["idle_kib"]
            seen = ", ".join(f"{k}: {v:,}" for k, v in sorted((result["statuses_seen"] or {})
                                                               .items()))
            detail = (f"{above / 1024:.2f} MiB above {result['idle_kib'] / 1024:.2f}; "
                      f"{AFTER_SECONDS} s after: "
                      f"{(result['after_kib'] - result['idle_kib']) / 1024:.2f} MiB above idle; "
                      f"answered {seen}")
            target, cell = "", detail
            if result["targeted"]:
                ok = above <= HELD_PEAK_KIB
                verdicts.append(ok)
                target, cell = f"≤ {HELD_PEAK_KIB // 1024} MiB", Verdict(ok, detail)
            rows.append([f"{HELD_CLIENTS:,} {result['name']}: peak RSS above idle, MiB", "",
                         Fmt(above / 1024, 2), "", "", target, cell])

    if "fairness" in data:
        fair = data["fairness"]
        for kind, statuses in fair["statuses"].items():
            answered = statuses.get(200, 0)
            posts = sum(statuses.values())
            ok = answered >= FAIR_SHARE * posts
            verdicts.append(ok)
            rows.append([f"one client holding the request memory: POSTs with headers of up to "
                         f"{FAIR_HEADER_BYTES >> 10} KiB sent {'whole' if kind == 'whole' else 'in two pieces'}"
                         ", answered 200", "", Fmt(answered), "", "",
                         f"≥ {FAIR_SHARE:.0%} of {posts}",
                         Verdict(ok, ", ".join(f"{k}: {v:,}" for k, v in sorted(statuses.items()))
                                 + f"; the client's connections let go and replaced "
                                   f"{fair['replaced'] or 0:,} times, "
                                   f"{fair['refused_logged']:,} requests refused with 503 in all, "
                                   f"peak RSS {(fair['peak_kib'] - fair['idle_kib']) / 1024:.2f} "
                                   "MiB above idle")])

    if "hungburst" in data:
        burst = data["hungburst"]
        posts, statuses = burst["posts"], burst["statuses"]
        what = f"{posts:,} POSTs at once, every command hung {burst['sleep']} s"
        failed = statuses.get("500", 0)
        ok = failed == posts
        verdicts.append(ok)
        rows.append([f"{what}: answered 500", "", Fmt(failed), "", "", f"all {posts:,}",
                     Verdict(ok, ", ".join(f"{k}: {v:,}" for k, v in sorted(statuses.items()))
                             + f"; {burst['not_sent_logged']:,} logged as not sent")])
        seconds = burst["seconds_to_last"]
        ok = failed == posts and seconds < WRITE_TIMEOUT_SECONDS
        verdicts.append(ok)
        rows.append([f"{what}: from sending to the slowest reply, s", "", Fmt(seconds, 2), "", "",
                     f"< {WRITE_TIMEOUT_SECONDS:g} s, the write timeout",
                     Verdict(ok, f"{seconds:.2f} s; {burst['commands']:,} commands started, "
                                 f"{burst['ended_logged']:,} ended ({burst['cut_logged']:,} "
                                 f"cut short as their POSTs' replies were due), "
                                 f"{burst['not_started_logged']:,} not started")])
        ok = burst["status_after"] == "200"
        verdicts.append(ok)
        rows.append([f"{what}: a POST once NSD answers, to its reply, s", "",
                     Fmt(burst["seconds_after"], 2), "", "", "200",
                     Verdict(ok, f"{burst['status_after']}")])
    if "churnreloads" in data:
        churn = data["churnreloads"]
        what = (f"reloads under a churn of 503s ({churn['opened']:,} connections refused and "
                f"closed in {churn['churn_seconds']:.0f} s)")
        failed = churn["failed_logged"]
        answered = churn["statuses"].get("200", 0)
        ok = failed == 0 and answered == churn["posts"] and churn["commands"] > 0
        verdicts.append(ok)
        rows.append([f"{what}: commands run", "", Fmt(churn["commands"]), "", "", "none failed",
                     Verdict(ok, f"{failed} failed ({churn['killed_logged']} killed, "
                                 f"{churn['timed_out_logged']} at the time limit), "
                                 f"{churn['commands'] / churn['seconds']:.0f} a second; the POSTs: "
                                 + ", ".join(f"{k}: {v:,}" for k, v in
                                             sorted(churn["statuses"].items()))
                                 + f"; {churn['refused']:,} of the churn's connections refused "
                                 "with 503")])

    if "startup" in data:
        startup = data["startup"]
        b, n = (startup[x]["median_us"] / 1e3 for x in (B, N))
        rows.append(["exec to listening, ms", "", Fmt(b, 2), Fmt(n, 2), "", "",
                     f"{b / n:.2f}× nginx"])
    return rows, verdicts


def Markdown(data, args, rows, verdicts):
    m = data["machine"]
    lines = [
        "# zorvik-broker benchmark",
        "",
        f"{m['date']}; {m['nproc']} CPUs, {m['cpu']}; Linux {m['kernel']}.",
        f"Each rate is the median of {args.runs} runs of {args.seconds} s (wrk, keep-alive, "
        f"up to 2 client threads, on the same CPUs); start-up the median of {args.starts} starts.",
        "The spawn limit's CPU per reply is its own CPU time per command run (children excluded):",
        "what starting, waiting for and reaping the command costs the process that runs it.",
        f"A reload rate may pass 1× the spawn limit above {data['commands_at_once']} connections:",
        "a POST that finds that many commands running waits, and all those waiting when one ends",
        "share the next, which also lowers the server's CPU per reply there.",
        f"Webhook is not run: its figures are those it gave in the run of "
        f"{WEBHOOK_RECORDED['run']}, recorded in bench/RESULTS.md and kept in bench.py; a ratio "
        "against them moves with this machine's speed and load.",
    ]
    if "headers" in data or "idle" in data:
        lines += [
            f"Unfinished headers and idle connections are held against a service started under "
            f"the unit's descriptor limit ({UNIT_DESCRIPTORS:,}, with prlimit), one service for "
            "each; peak RSS is the higher of VmHWM and VmRSS sampled every 20 ms; RSS after is "
            f"VmRSS {AFTER_SECONDS} s after the clients' helper exited.",
        ]
    if "churn" in data:
        lines += [
            f"Churn: a service under a descriptor limit of {CHURN_DESCRIPTORS:,}; "
            f"{CHURN_RATE:,} new connections a second that send nothing, for {CHURN_SECONDS} s, "
            f"at most {CHURN_HELD:,} of them open (bench/churn.c), while {CHURN_POSTERS} clients "
            "POST one after another, each POST on a new connection; descriptors are "
            "/proc/PID/fd, sampled every 5 ms.",
        ]
    if "hung" in data:
        lines += [
            "Hung commands: a stub that hangs unless a file exists (STUB_HANG_UNLESS); a POST for "
            "every command place, and once they all hang the file is made and one POST sent.",
        ]
    if "shapes" in data:
        lines += [
            "Header shapes: a service under the unit's descriptor limit for each shape, "
            f"{HELD_CLIENTS:,} clients each sending one such header (bench/holdheaders.c), held "
            "past the read timeout; RSS as for the unfinished headers.",
        ]
    if "fairness" in data:
        lines += [
            f"Fairness: one client (bench/hog.c) holding {HOG_BIG} connections with 31 KiB of an "
            f"unfinished header and {HOG_SMALL} with a few bytes, replacing each one let go; "
            f"meanwhile {FAIR_POSTS} POSTs one after another, each on a new connection, with a "
            f"header of 512 bytes to {FAIR_HEADER_BYTES >> 10} KiB sent whole, then "
            f"{FAIR_POSTS} sent in two pieces {FAIR_GAP * 1000:g} ms apart, cut at a random byte.",
        ]
    if "hungburst" in data:
        lines += [
            f"Hung burst: the stub that hangs unless a file exists, hanging {HUNG_BURST_SLEEP} s "
            f"(STUB_HANG_SECONDS); {HUNG_BURST:,} POSTs at once, each on a connection of its own "
            "(bench/burst.c), then the file is made and one POST sent.",
        ]
    if "churnreloads" in data:
        lines += [
            f"Reloads under a churn of 503s: for {CHURN_RELOAD_SECONDS} s, "
            f"{CHURN_RELOAD_HOLDERS} unfinished headers of 30 KiB hold request memory full and "
            f"rounds of {CHURN_RELOAD_ROUND} connections are refused with 503, then send until "
            "the service closes them (bench/refusedchurn.c), while one client per command place "
            "POSTs on a kept-alive connection; commands are counted by the stub "
            "(STUB_COUNT_FILE), failures by the log.",
        ]
    lines += [
        "",
        "| measure | concurrency | zorvik-broker | nginx | spawn limit | target | result |",
        "|---|---:|---:|---:|---:|---|---|",
    ]
    for row in rows:
        lines.append("| " + " | ".join(str(cell) for cell in row) + " |")
    lines += ["", f"Targets met: {sum(verdicts)} of {len(verdicts)}.", ""]
    stops = list(data.get("exit_status", {}).items())
    stops += [(f"zorvik-broker ({part})", data[part]["exit_status"])
              for part in ("burst", "output", "headers", "idle", "churn", "fairness", "hung",
                           "hungburst", "churnreloads")
              if part in data]
    stops += [(f"zorvik-broker (shapes, {shape})", result["exit_status"])
              for shape, result in data.get("shapes", {}).items()]
    if stops:
        lines += ["Exit status after SIGTERM: " +
                  ", ".join(f"{name} {status}" for name, status in stops) + ".", ""]
    return "\n".join(lines)


def Plot(data, args, outdir):
    if "replies" not in data or "reloads" not in data:
        return
    if shutil.which("gnuplot") is None:
        Log("gnuplot missing: no plot")
        return
    B, N, S = "zorvik-broker", "nginx", "spawn limit"
    table = os.path.join(outdir, "throughput.dat")
    with open(table, "w") as f:
        f.write("# c broker404 nginx404 broker405 nginx405 brokerReload spawnLimit\n")
        for c in args.concurrency:
            values = [c]
            for kind in ("404", "405"):
                for name in (B, N):
                    values.append(Median([r["rate"] for r in data["replies"][kind][str(c)][name]]))
            for name in (B, S):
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
     "" u 1:4 w lp dt 2 t "zorvik-broker 405", "" u 1:5 w lp dt 2 t "nginx 405"
unset logscale y
set yrange [0:*]
set key bottom right
set title "reload replies (POST that runs sh -c 'nsd-control ...'), per second"
plot "{table}" u 1:6 w lp lw 2 t "zorvik-broker", "" u 1:7 w lp lw 2 dt 2 t "spawn limit"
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
    parser.add_argument("--burst", type=int, default=BURST, help="concurrent POSTs in the burst")
    parser.add_argument("--only", type=lambda t: t.split(","), default=list(PARTS),
                        help="the parts to measure, of " + ",".join(PARTS))
    args = parser.parse_args()
    if not (1 <= args.seconds <= 60 and 1 <= args.runs <= 9 and 1 <= args.starts <= 50):
        parser.error("seconds 1..60, runs 1..9, starts 1..50")
    if not (1 <= args.burst <= 20000 and 1 <= args.connections <= 20000):
        parser.error("burst 1..20000, connections 1..20000")
    if not set(args.only) <= set(PARTS):
        parser.error("--only takes " + ",".join(PARTS))
    os.makedirs(args.out, exist_ok=True)

    workdir = tempfile.mkdtemp(prefix="zorvik-bench.")
    # A SIGTERM (or SIGINT) to the benchmark still stops what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        data = Measure(args, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    rows, verdicts = Summarize(data, args)
    text = Markdown(data, args, rows, verdicts)
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(text)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(data, f, indent=1)
    Plot(data, args, args.out)
    print(text)
    Log(f"wrote {args.out}/results.md and results.json"
        + (", throughput.png" if "replies" in data and "reloads" in data else ""))


if __name__ == "__main__":
    main()
