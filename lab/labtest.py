"""Shared pieces of the lab's own tests: running lab/netlab, probing from the client
namespace with lab/probe, reading the lab's variables, and the SKIP convention (exit 77
with the reason when this machine cannot host the lab). Every command has a time limit."""

import json
import os
import shutil
import subprocess
import sys
import unittest

LAB_DIR = os.path.dirname(os.path.abspath(__file__))
NETLAB = os.path.join(LAB_DIR, "netlab")
PROBE = os.path.join(LAB_DIR, "probe")
PREFIX = os.environ.get("TRV_LAB_PREFIX", "trv-")
RUN_DIR = f"/run/{PREFIX}lab"
ENV_FILE = os.path.join(RUN_DIR, "lab.env")
SKIP = 77


def skip_reason() -> str | None:
    """Why this machine cannot host the lab, or None."""
    if os.geteuid() != 0:
        return "the lab needs root"
    if shutil.which("ip") is None:
        return "no 'ip' command (iproute2)"
    r = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=10)
    if r.returncode != 0:
        return f"'ip netns' does not work here: {r.stderr.strip()}"
    return None


def run(cmd: list[str], timeout: float = 60, check: bool = True,
        env: dict | None = None) -> subprocess.CompletedProcess:
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout,
                       env=None if env is None else {**os.environ, **env})
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} exited {r.returncode}\n{r.stdout}{r.stderr}")
    return r


def netlab(*args: str, timeout: float = 180, check: bool = True,
           env: dict | None = None) -> subprocess.CompletedProcess:
    return run([NETLAB, *args], timeout=timeout, check=check, env=env)


def lab_env() -> dict[str, str]:
    out = {}
    with open(ENV_FILE) as f:
        for line in f:
            key, sep, value = line.strip().partition("=")
            if sep and key.startswith("TRV_LAB_"):
                out[key] = value
    return out


def ns(node: str) -> str:
    return f"{PREFIX}{node}"


def probe(*args: str, timeout: float = 90) -> dict:
    """Runs lab/probe inside the client namespace and returns its JSON document."""
    r = run(["ip", "netns", "exec", ns("client"), sys.executable, PROBE, *map(str, args)],
            timeout=timeout)
    return json.loads(r.stdout)


def in_client(code: str, timeout: float = 30) -> subprocess.CompletedProcess:
    """Runs a Python snippet inside the client namespace."""
    return run(["ip", "netns", "exec", ns("client"), sys.executable, "-c", code], timeout=timeout)


def main(extra_args: list[str] | None = None, lab_check=None) -> None:
    """unittest's main after the SKIP checks: this machine's, then `lab_check()` (the
    reason a running lab does not suit the tests, or None). `extra_args` replace argv."""
    reason = skip_reason() or (lab_check() if lab_check else None)
    if reason:
        print(f"SKIP: {reason}", file=sys.stderr)
        sys.exit(SKIP)
    unittest.main(argv=[sys.argv[0], *(extra_args or [])], verbosity=2)
