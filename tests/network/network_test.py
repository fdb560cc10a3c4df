#!/usr/bin/env python3
"""Downloads over a bad network: one case of CASES per run, against nginx in the server namespace
of a bed that scripts/netbed makes for the run alone, with the client in the client namespace.

Usage: network_test.py --ostrel PATH CASE

The run starts itself again under `scripts/netbed run`, with the case's link. The body is
random bytes the run makes; the file the client writes must have their SHA-256 exactly. Faults
come at points of progress, read off the client's link counter, so each falls mid-body whatever
the machine's speed. Exit 0 passed, 1 failed, 77 skipped (no bed can be made here).
"""

import argparse
import dataclasses
import hashlib
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

NETBED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "netbed")
MIB = 1 << 20
PORT = 8080
POLL = 0.05  # seconds between two looks at a condition that has a deadline
SERVER_START_DEADLINE = 15.0
CUT_PROGRESS_DEADLINE = 120.0  # for the link to carry the bytes before a cut
FINISH_DEADLINE = 120.0  # for the client to finish after the last fault


@dataclasses.dataclass(frozen=True)
class Cut:
    after: int  # bytes the client's link has received when the cut starts
    seconds: float


@dataclasses.dataclass(frozen=True)
class Case:
    what: str
    client: str  # "download", "serve", "get" or "curl"
    link: tuple  # scripts/netbed LINK options
    body: int
    cuts: tuple = ()
    idle_timeout: float = 0.0  # --connect-timeout / "connectTimeout"; 0 passes none
    # The slow link: the client must still be running, and still receiving, this long after it
    # started; then the link is made fast again so that the rest comes at once.
    hold_seconds: float = 0.0
    resumes: bool = False  # the request that completes the body must be a range past byte 0


# A link with little delay and a 40 Mbit/s ceiling, so that 64 MiB takes about 13 s.
CUTTABLE = ("--delay", "10", "--rate", "40000")
# An emulated 3G link: 100 ms each way (200 ms round trip), 1% loss each way, 3 Mbit/s. 64 MiB
# needs at least 179 s at that rate, so the download is sure to be running at hold_seconds.
THREE_G = ("--delay", "100", "--loss", "1", "--rate", "3000")
TWO_CUTS = (Cut(after=16 * MIB, seconds=5), Cut(after=40 * MIB, seconds=5))

CASES = {
    # A download survives two cuts of 5 s with an idle timeout of 2 s, and resumes.
    "flap.download": Case("two 5 s cuts, ostrel download", "download", CUTTABLE, 64 * MIB,
                          TWO_CUTS, idle_timeout=2, resumes=True),
    "flap.serve": Case("two 5 s cuts, ostrel serve", "serve", CUTTABLE, 64 * MIB, TWO_CUTS,
                       idle_timeout=2, resumes=True),
    # A stall twice the idle timeout: the stalled connection is given up, the first reconnect
    # falls in the cut, and a later one resumes.
    "stall.download": Case("one 10 s cut, idle timeout 5 s", "download", CUTTABLE, 64 * MIB,
                           (Cut(after=24 * MIB, seconds=10),), idle_timeout=5, resumes=True),
    # Longer than 120 s without any limit given: nothing may end it.
    "slowlink.download": Case("3G link, ostrel download", "download", THREE_G, 64 * MIB,
                              hold_seconds=130),
    "slowlink.get": Case("3G link, ostrel get -o", "get", THREE_G, 64 * MIB, hold_seconds=130),
    # Checks of the bed and of this driver: plain downloads through the delayed link, and curl
    # riding through the same two cuts as flap.* (its retries start over from byte 0, -C - or not).
    "bed.plain": Case("no fault, ostrel download", "download", CUTTABLE, 64 * MIB),
    "bed.serve": Case("no fault, ostrel serve", "serve", CUTTABLE, 64 * MIB, idle_timeout=2),
    "bed.curl": Case("two 5 s cuts, curl --retry -C -", "curl", CUTTABLE, 64 * MIB, TWO_CUTS,
                     idle_timeout=2),
}


class Failed(Exception):
    pass


def netbed(*arguments, **options):
    return subprocess.run([NETBED, *arguments], check=True, **options)


def received(name):
    return int(netbed("received", name, capture_output=True, text=True).stdout)


def wait_for(condition, deadline, what):
    end = time.monotonic() + deadline
    while not condition():
        if time.monotonic() > end:
            raise Failed(f"timed out after {deadline:.0f} s waiting for {what}")
        time.sleep(POLL)


class Nginx:
    """nginx in the server namespace, serving DIR/www on the server's address. Its access log
    says for each request the status, the Range asked for and whether the body went out whole."""

    def __init__(self, name, directory):
        self.directory = directory
        self.log = os.path.join(directory, "access.log")
        config = os.path.join(directory, "nginx.conf")
        temp = os.path.join(directory, "nginx-temp")
        with open(config, "w") as out:
            out.write(f"""user root;
worker_processes 1;
error_log {directory}/error.log;
pid {directory}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  log_format ranges '$status "$http_range" $body_bytes_sent "$request_completion"';
  access_log {self.log} ranges;
  sendfile on;
  send_timeout 10s;
  default_type application/octet-stream;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  server {{
    listen {os.environ["NETBED_SERVER_ADDR"]}:{PORT};
    root {directory}/www;
  }}
}}
""")
        os.makedirs(temp)
        self.process = subprocess.Popen(
            [NETBED, "server", name, "/usr/sbin/nginx", "-p", directory, "-c", config, "-g",
             "daemon off;"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(directory, "nginx.out"), "w"))

    def requests(self):
        """(status, range, bytes sent, completed) of each request logged so far."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as log:
            fields = [shlex.split(line) for line in log]
        return [(int(status), "" if asked == "-" else asked, int(sent), completion == "OK")
                for status, asked, sent, completion in fields]

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def client_command(case, ostrel, url, path):
    timeout = [] if not case.idle_timeout else ["--connect-timeout", str(case.idle_timeout)]
    if case.client == "download":
        return [ostrel, "download", "-q", *timeout, url, path]
    if case.client == "get":
        return [ostrel, "get", *timeout, "-o", path, url]
    if case.client == "curl":
        # --speed-time is curl's idle timeout; --retry-all-errors retries it too.
        return ["curl", "-sS", "--retry", "5", "--retry-all-errors", "--retry-delay", "1",
                "--connect-timeout", str(case.idle_timeout), "--speed-limit", "1",
                "--speed-time", str(case.idle_timeout), "-C", "-", "-o", path, url]
    if case.client == "serve":
        return [ostrel, "serve"]
    raise ValueError(case.client)


class Client:
    """The client under test in the client namespace. Its output goes to files; with `serve`,
    one download request goes in and the events are read as they come."""

    def __init__(self, case, name, ostrel, url, path, directory):
        self.case = case
        self.final_event = None
        self.stderr_path = os.path.join(directory, "client.err")
        command = [NETBED, "client", name, *client_command(case, ostrel, url, path)]
        serving = case.client == "serve"
        self.process = subprocess.Popen(
            command, stdin=subprocess.PIPE if serving else subprocess.DEVNULL,
            stdout=subprocess.PIPE if serving else open(os.path.join(directory, "client.out"), "w"),
            stderr=open(self.stderr_path, "w"))
        self.started = time.monotonic()
        if serving:
            self._request_download(url, path)

    def _request_download(self, url, path):
        arguments = {"key": "k", "url": url, "method": "GET", "savePath": path}
        if self.case.idle_timeout:
            arguments["connectTimeout"] = float(self.case.idle_timeout)
        line = json.dumps({"id": 1, "method": "request", "arguments": arguments})
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.close()  # serve exits once the request has ended
        self.reader = threading.Thread(target=self._read_events, daemon=True)
        self.reader.start()

    def _read_events(self):
        for line in self.process.stdout:
            message = json.loads(line)
            if message.get("method") in ("onComplete", "onError"):
                self.final_event = message

    def running(self):
        return self.process.poll() is None

    def elapsed(self):
        return time.monotonic() - self.started

    def stop(self):
        if self.running():
            self.process.kill()
        self.process.wait(timeout=10)

    def outcome(self):
        """What the client said of its end, for a failure's message. serve's standard error holds
        the plugin's diagnostic lines: its final event says more, when there is one."""
        text = f"exit {self.process.returncode} after {self.elapsed():.1f} s"
        if self.final_event:
            return text + f"; final event: {json.dumps(self.final_event)}"
        with open(self.stderr_path, errors="replace") as err:
            said = " | ".join(err.read().splitlines()[-3:])
        return text + (f"; standard error ends: {said}" if said else "")


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        while chunk := file.read(MIB):
            digest.update(chunk)
    return digest.hexdigest()


def make_body(directory, size):
    os.makedirs(os.path.join(directory, "www"))
    body = os.urandom(size)
    with open(os.path.join(directory, "www", "body"), "wb") as out:
        out.write(body)
    return hashlib.sha256(body).hexdigest()


def server_answers(name, url):
    probe = subprocess.run([NETBED, "client", name, "curl", "-s", "-o", "/dev/null", "-m", "1",
                            "-r", "0-0", url], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return probe.returncode == 0


def inflict_cuts(case, name, client):
    for number, cut in enumerate(case.cuts, 1):
        wait_for(lambda: received(name) >= cut.after or not client.running(),
                 CUT_PROGRESS_DEADLINE, f"{cut.after} bytes before cut {number}")
        if not client.running():
            raise Failed(f"the client ended before cut {number}: {client.outcome()}")
        print(f"cut {number} at {client.elapsed():.1f} s, {received(name)} bytes received, "
              f"for {cut.seconds} s", flush=True)
        netbed("cut", name)
        time.sleep(cut.seconds)  # the length of the fault, not a wait for anything
        netbed("restore", name)


def hold_slow_link(case, name, client):
    before = received(name)
    wait_for(lambda: client.elapsed() >= case.hold_seconds - 10 or not client.running(),
             case.hold_seconds, "the slow download to run")
    middle = received(name)
    wait_for(lambda: client.elapsed() >= case.hold_seconds or not client.running(),
             case.hold_seconds, "the slow download to run")
    if not client.running():
        raise Failed(f"the download ended before {case.hold_seconds} s: {client.outcome()}")
    after = received(name)
    print(f"at {client.elapsed():.1f} s still running: {after - before} bytes received, "
          f"{after - middle} in the last 10 s", flush=True)
    if after <= middle:
        raise Failed("the download received nothing in the 10 s before the check")
    netbed("shape", name, "--delay", "0", "--loss", "0", "--rate", "0")


def check_resumed(nginx):
    requests = nginx.requests()
    print("requests (status, range, bytes sent, completed):", requests, flush=True)
    completing = [r for r in requests if r[3]]
    if not completing:
        raise Failed("no request to the server completed")
    status, asked, _, _ = completing[-1]
    if status != 206 or not asked.startswith("bytes=") or asked.startswith("bytes=0-"):
        raise Failed(f"the body was not finished by a resumed request: last one {status} {asked!r}")


def run_case(case_name, case, ostrel):
    name = os.environ["NETBED"]
    directory = tempfile.mkdtemp(prefix=f"netbed-{case_name}-")
    os.chmod(directory, 0o755)
    try:
        expected = make_body(directory, case.body)
        url = f"http://{os.environ['NETBED_SERVER_ADDR']}:{PORT}/body"
        nginx = Nginx(name, directory)
        try:
            wait_for(lambda: server_answers(name, url), SERVER_START_DEADLINE, "nginx to answer")
            path = os.path.join(directory, "received")
            print(f"{case_name}: {case.what}; link {' '.join(case.link)}; {case.body} bytes",
                  flush=True)
            client = Client(case, name, ostrel, url, path, directory)
            try:
                inflict_cuts(case, name, client)
                if case.hold_seconds:
                    hold_slow_link(case, name, client)
                wait_for(lambda: not client.running(), FINISH_DEADLINE, "the client to finish")
            finally:
                client.stop()
            if client.case.client == "serve":
                client.reader.join(timeout=10)
            print(f"client: {client.outcome()}", flush=True)
            if client.process.returncode != 0:
                raise Failed(f"the client failed: {client.outcome()}")
            if case.client == "serve" and (client.final_event or {}).get("method") != "onComplete":
                raise Failed(f"serve reported no onComplete: {client.outcome()}")
            if not os.path.exists(path):
                raise Failed(f"no file at {path}")
            size = os.path.getsize(path)
            if size != case.body or sha256_of(path) != expected:
                raise Failed(f"the file differs from the body: {size} bytes, not {case.body}, "
                             "or another hash")
            if case.resumes:
                check_resumed(nginx)
            print(f"{case_name}: passed, byte-exact, in {client.elapsed():.1f} s; the link "
                  f"carried {received(name)} bytes", flush=True)
        finally:
            nginx.stop()
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ostrel", required=True)
    parser.add_argument("--in-bed", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("case", choices=sorted(CASES))
    arguments = parser.parse_args()
    case = CASES[arguments.case]
    if not arguments.in_bed:
        os.execv(NETBED, [NETBED, "run", *case.link, "--", sys.executable,
                          os.path.abspath(__file__), "--in-bed", *sys.argv[1:]])
    # netbed passes on TERM and HUP: end through the cleanups, which remove the scratch files.
    for stop in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(stop, lambda number, _: sys.exit(128 + number))
    try:
        run_case(arguments.case, case, os.path.abspath(arguments.ostrel))
    except Failed as failure:
        print(f"{arguments.case}: FAILED: {failure}", flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
