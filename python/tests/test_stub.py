"""The stubs korvane/__init__.pyi and korvane/aio.pyi declare exactly what
the modules have, so editors and type checkers neither miss a name nor
offer one that fails."""

import ast
import inspect
from pathlib import Path

import korvane
import korvane.aio

STUB = Path(korvane.__file__).with_name("__init__.pyi")
AIO_STUB = Path(korvane.__file__).with_name("aio.pyi")
DUNDERS = ("__init__", "__enter__", "__exit__", "__iter__", "__next__", "__eq__", "__ne__",
           "__aenter__", "__aexit__", "__aiter__", "__anext__")


def stub_names(stub=STUB):
    """Module-level names and each class's members, as the stub declares them."""
    tree = ast.parse(stub.read_text())
    names, members = set(), {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names.add(node.name)
            members[node.name] = {
                item.name for item in node.body if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef))
            }
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    return names, members


def public(names):
    return {n for n in names if not n.startswith("_") or n in DUNDERS}


def test_the_stub_declares_every_public_name_and_no_other():
    names, _ = stub_names()
    assert public(names) == set(korvane.__all__)


def test_the_stub_declares_every_method_and_property_of_each_class():
    _, members = stub_names()
    for class_name in ("Connection", "Delivery"):
        cls = getattr(korvane, class_name)
        own = {name for name, _ in inspect.getmembers(cls) if name in vars(cls)}
        declared = members[class_name]
        # pybind11 gives every class a constructor; Connection's refuses to be called.
        expected = public(own) - ({"__init__"} if class_name == "Connection" else set())
        assert declared == expected, class_name


def test_every_public_call_has_a_docstring_starting_with_its_signature():
    calls = [korvane.connect] + [
        member
        for cls in (korvane.Connection,)
        for name, member in vars(cls).items()
        if not name.startswith("_") and callable(member)
    ]
    for call in calls:
        assert call.__doc__ and call.__doc__.startswith(call.__name__ + "("), call


def test_the_aio_stub_declares_what_korvane_aio_has_and_which_calls_are_awaited():
    names, members = stub_names(AIO_STUB)
    assert public(names) == set(korvane.aio.__all__)
    stubbed = next(node for node in ast.parse(AIO_STUB.read_text()).body
                   if isinstance(node, ast.ClassDef) and node.name == "Connection")
    awaited = {item.name for item in stubbed.body if isinstance(item, ast.AsyncFunctionDef)}
    cls = korvane.aio.Connection
    own = {name for name in vars(cls) if not name.startswith("_") or name in DUNDERS} - {"__init__"}
    assert members["Connection"] == own
    for name in own:
        member = getattr(cls, name)
        if isinstance(member, property):
            continue
        assert (name in awaited) == inspect.iscoroutinefunction(member), name
        if not name.startswith("_"):
            assert member.__doc__ and member.__doc__.startswith(member.__name__ + "("), name
    assert korvane.aio.connect.__doc__.startswith("connect(")
