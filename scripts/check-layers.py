#!/usr/bin/env python3
"""Checks the build's link graph against the layer table of docs/architecture.md.

Each of our libraries and programs may link targets of its own layer and of the
layers its layer may use (and theirs, and so on down); test support (a layer
that "may use" any) is exempt, and only test support may link it.

    check-layers.py DOC GRAPH

DOC is docs/architecture.md; GRAPH the link-graph.tsv the build writes
(cmake/KovraLayers.cmake). Prints every link that goes the wrong way and ends
with status 1 when there is one.
"""
import re
import sys


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def read_layers(doc_path):
    """The layer table: {name: (folders, uses, exempt)} in the order written."""
    with open(doc_path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for i, line in enumerate(lines):
        head = [c.lower() for c in cells(line)] if line.lstrip().startswith("|") else []
        if head[:3] == ["layer", "folders", "may use"]:
            break
    else:
        raise SystemExit(f"{doc_path}: no table with the columns 'layer | folders | may use'")
    layers = {}
    for line in lines[i + 2:]:
        if not line.lstrip().startswith("|"):
            break
        row = cells(line)
        if len(row) < 3:
            raise SystemExit(f"{doc_path}: layer row without three cells: {line}")
        name = row[0].strip("*` ")
        folders = [p.strip("/") for p in re.findall(r"`([^`]+)`", row[1])]
        uses_text = row[2].strip()
        exempt = uses_text.lower() in ("any", "anything")
        uses = [] if exempt or uses_text in ("", "-", "—") else [u.strip(" `") for u in uses_text.split(",")]
        layers[name] = (folders, uses, exempt)
    for name, (_, uses, _) in layers.items():
        for u in uses:
            if u not in layers:
                raise SystemExit(f"{doc_path}: layer '{name}' may use '{u}', which the table does not name")
    return layers


def reachable(layers):
    """For each layer, the layers it may link: itself and all it may use, transitively."""
    out = {}
    for name in layers:
        seen, todo = {name}, [name]
        while todo:
            for u in layers[todo.pop()][1]:
                if u not in seen:
                    seen.add(u)
                    todo.append(u)
        out[name] = seen
    return out


def layer_of(folder, layers):
    """The layer whose folder is the longest prefix (by path components) of folder."""
    best, best_len = None, -1
    parts = folder.split("/")
    for name, (folders, _, _) in layers.items():
        for f in folders:
            fp = f.split("/")
            if parts[: len(fp)] == fp and len(fp) > best_len:
                best, best_len = name, len(fp)
    return best


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    layers = read_layers(argv[1])
    allowed = reachable(layers)
    targets = {}
    with open(argv[2], encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            name, kind, folder, test, *rest = line.rstrip("\n").split("\t")
            links = rest[0].split() if rest else []
            targets[name] = (kind, folder, test == "1", links)
    if not targets:
        print(f"{argv[2]}: no targets", file=sys.stderr)
        return 1

    def place(name):
        kind, folder, test, _ = targets[name]
        layer = layer_of(folder, layers)
        exempt = test or (layer is not None and layers[layer][2])
        return layer, exempt

    faults = []
    for name, (kind, folder, test, links) in sorted(targets.items()):
        layer, exempt = place(name)
        if exempt:
            continue
        if layer is None:
            faults.append(f"{name} ({folder}): the folder is in no layer of the table")
            continue
        for dep in links:
            if dep not in targets:
                continue
            dep_layer, dep_exempt = place(dep)
            dep_folder = targets[dep][1]
            if dep_exempt:
                faults.append(f"{name} ({layer}, {folder}) links the test support {dep} ({dep_folder})")
            elif dep_layer is None:
                faults.append(f"{name} ({layer}, {folder}) links {dep} ({dep_folder}), whose folder is in no layer")
            elif dep_layer not in allowed[layer]:
                faults.append(f"{name} ({layer}, {folder}) links {dep} ({dep_layer}, {dep_folder}): "
                              f"layer '{layer}' may not use layer '{dep_layer}'")
    for fault in faults:
        print(fault)
    checked = sum(1 for n in targets if not place(n)[1])
    if faults:
        print(f"{len(faults)} links against the layer table of {argv[1]}")
        return 1
    print(f"{checked} libraries and programs link within their layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
