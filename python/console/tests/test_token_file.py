"""The token file: what is refused, each with its one-line reason, and
what is accepted."""

import os

import pytest

from korvane_console.token_file import TokenFileError, read_token, token_matches

GOOD = "3f1c9a0d5b7e4c2a9f8e7d6c5b4a3928"


def make(tmp_path, kind, content, mode):
    path = tmp_path / "token"
    if kind == "file":
        path.write_bytes(content)
        path.chmod(mode)
    elif kind == "directory":
        path.mkdir(mode=mode)
    elif kind == "fifo":
        os.mkfifo(path, mode)
    elif kind == "link to a good file":
        target = tmp_path / "target"
        target.write_bytes(content)
        target.chmod(mode)
        path.symlink_to(target)
    return path


# kind | content | mode | the token, or the end of the reason it is refused
CASES = [
    ("file", GOOD.encode() + b"\n", 0o600, GOOD),
    ("file", GOOD.encode() + b"\r\n", 0o400, GOOD),
    ("link to a good file", GOOD.encode(), 0o600, GOOD),
    ("file", GOOD.encode(), 0o640, "can be read or written by its group or others (mode 0640): make it readable by its owner only (chmod 600)"),
    ("file", GOOD.encode(), 0o604, "can be read or written by its group or others (mode 0604): make it readable by its owner only (chmod 600)"),
    ("file", GOOD.encode(), 0o620, "can be read or written by its group or others (mode 0620): make it readable by its owner only (chmod 600)"),
    ("directory", b"", 0o700, "is not a regular file"),
    ("fifo", b"", 0o600, "is not a regular file"),
    ("file", b"x" * 4097, 0o600, "is larger than 4 KiB (4097 bytes)"),
    ("file", b"\n", 0o600, "is empty"),
    ("file", b"two words\n", 0o600, "holds more than one word of printable ASCII (no spaces, commas or semicolons)"),
    ("file", b"short\n", 0o600, "is too short (5 characters, at least 16): make one with `openssl rand -hex 32`"),
]  # fmt: skip


@pytest.mark.parametrize("kind, content, mode, outcome", CASES)
def test_token_file(tmp_path, kind, content, mode, outcome):
    path = make(tmp_path, kind, content, mode)
    if outcome == GOOD:
        assert read_token(str(path)) == GOOD
        return
    with pytest.raises(TokenFileError) as refused:
        read_token(str(path))
    reason = str(refused.value)
    assert str(path) in reason and reason.endswith(outcome) and "\n" not in reason


def test_a_missing_file_is_named():
    with pytest.raises(TokenFileError, match=r"^cannot read the token file /nonexistent/token: No such file or directory$"):
        read_token("/nonexistent/token")


@pytest.mark.parametrize("given, matches", [(GOOD, True), (GOOD[:-1], False), (GOOD + "0", False), ("", False), (None, False), ("é" * 8, False)])
def test_token_matches(given, matches):
    assert token_matches(GOOD, given) is matches
