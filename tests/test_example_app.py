import json
import pathlib
import signal
import socket
import subprocess
import sys
import time

import httpx
import yaml

APP = pathlib.Path(__file__).resolve().parent.parent / "examples" / "service.py"


def test_example_loads_the_file_and_reports_a_broken_copy():
    proc = subprocess.run([sys.executable, str(APP)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert out.startswith("Loaded service.yaml: service 'billing', 8 workers, log level debug, database Postgres")
    template = out.split("(a random sample):\n\n", 1)[1].split("The validation result", 1)[0]
    assert template.startswith("# Settings of the billing service.\n")
    assert "# Connection pool" in template or "kind: Sqlite" in template
    sample = yaml.safe_load(template)
    assert set(sample) == {"name", "workers", "log_level", "listen", "storage"}
    result = json.loads(out.split("pool 20..5):\n\n", 1)[1])
    assert result["result"] is False
    assert [e["loc"] for e in result["detail"]] == [
        ["workers"],
        ["log_level"],
        ["storage", "database", "Postgres", "pool"],
    ]
    assert result["detail"][2]["ctx"] == {"error": "size_min must not exceed size_max"}


def test_example_serves_until_interrupted():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    proc = subprocess.Popen(
        [sys.executable, str(APP), "--serve", "--port", str(port)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        line = proc.stdout.readline()
        assert line == f"Interactive documentation: http://127.0.0.1:{port}/docs  (Ctrl-C stops the server)\n"
        deadline = time.monotonic() + 30
        while True:
            try:
                docs = httpx.get(f"http://127.0.0.1:{port}/docs", timeout=5)
                break
            except httpx.TransportError:
                assert proc.poll() is None and time.monotonic() < deadline, proc.stderr.read()
                time.sleep(0.05)
        assert docs.status_code == 200 and "swagger" in docs.text.lower()
        schema = httpx.get(f"http://127.0.0.1:{port}/service/schema/", timeout=5).json()
        assert schema["title"] == "Billing service"
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()
