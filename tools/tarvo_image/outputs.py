"""The builder's files: the inputs and outputs checked before anything is built, and the
outputs written atomically (each to a temporary file beside its target, then renamed), so
that on any error no output is written or changed and no staged file stays behind."""

import os
import stat
import tempfile

from .common import U32_LIMIT, BuildError

STAGE_PREFIX = ".build-image-"

KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISCHR, "a character device"),
         (stat.S_ISBLK, "a block device"), (stat.S_ISFIFO, "a FIFO"),
         (stat.S_ISSOCK, "a socket"))


def kind_of(mode):
    for test, name in KINDS:
        if test(mode):
            return name
    return "not a regular file"


def check_paths(inputs, outputs):
    """inputs and outputs: (option, path) pairs, path None when not given. No two of them may
    be the same file (the same resolved path, or for existing files the same device and
    inode); an output that exists must be a regular file (a symbolic link to one is written
    through to it) and its directory must exist."""
    named = [(option, path) for option, path in inputs + outputs if path is not None]
    seen = []
    for option, path in named:
        resolved = os.path.realpath(path)
        try:
            info = os.stat(path)
            identity = (info.st_dev, info.st_ino)
        except OSError:
            identity = None
        for other_option, other_path, other_resolved, other_identity in seen:
            if resolved == other_resolved or (identity is not None and
                                              identity == other_identity):
                raise BuildError(f"{other_option} {other_path} and {option} {path} are the "
                                 "same file")
        seen.append((option, path, resolved, identity))
    for option, path in outputs:
        if path is None:
            continue
        directory = os.path.dirname(os.path.realpath(path))
        if not os.path.isdir(directory):
            raise BuildError(f"{option} {path}: the directory {directory} does not exist")
        try:
            info = os.stat(path)
        except FileNotFoundError:
            continue
        except OSError as error:
            raise BuildError(f"{option} {path}: {error.strerror}")
        if not stat.S_ISREG(info.st_mode):
            raise BuildError(f"{option} {path} exists and is {kind_of(info.st_mode)}, not a "
                             "regular file: refused")


def read_regular_file(path, what):
    """Returns the bytes of path, which must be a non-empty regular file under 4 GiB."""
    try:
        info = os.stat(path)
    except OSError as error:
        raise BuildError(f"{what} {path}: {error.strerror}")
    if not stat.S_ISREG(info.st_mode):
        raise BuildError(f"{what} {path}: not a regular file ({kind_of(info.st_mode)})")
    if info.st_size == 0:
        raise BuildError(f"{what} {path}: file is empty")
    if info.st_size >= U32_LIMIT:
        raise BuildError(f"{what} {path}: {info.st_size} bytes; the payload size word holds "
                         "at most 4 GiB - 1")
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as error:
        raise BuildError(f"{what} {path}: cannot read: {error.strerror}")
    if len(data) != info.st_size:
        raise BuildError(f"{what} {path}: changed while being read")
    return data


def stage(path, data, staged):
    """Writes data to a new temporary file beside the file that path names (through any
    symbolic link) and appends (temporary, target) to staged before writing, so that the
    caller removes it on any failure."""
    target = os.path.realpath(path)
    directory = os.path.dirname(target)
    try:
        handle = os.open(directory, os.O_RDONLY)     # a clear error for a missing directory
        os.close(handle)
        descriptor, temporary = tempfile.mkstemp(dir=directory, prefix=STAGE_PREFIX)
    except OSError as error:
        raise BuildError(f"cannot write {path}: {error.strerror} ({directory})")
    staged.append((temporary, target))
    try:
        with os.fdopen(descriptor, "wb") as output:
            output.write(data)
            output.flush()
            os.fsync(output.fileno())
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
    except OSError as error:
        raise BuildError(f"cannot write {path}: {error.strerror}")


def write_outputs(outputs):
    """outputs: (path, bytes). Every one is staged first, then all are renamed into place;
    on any failure (a signal included) every staged file is removed."""
    staged = []
    try:
        for path, data in outputs:
            stage(path, data, staged)
        for temporary, target in staged:
            try:
                os.replace(temporary, target)
            except OSError as error:
                raise BuildError(f"cannot write {target}: {error.strerror}")
    finally:
        for temporary, _ in staged:
            try:
                os.unlink(temporary)
            except FileNotFoundError:
                pass
            except OSError:
                pass
