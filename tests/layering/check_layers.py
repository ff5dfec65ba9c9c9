"""Fails on any include that reaches up a layer, on any cycle of folders,
and on any namespace a file opens that is not its folder's.

Layers, lowest first:
    base < platform < runtime < models < domain < app < shell < the program
The base layer is base/ (the text rules) and urls/ (the URL rules, which
use the text rules). The domain layer is every folder of src/ not named in LAYERS (one folder per
module), so a new module needs no entry here. The app layer is app_state/ and
commands/. Folders of one layer may include each other, but never in a cycle.

A file under src/<folder>/ declares in mirava::<folder> (or a namespace
nested in it), base/ in mirava itself: the vocabulary every layer uses
unqualified. Anonymous namespaces and namespace aliases may appear
anywhere; files at the top of src/ (main.cpp) are held to no namespace.
"""
import os
import re
import sys

LAYERS = [["base", "urls"], ["platform"], ["runtime"], ["models"], None, ["app_state", "commands"], ["shell"]]
DOMAIN = LAYERS.index(None)
PROGRAM = len(LAYERS)  # src/main.cpp and anything else at the top of src/
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
ROOT_NAMESPACE = "mirava"
ROOT_FOLDER = "base"  # the one folder whose namespace is the root itself
NAMESPACE_OPEN = re.compile(r"\bnamespace\s+([A-Za-z_][\w:]*\s*)?\{")
CODE_NOISE = re.compile(r"""//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'""", re.S)


def rank(folder):
    for index, names in enumerate(LAYERS):
        if names and folder in names:
            return index
    return DOMAIN


def layer_name(index):
    if index == PROGRAM:
        return "program"
    return "domain" if index == DOMAIN else "/".join(LAYERS[index])


def includes(src):
    """(file, line number, including folder, included folder, include text)
    for every include of a file under one of src/'s folders."""
    folders = {name for name in os.listdir(src) if os.path.isdir(os.path.join(src, name))}
    for root, _, files in os.walk(src):
        rel = os.path.relpath(root, src)
        folder = None if rel == "." else rel.split(os.sep)[0]
        for name in sorted(files):
            if not name.endswith((".h", ".hpp", ".cpp", ".cc", ".inc")):
                continue
            path = os.path.join(root, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or "/" not in m.group(1):
                        continue
                    target = m.group(1).split("/")[0]
                    if target in folders and target != folder:
                        yield os.path.relpath(path, src), number, folder, target, m.group(1)


def source_files(src):
    """(path, top folder) of every source file in one of src/'s folders."""
    for root, _, files in os.walk(src):
        rel = os.path.relpath(root, src)
        if rel == ".":
            continue
        for name in sorted(files):
            if name.endswith((".h", ".hpp", ".cpp", ".cc", ".inc")):
                yield os.path.join(root, name), rel.split(os.sep)[0]


def without_comments_and_strings(text):
    """The text with comments and literals blanked, line breaks kept, so
    that what is left is code at the same line numbers."""
    return CODE_NOISE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def namespace_opens(text):
    """(line number, full name) of every named namespace the text opens, the
    name joined to those of the named namespaces around it."""
    code = without_comments_and_strings(text)
    stack, opens = [], []  # the name each open brace opened, or None
    position = 0
    for m in re.finditer(r"[{}]", code):
        brace = m.start()
        if code[brace] == "}":
            if stack:
                stack.pop()
            continue
        opening = None
        for candidate in NAMESPACE_OPEN.finditer(code, position, brace + 1):
            opening = candidate
        position = brace + 1
        if not opening or opening.end() != brace + 1:
            stack.append(None)
            continue
        name = (opening.group(1) or "").strip()
        stack.append(name)
        if name:
            outer = [part for part in stack[:-1] if part]
            opens.append((code.count("\n", 0, opening.start()) + 1, "::".join(outer + [name])))
    return opens


def expected_namespace(folder):
    return ROOT_NAMESPACE if folder == ROOT_FOLDER else f"{ROOT_NAMESPACE}::{folder}"


def namespace_fits(name, folder, folders):
    expected = expected_namespace(folder)
    if name == expected:
        return True
    if not name.startswith(expected + "::"):
        return False
    # Inside the root, base may nest namespaces of its own, but none that
    # belongs to a folder.
    return folder != ROOT_FOLDER or name.split("::")[1] not in folders


def namespace_problems(src):
    folders = {name for name in os.listdir(src) if os.path.isdir(os.path.join(src, name))}
    problems = []
    for path, folder in source_files(src):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for number, name in namespace_opens(text):
            if not namespace_fits(name, folder, folders):
                problems.append(f"{os.path.relpath(path, src)}:{number}: opens namespace {name}; a file of "
                                f"src/{folder}/ declares in {expected_namespace(folder)}")
    return problems


def find_cycles(edges):
    """Every strongly connected group of more than one folder, sorted."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(edges.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                group.append(top)
                if top == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return sorted(groups)


def check(src):
    problems = []
    edges, where = {}, {}
    for path, number, folder, target, text in includes(src):
        own = PROGRAM if folder is None else rank(folder)
        theirs = rank(target)
        if theirs > own:
            problems.append(f"{path}:{number}: {layer_name(own)} ({folder or 'src'}) includes {text} "
                            f"from the {layer_name(theirs)} layer above it")
        elif theirs == own and folder is not None:
            edges.setdefault(folder, set()).add(target)
            where.setdefault((folder, target), f"{path}:{number}")
    for group in find_cycles(edges):
        links = [f"{a} -> {b} ({where[(a, b)]})" for a in group for b in sorted(edges.get(a, ())) if b in group]
        problems.append("folder cycle " + " <-> ".join(group) + ": " + "; ".join(links))
    return problems + namespace_problems(src)


def main(src):
    problems = check(src)
    for line in problems:
        print(line)
    print(f"{0 if problems else 1} passed, {1 if problems else 0} failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
