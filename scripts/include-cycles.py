#!/usr/bin/python3
"""Find include loops between the modules of one source folder.

A module is a header and its source file together (`wav.hpp` and `wav.cpp` are
`wav`). Module A depends on module B when A's header or source includes B's
header by its project path ("readers/B.hpp"). A loop among modules means a part
reaches back up to what composes it; the folder should read one way.

    scripts/include-cycles.py src/readers [src/...]
    scripts/include-cycles.py --self-test

Prints each loop found and exits 1; prints nothing and exits 0 when there is none.
--self-test runs the finder on made-up folders first, one with a loop through a
header and a source file and one without, so that a finder that sees nothing
cannot pass for a clean tree.
"""
import pathlib
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def module_graph(folder: pathlib.Path) -> dict[str, set[str]]:
    prefix = folder.name + "/"
    graph: dict[str, set[str]] = {}
    for path in sorted(folder.iterdir()):
        if path.suffix not in (".hpp", ".cpp"):
            continue
        module = path.stem
        edges = graph.setdefault(module, set())
        for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            if not target.startswith(prefix) or "/" in target[len(prefix):]:
                continue
            other = pathlib.PurePosixPath(target).stem
            if other != module:
                edges.add(other)
    return graph


def loops(graph: dict[str, set[str]]) -> list[list[str]]:
    """The strongly connected parts of more than one module (Tarjan's walk)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found: list[list[str]] = []

    def visit(node: str) -> None:
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            part = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                part.append(top)
                if top == node:
                    break
            if len(part) > 1:
                found.append(sorted(part))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def self_test() -> int:
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        files = {
            "loop/a.hpp": '#include "loop/b.hpp"\n',
            "loop/b.hpp": "",
            "loop/b.cpp": '#include "loop/b.hpp"\n#include "loop/a.hpp"\n',
            "loop/c.hpp": '#include "loop/a.hpp"\n#include "other/b.hpp"\n',
            "clean/a.hpp": '#include "clean/b.hpp"\n#include "clean/deeper/a.hpp"\n',
            "clean/b.cpp": '#include "clean/b.hpp"\n#include "loop/a.hpp"\n',
            "clean/b.hpp": "",
        }
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text, encoding="utf-8")
        found = loops(module_graph(root / "loop")), loops(module_graph(root / "clean"))
        if found != ([["a", "b"]], []):
            print(f"include-cycles: the finder is wrong on its own examples: {found}", file=sys.stderr)
            return 1
    return 0


def main(args: list[str]) -> int:
    if args == ["--self-test"]:
        return self_test()
    if not args:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    bad = False
    for arg in args:
        folder = pathlib.Path(arg)
        if not folder.is_dir():
            print(f"{arg}: not a folder", file=sys.stderr)
            return 2
        graph = module_graph(folder)
        for part in loops(graph):
            bad = True
            inner = {m: sorted(graph[m] & set(part)) for m in part}
            print(f"{arg}: include loop among {', '.join(part)}")
            for m in part:
                print(f"  {m} includes {', '.join(inner[m])}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
