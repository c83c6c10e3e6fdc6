"""The stub korvane/__init__.pyi declares exactly what the module has, so
editors and type checkers neither miss a name nor offer one that fails."""

import ast
import inspect
from pathlib import Path

import korvane

STUB = Path(korvane.__file__).with_name("__init__.pyi")


def stub_names():
    """Module-level names and each class's members, as the stub declares them."""
    tree = ast.parse(STUB.read_text())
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
    return {n for n in names if not n.startswith("_") or n in ("__init__", "__enter__", "__exit__", "__iter__", "__next__", "__eq__", "__ne__")}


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
