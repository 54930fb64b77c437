#!/usr/bin/python3
"""Check that the folders of src include one way: down the floors.

Each folder of src stands on a floor; a file of a folder includes, by project path
("readers/wav.hpp"), only its own folder and folders on floors below its own, so that
data flows one way and no two folders include each other. The floors:

    7  cli, app
    6  commands
    5  pipeline, report, ship
    4  qc, strip, encode
    3  measure, update
    2  readers, app_config
    1  core

    scripts/include-floors.py src
    scripts/include-floors.py --self-test

Prints each include that reaches sideways or up, and a folder of src that stands on no
floor, and exits 1; prints nothing and exits 0 when every include reads down. --self-test
runs the check on a made-up tree first, with an include up, one sideways and one down, so
that a check that sees nothing cannot pass for a clean tree.
"""
import pathlib
import re
import sys
import tempfile

FLOORS = {
    "core": 1,
    "readers": 2, "app_config": 2,
    "measure": 3, "update": 3,
    "qc": 4, "strip": 4, "encode": 4,
    "pipeline": 5, "report": 5, "ship": 5,
    "commands": 6,
    "cli": 7, "app": 7,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"', re.MULTILINE)


def faults(src: pathlib.Path, floors: dict[str, int]) -> list[str]:
    found = []
    folders = sorted(p.name for p in src.iterdir() if p.is_dir())
    for folder in folders:
        if folder not in floors:
            found.append(f"{folder}: a folder of src on no floor")
    for folder in folders:
        if folder not in floors:
            continue
        for path in sorted((src / folder).rglob("*")):
            if path.suffix not in (".hpp", ".cpp", ".h"):
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for target in INCLUDE.findall(text):
                if target == folder or target not in floors:
                    continue
                if floors[target] >= floors[folder]:
                    way = "up" if floors[target] > floors[folder] else "sideways"
                    found.append(f"{path.relative_to(src)}: includes {target}/ ({way}: floor {floors[target]} "
                                 f"from floor {floors[folder]})")
    return found


def self_test() -> int:
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        files = {
            "low/a.hpp": '#include "low/b.hpp"\n#include <vector>\n',
            "low/b.cpp": '#include "high/c.hpp"\n',
            "mid/x.hpp": '#include "low/a.hpp"\n#include "fmt/format.h"\n',
            "mid/deeper/y.cpp": '#include "side/z.hpp"\n',
            "side/z.hpp": '#include "low/a.hpp"\n',
            "high/c.hpp": '#include "mid/x.hpp"\n',
        }
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text, encoding="utf-8")
        floors = {"low": 1, "mid": 2, "side": 2, "high": 3}
        found = faults(root, floors)
        want = ["low/b.cpp: includes high/ (up: floor 3 from floor 1)",
                "mid/deeper/y.cpp: includes side/ (sideways: floor 2 from floor 2)"]
        (root / "loose").mkdir()
        if found != want or faults(root, floors) != ["loose: a folder of src on no floor"] + want:
            print(f"include-floors: the check is wrong on its own examples: {found}", file=sys.stderr)
            return 1
    return 0


def main(args: list[str]) -> int:
    if args == ["--self-test"]:
        return self_test()
    if len(args) != 1 or not pathlib.Path(args[0]).is_dir():
        print(__doc__.strip(), file=sys.stderr)
        return 2
    found = faults(pathlib.Path(args[0]), FLOORS)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
