#!/usr/bin/env python3
"""The layers of the tree, lowest first, checked two ways:

1. Includes: a file may include files of its own layer or of lower ones,
   never of a higher one (tests, fuzz targets and benchmarks may include
   what they test).
2. Libraries: the link graph of the project's libraries (from cmake's
   --graphviz output) has no cycle and no edge from a lower layer's
   library to a higher layer's.

Usage: check_layers.py <source dir> <graphviz dot file>
Exit status 0 when both hold; otherwise each violation is printed.
"""
import os
import re
import sys

# Folders, most specific first, and their layers. Among the subsystems
# the order is what they call: the catalog and security beneath the
# volumes, the volumes beneath the AFP server and Spotlight, the print
# server beside the AFP server, discovery (which reads the print queues
# and volumes) above both, and administration above every subsystem.
LAYERS = [
    ("platform/", 0, "platform"),
    ("Common/", 1, "Common"),
    ("Service/runtime/", 2, "runtime"),
    ("Service/foundation/", 3, "host services"),
    ("Service/security/", 4, "security"),
    ("Service/catalog/", 4, "catalog"),
    ("guest/", 4, "guest"),
    ("Service/volumes/", 5, "volumes"),
    ("Service/spotlight/", 6, "spotlight"),
    ("Service/afp/", 7, "afp"),
    ("Service/print/", 7, "print"),
    ("Service/discovery/", 8, "discovery"),
    ("Service/admin/", 9, "admin"),
    ("Service/host/", 10, "executable"),
    ("adminapi/", 10, "executable"),
    ("installer/", 10, "executable"),
    ("macprinter/", 10, "executable"),
]

# The libraries and their layers, by name.
LIBRARY_LAYERS = {
    "qvnt_platform": 0,
    "qvnt_common": 1,
    "qvnt_runtime": 2,
    "qvnt_host_base": 3,
    "qvnt_host_services": 3,
    "qvnt_host_performance": 3,
    "qvnt_catalog_names": 3,
    "qvnt_afp_cipher": 3,
    "qvnt_security": 4,
    "qvnt_catalog": 4,
    "qvnt_catalog_tables": 4,
    "qvnt_guest": 4,
    "qvnt_volumes": 5,
    "qvnt_spotlight": 6,
    "qvnt_afp": 7,
    "qvnt_afp_login": 7,
    "qvnt_afp_recorder": 7,
    "qvnt_print": 7,
    "qvnt_discovery": 8,
    "qvnt_discovery_http": 8,
    "qvnt_admin": 9,
    "qvnt_macprinter": 10,
}
EXCLUDED = re.compile(r"(^|/)(tests|fuzz|bench|build[^/]*)/")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(path):
    for prefix, layer, name in LAYERS:
        if path.startswith(prefix):
            return layer, name
    return None, None


def library_layer(name):
    if name in LIBRARY_LAYERS:
        return LIBRARY_LAYERS[name]
    if name.startswith("qvnt_host") or name in ("quorvant", "qvntapi", "instqvnt", "qvntprinter"):
        return 10
    return None


def check_includes(source):
    problems = []
    for folder, _, files in os.walk(source):
        relative_folder = os.path.relpath(folder, source)
        relative_folder = "" if relative_folder == "." else relative_folder + "/"
        if EXCLUDED.search(relative_folder) or relative_folder.startswith("."):
            continue
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            path = relative_folder + name
            layer, layer_name = layer_of(path)
            if layer is None:
                continue
            with open(os.path.join(source, path), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for included in INCLUDE.findall(text):
                if EXCLUDED.search(included):
                    problems.append(f"{path}: includes test code {included}")
                    continue
                target, target_name = layer_of(included)
                if target is not None and target > layer:
                    problems.append(f"{path} ({layer_name}) includes {included} ({target_name}), a higher layer")
    return problems


def check_libraries(dot_file):
    problems = []
    names = {}
    edges = []
    with open(dot_file, encoding="utf-8") as f:
        for line in f:
            node = re.match(r'\s*"(node\d+)"\s*\[\s*label\s*=\s*"([^"]+)"', line)
            if node:
                names[node.group(1)] = node.group(2)
                continue
            edge = re.match(r'\s*"(node\d+)"\s*->\s*"(node\d+)"', line)
            if edge:
                edges.append((edge.group(1), edge.group(2)))
    graph = {}
    for a, b in edges:
        la, lb = names.get(a), names.get(b)
        if la is None or lb is None or not la.startswith("qvnt_") and la != "quorvant":
            continue
        graph.setdefault(la, set()).add(lb)
        layer_a, layer_b = library_layer(la), library_layer(lb)
        if layer_a is not None and layer_b is not None and layer_b > layer_a:
            problems.append(f"library {la} (layer {layer_a}) links {lb} (layer {layer_b}), a higher layer")
    # Cycles, by depth-first search.
    state = {}

    def visit(node, stack):
        state[node] = 1
        for following in sorted(graph.get(node, ())):
            if state.get(following) == 1:
                cycle = stack[stack.index(following):] + [following] if following in stack else [node, following]
                problems.append("library cycle: " + " -> ".join(cycle))
            elif state.get(following) is None:
                visit(following, stack + [following])
        state[node] = 2

    for node in sorted(graph):
        if state.get(node) is None:
            visit(node, [node])
    return problems, graph


def self_test():
    """The check itself catches an upward include and an upward link."""
    import tempfile
    with tempfile.TemporaryDirectory() as scratch:
        os.makedirs(os.path.join(scratch, "platform"))
        os.makedirs(os.path.join(scratch, "Common"))
        with open(os.path.join(scratch, "platform", "low.cpp"), "w") as f:
            f.write('#include "Common/high.h"\n')
        with open(os.path.join(scratch, "Common", "high.h"), "w") as f:
            f.write('#include "platform/low.h"\n')
        os.makedirs(os.path.join(scratch, "Service", "volumes"))
        with open(os.path.join(scratch, "Service", "volumes", "volume.cpp"), "w") as f:
            f.write('#include "Service/afp/afp_session.h"\n#include "Service/catalog/node.h"\n')
        problems = sorted(check_includes(scratch))
        if len(problems) != 2 or "platform/low.cpp" not in problems[1] or "Service/volumes/volume.cpp" not in problems[0]:
            print("self test: an upward include was not caught:", problems)
            return False
        dot = os.path.join(scratch, "graph.dot")
        with open(dot, "w") as f:
            f.write('"node0" [ label = "qvnt_platform" ];\n"node1" [ label = "qvnt_common" ];\n'
                    '"node0" -> "node1"\n"node1" -> "node0"\n')
        link_problems, _ = check_libraries(dot)
        if not any("higher layer" in p for p in link_problems) or not any("cycle" in p for p in link_problems):
            print("self test: an upward link or a cycle was not caught:", link_problems)
            return False
    return True


def main():
    if not self_test():
        return 1
    source, dot_file = sys.argv[1], sys.argv[2]
    problems = check_includes(source)
    library_problems, graph = check_libraries(dot_file)
    problems += library_problems
    print("Libraries and what they link (lowest layer first):")
    for name in sorted(graph, key=lambda n: (library_layer(n) if library_layer(n) is not None else 9, n)):
        project = sorted(n for n in graph[name] if n.startswith("qvnt_"))
        print(f"  [{library_layer(name)}] {name} -> {', '.join(project) if project else '(platform libraries only)'}")
    for problem in problems:
        print("LAYER VIOLATION: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
