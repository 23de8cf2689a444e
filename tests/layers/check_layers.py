"""Reads the includes of the library's code and the imports of the Python
package and fails on an arrow from a lower layer to a higher one, on a
circle, and on the SDK's interface header outside its own folder.

    python3 check_layers.py <source root>
"""
import re
import sys
from pathlib import Path

# Lowest first: a folder may include its own and those before it.
LAYERS = ["platform", "core", "sdk", "api"]
# The public headers: the entry points implement them; the core knows
# neither them nor the SDK.
PUBLIC = {"calderix.h": "sdk", "calderix_stream.h": "api"}
SDK_HEADER = "sdk/mxpeg_sdk.h"

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
IMPORT = re.compile(r"^\s*from\s+\.(\w*)\s+import\s+([\w, ]+)", re.M)


def layer_faults(src: Path) -> list:
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".c") or not path.is_file():
            continue
        own = path.relative_to(src).parts[0]
        if own not in LAYERS:
            faults.append(f"{path}: in no layer ({', '.join(LAYERS)})")
            continue
        for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
            where = name.split("/")[0] if "/" in name else None
            if name in PUBLIC:
                lowest = PUBLIC[name]
                if LAYERS.index(own) < LAYERS.index(lowest):
                    faults.append(f"{path}: {own}/ includes the public {name}, which only {lowest}/ and above may")
                continue
            if where is None:
                # A header of its own folder.
                if not (path.parent / name).is_file():
                    faults.append(f"{path}: includes {name}, which is not in its folder")
                continue
            if where not in LAYERS:
                faults.append(f"{path}: includes {name}, outside the library's layers")
            elif LAYERS.index(where) > LAYERS.index(own):
                faults.append(f"{path}: {own}/ includes {name}, a layer above it")
            if (name == SDK_HEADER or path.parent.name != "sdk" and name.endswith("mxpeg_sdk.h")) and own != "sdk":
                faults.append(f"{path}: includes the SDK's interface header outside sdk/")
    return faults


def import_circles(package: Path) -> list:
    edges = {}
    for path in package.glob("*.py"):
        names = set()
        for module, imported in IMPORT.findall(path.read_text(encoding="utf-8")):
            # "from .x import y" imports x; "from . import x, y" imports each.
            for target in [module] if module else [n.strip() for n in imported.split(",")]:
                if (package / f"{target}.py").is_file():
                    names.add(target)
        edges[path.stem] = names
    circles = []
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == "open":
                circles.append(" -> ".join(trail[trail.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = "done"

    for node in sorted(edges):
        if node not in state:
            visit(node, [node])
    return circles


def main() -> int:
    root = Path(sys.argv[1])
    faults = layer_faults(root / "src")
    faults += [f"bindings/python/calderix: import circle {c}" for c in import_circles(root / "bindings/python/calderix")]
    for fault in faults:
        print(fault)
    if not faults:
        print("layers: no arrow upwards, no circle")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
