#!/usr/bin/env python3
"""Runs lib-check (lib_check.cpp: lib's memcpy and memmove as the image has them) under
qemu-arm, after building it in the target build."""
import subprocess
import sys
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))
import a32lib as a  # noqa: E402

xz_run, _ = a.target_programs()
r = a.run(["qemu-arm", xz_run.parent / "lib-check"], check=False, stdout=subprocess.PIPE,
          stderr=subprocess.STDOUT, text=True, timeout=600)
print(r.stdout, end="")
sys.exit(0 if r.returncode == 0 and r.stdout.strip() == "lib-check: ok" else 1)
