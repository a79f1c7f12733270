"""A short tour of qel_mcp_native: one small, real use of every submodule."""

import importlib
import pathlib
import sys

import qel_mcp_native

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def main():
    print(f"qel_mcp_native: submodules {qel_mcp_native.__all__}")
    for name in qel_mcp_native.__all__:
        submodule = getattr(qel_mcp_native, name)
        exported = getattr(submodule, "__all__", [])
        print(f"\n== {name}: {', '.join(exported) if exported else '(nothing yet)'}")
        if (HERE / f"tour_{name}.py").exists():
            importlib.import_module(f"tour_{name}").run(submodule)


if __name__ == "__main__":
    main()
