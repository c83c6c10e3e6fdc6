"""What `cmake --install` delivers is the package users get: the module,
its stub and py.typed where the interpreter looks under the prefix, and
the installed module works against a real server on its own."""

import os
import subprocess
import sys
import textwrap

import pytest

from bus import WAIT

INSTALLED_FILES = ["__init__.py", "__init__.pyi", "aio.py", "aio.pyi", "py.typed"]

# Under /usr (the Debian package) the module goes where Debian's own Python
# packages are; under any other prefix where Debian's python3 looks there.
LAYOUTS = {
    "scratch-prefix": dict(prefix=None, site=f"lib/python{sys.version_info[0]}.{sys.version_info[1]}/dist-packages"),
    "usr-with-destdir": dict(prefix="/usr", site="usr/lib/python3/dist-packages"),
}


def build_dir():
    path = os.environ.get("KORVANE_BUILD_DIR")
    if not path:
        pytest.fail("KORVANE_BUILD_DIR is not set: run these tests through ctest")
    return path


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_the_installed_module_imports_and_works(server, tmp_path, layout):
    root = tmp_path / "root"
    command = [os.environ.get("CMAKE", "cmake"), "--install", build_dir(), "--component", "python"]
    env = dict(os.environ)
    if layout["prefix"] is None:
        command += ["--prefix", str(root)]
    else:
        command += ["--prefix", layout["prefix"]]
        env["DESTDIR"] = str(root)
    installed = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    assert installed.returncode == 0, installed.stdout + installed.stderr

    site = root / layout["site"]
    package = site / "korvane"
    names = sorted(p.name for p in package.iterdir())
    extension = [n for n in names if n.startswith("_korvane.") and n.endswith(".so")]
    assert sorted(INSTALLED_FILES + extension) == names and len(extension) == 1, names

    # A fresh interpreter that sees only the installed package, not the build tree.
    check = textwrap.dedent(
        f"""
        import korvane
        assert korvane.__file__.startswith({str(package)!r}), korvane.__file__
        with korvane.connect(port={server.port}, timeout={WAIT}) as sub, korvane.connect(port={server.port}) as pub:
            sub.subscribe("installed")
            sub.sync()
            pub.publish("installed", b"works")
            delivery = sub.receive(timeout={WAIT})
            print(delivery.topic, delivery.payload)
        """
    )
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(site)
    # Run from elsewhere: `python -c` looks in the working directory first.
    result = subprocess.run(
        [sys.executable, "-c", check], env=env, cwd=tmp_path, capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "installed b'works'\n"
