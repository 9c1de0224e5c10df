"""llama-server as a peer: started on a free loopback port with the given arguments, ready once its
/health answers, stopped when the block ends. Shared by the peer tests and benchmarks that compare
against it."""
import contextlib
import json
import socket
import subprocess
import sys
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post(url, body):
    req = urllib.request.Request(url, json.dumps(body).encode(), {"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.load(r)


def wait_ready(base, server):
    # A start-up guard, not a measurement: the server loads a model of a few hundred kilobytes.
    for _ in range(600):
        if server.poll() is not None:
            sys.exit(f"llama-server exited with {server.returncode}")
        try:
            with urllib.request.urlopen(base + "/health", timeout=5) as r:
                if r.status == 200:
                    return
        except OSError:
            pass
        time.sleep(0.1)
    sys.exit("llama-server did not become ready")


@contextlib.contextmanager
def serve(args, log_path):
    """Yields (base URL, port) of a ready llama-server run with `args` (model and options)."""
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    with open(log_path, "w") as log:
        server = subprocess.Popen(["llama-server", *args, "--host", "127.0.0.1", "--port", str(port)],
                                  stdout=log, stderr=subprocess.STDOUT)
        try:
            wait_ready(base, server)
            yield base, port
        finally:
            server.terminate()
            try:
                server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
