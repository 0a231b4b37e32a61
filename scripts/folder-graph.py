#!/usr/bin/env python3
"""The graph of src/'s module folders, from their `#include "x/..."` lines.

Prints each folder with the folders it includes, then fails (exit 1) naming
every cycle: a folder that reaches itself again through others. A file at
the root of src/ counts as a folder of its own name (main.cpp: "main").

    scripts/folder-graph.py [src-folder]
"""
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/', re.MULTILINE)


def module_of(source: Path, root: Path) -> str:
    parts = source.relative_to(root).parts
    return parts[0] if len(parts) > 1 else source.stem


def folder_graph(root: Path) -> dict[str, set[str]]:
    folders = {entry.name for entry in root.iterdir() if entry.is_dir()}
    graph: dict[str, set[str]] = {}
    for source in sorted(root.rglob("*")):
        if source.suffix not in (".h", ".cpp", ".def", ".in") or not source.is_file():
            continue
        module = module_of(source, root)
        edges = graph.setdefault(module, set())
        for included in INCLUDE.findall(source.read_text(encoding="utf-8")):
            if included in folders and included != module:
                edges.add(included)
    return graph


def cycles(graph: dict[str, set[str]]) -> list[list[str]]:
    """The strongly connected components of more than one folder (Tarjan)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found: list[list[str]] = []

    def visit(node: str) -> None:
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for successor in sorted(graph.get(node, ())):
            if successor not in index:
                visit(successor)
                low[node] = min(low[node], low[successor])
            elif successor in on_stack:
                low[node] = min(low[node], index[successor])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def main() -> int:
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src")
    graph = folder_graph(root)
    for module in sorted(graph):
        print(f"{module} -> {', '.join(sorted(graph[module])) or '(nothing)'}")
    found = cycles(graph)
    for component in found:
        print(f"cycle among {{{', '.join(component)}}}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
