"""Fails on any include that reaches up a layer.

base < platform < runtime < models < app_state < domain modules < lib < shell.
Domain modules (every other folder of src/) may use each other.
"""
import os
import re
import sys

RANK = {"base": -1, "platform": 0, "runtime": 1, "models": 2, "app_state": 3, "lib": 5, "shell": 6}
DOMAIN = 4
INCLUDE = re.compile(r'^\s*#\s*include\s+"(([^"/]+)/[^"]*)"')
# Vocabulary every layer speaks: errors as values.
EVERYWHERE = {"runtime/result.h"}


def rank(folder):
    return RANK.get(folder, DOMAIN)


def main(src):
    bad = []
    for root, _, files in os.walk(src):
        rel = os.path.relpath(root, src)
        if rel == ".":
            continue
        layer = rel.split(os.sep)[0]
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(root, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or m.group(1) in EVERYWHERE or m.group(2) not in os.listdir(src):
                        continue
                    if rank(m.group(2)) > rank(layer):
                        bad.append(f"{os.path.relpath(path, src)}:{number}: {layer} includes {m.group(1)}")
    for line in bad:
        print(line)
    print(f"{0 if bad else 1} passed, {1 if bad else 0} failed")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
