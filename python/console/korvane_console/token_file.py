"""The bearer token that guards a console listening beyond loopback: read
from a file that only its owner can read, compared in constant time."""

import hmac
import os
import stat

MAX_SIZE = 4096
MIN_LENGTH = 16


class TokenFileError(Exception):
    """Why a token file was refused, as one line."""


def read_token(path):
    """The token in `path`, without its trailing line feed. Raises
    TokenFileError when the file cannot be read, is not a regular file, can
    be read or written by its group or others, is larger than 4 KiB, or
    holds no usable token."""
    try:
        # Non-blocking, so that a FIFO put in its place cannot hang the start.
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError as e:
        raise TokenFileError(f"cannot read the token file {path}: {e.strerror}") from None
    try:
        # What was opened is checked, not the name, which may change meanwhile.
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise TokenFileError(f"the token file {path} is not a regular file")
        mode = stat.S_IMODE(info.st_mode)
        if mode & 0o066:
            raise TokenFileError(
                f"the token file {path} can be read or written by its group or others "
                f"(mode {mode:04o}): make it readable by its owner only (chmod 600)"
            )
        if info.st_size > MAX_SIZE:
            raise TokenFileError(f"the token file {path} is larger than 4 KiB ({info.st_size} bytes)")
        data = os.read(fd, MAX_SIZE + 1)
    except OSError as e:
        raise TokenFileError(f"cannot read the token file {path}: {e.strerror}") from None
    finally:
        os.close(fd)
    if len(data) > MAX_SIZE:
        raise TokenFileError(f"the token file {path} is larger than 4 KiB")
    if data.endswith(b"\n"):
        data = data[:-1]
    if data.endswith(b"\r"):
        data = data[:-1]
    if not data:
        raise TokenFileError(f"the token file {path} is empty")
    # It travels in an HTTP header and a cookie: printable ASCII, no spaces.
    if any(b <= 0x20 or b >= 0x7F for b in data) or b";" in data or b"," in data:
        raise TokenFileError(
            f"the token file {path} holds more than one word of printable ASCII (no spaces, commas or semicolons)"
        )
    if len(data) < MIN_LENGTH:
        raise TokenFileError(
            f"the token in {path} is too short ({len(data)} characters, at least {MIN_LENGTH}): "
            "make one with `openssl rand -hex 32`"
        )
    return data.decode("ascii")


def token_matches(expected, given):
    """Whether `given` (str or None) is the token, in time that does not
    depend on how much of it matches."""
    if given is None:
        return False
    return hmac.compare_digest(expected.encode("ascii"), given.encode("utf-8", "surrogateescape"))
