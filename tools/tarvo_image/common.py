"""What every part of the image builder shares: its error, running a tool, the checkout's
paths, and the lock that every command which configures or builds a build tree takes."""

import contextlib
import fcntl
import os
import subprocess

# The checkout: tools/tarvo_image/ lies two levels below it (symbolic links resolved, so that
# the tools work when called through a link from elsewhere).
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
BUILD = os.path.join(TOP, "build")
LIBFDT_DIR = os.path.join(BUILD, "third-party", "libfdt-armel")
LIBFDT = os.path.join(LIBFDT_DIR, "libfdt.a")
LINKER_SCRIPT = os.path.join(TOP, "start-up", "image.ld")
LOCK = os.path.join(BUILD, ".build-image.lock")

U32_LIMIT = 1 << 32


class BuildError(Exception):
    pass


def run(command, what, cwd=None, stdout=None, env=None):
    """Runs command; returns its standard output as text (or "" when stdout is a file). A
    failure is a BuildError that names what was being done and shows the tool's own output."""
    try:
        result = subprocess.run(command, cwd=cwd, stdout=stdout if stdout else subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
    except OSError as error:
        raise BuildError(f"{what}: cannot run {command[0]}: {error.strerror}")
    if result.returncode != 0:
        output = b""
        if stdout is None and result.stdout:
            output += result.stdout
        output += result.stderr or b""
        raise BuildError(f"{what} failed ({' '.join(command)}):\n"
                         + output.decode(errors="replace").rstrip())
    return result.stdout.decode(errors="replace") if stdout is None else ""


@contextlib.contextmanager
def build_lock():
    """The lock of every command that configures or builds a build tree of this checkout
    (build-image, xz-unpack, run-demo, run-tests, the boot tests): held around configuring and
    building only."""
    try:
        os.makedirs(BUILD, exist_ok=True)
        lock = open(LOCK, "a")
    except OSError as error:
        raise BuildError(f"cannot create the build lock {LOCK}: {error.strerror}")
    with lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield
