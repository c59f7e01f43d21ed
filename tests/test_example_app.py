import json
import os
import pathlib
import signal
import socket
import subprocess
import sys

import httpx
import pytest
import yaml

APP = pathlib.Path(__file__).resolve().parent.parent / "examples" / "service.py"


DEFAULTS = {
    "workers": 4,
    "log_level": "info",
    "listen": {"host": "127.0.0.1", "port": 8080},
    "storage": {"retention_days": 30},
}
# The database member the template picks, with its defaults and its comment.
DATABASES = {
    "Postgres": (
        {"kind": "Postgres", "host": "localhost", "port": 5432, "pool": {"size_min": 1, "size_max": 10}},
        "# PostgreSQL\n    # A PostgreSQL server.\n",
    ),
    "Sqlite": ({"kind": "Sqlite", "path": "service.db"}, "# SQLite\n    # A database in a local file.\n"),
}


def run_app(*args, **options):
    options.setdefault("stdout", subprocess.PIPE)
    return subprocess.run([sys.executable, str(APP), *args], stderr=subprocess.PIPE, text=True, timeout=120, **options)


def test_example_loads_the_file_and_reports_a_broken_copy():
    proc = run_app()
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert out.startswith("Loaded service.yaml: service 'billing', 8 workers, log level debug, database Postgres")
    template = out.split("every title and description as a comment:\n\n", 1)[1].split("The validation result", 1)[0]
    assert template.startswith("# Settings of the billing service.\n")
    assert "# Storage\n# Where the service keeps its records.\nstorage:\n" in template
    sample = yaml.safe_load(template)
    database = sample["storage"].pop("database")
    expected, comment = DATABASES[database["kind"]]
    assert database == expected
    assert comment in template
    name = sample.pop("name")
    assert isinstance(name, str) and name
    assert sample == DEFAULTS
    result = json.loads(out.split("pool 20..5):\n\n", 1)[1])
    assert result["result"] is False
    assert [e["loc"] for e in result["detail"]] == [
        ["workers"],
        ["log_level"],
        ["storage", "database", "Postgres", "pool"],
    ]
    assert result["detail"][2]["ctx"] == {"error": "size_min must not exceed size_max"}


def test_example_stops_quietly_when_the_reader_goes_away():
    # `... | head` once head has exited: the read end is closed before anything is written.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = run_app(stdout=write_end)
    finally:
        os.close(write_end)
    assert proc.returncode == 1
    assert "Traceback" not in proc.stderr and "BrokenPipeError" not in proc.stderr


@pytest.mark.parametrize(
    "port, message",
    [
        ("0", "0 is outside 1-65535"),
        ("65536", "65536 is outside 1-65535"),
        ("99999", "99999 is outside 1-65535"),
        ("-1", "-1 is outside 1-65535"),
        ("http", "not a port number: 'http'"),
    ],
)
def test_example_refuses_a_port_outside_the_range(port, message):
    proc = run_app("--serve", "--port", port)
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr.endswith(f"error: argument --port: {message}\n")


def test_example_on_a_busy_port_shows_only_the_servers_error():
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        proc = run_app("--serve", "--port", str(busy.getsockname()[1]))
    assert proc.returncode != 0 and proc.stdout == ""
    assert "address already in use" in proc.stderr and "Traceback" not in proc.stderr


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
        # Printed once the server listens: the address answers at once.
        docs = httpx.get(f"http://127.0.0.1:{port}/docs", timeout=5)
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
