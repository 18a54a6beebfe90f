#!/usr/bin/env python3
"""Checks that every relative link of README.md and docs/*.md resolves.

A link is a Markdown link "[text](target)"; a target without a scheme
("http:", "mailto:"…) is a path relative to the page, optionally followed by
"#anchor" (the anchor is not checked, the file is). A link that names no
file, or a file that is not there, is reported with its page and line.

    check_doc_links.py ROOT        check the tree
    check_doc_links.py --self-test check that planted faults are found
"""
import os
import re
import sys
import tempfile

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def pages_of(root):
    pages = [os.path.join(root, "README.md")]
    docs = os.path.join(root, "docs")
    for folder, _, files in os.walk(docs):
        pages += [os.path.join(folder, f) for f in sorted(files) if f.endswith(".md")]
    return [p for p in pages if os.path.isfile(p)]


def broken_links(root):
    broken = []
    for page in pages_of(root):
        in_code = False
        with open(page) as f:
            for number, line in enumerate(f, 1):
                if line.startswith("```"):
                    in_code = not in_code
                if in_code:
                    continue
                for target in LINK.findall(line):
                    if SCHEME.match(target) or target.startswith("#"):
                        continue
                    path = target.split("#", 1)[0]
                    resolved = os.path.normpath(os.path.join(os.path.dirname(page), path))
                    if not path or not os.path.exists(resolved):
                        broken.append(f"{os.path.relpath(page, root)}:{number}: {target}")
    return broken


def self_test():
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "docs"))
        with open(os.path.join(root, "README.md"), "w") as f:
            f.write("[fine](docs/a.md) [web](https://example.org) [gone](docs/b.md)\n"
                    "```\n[in code](nowhere.md)\n```\n")
        with open(os.path.join(root, "docs", "a.md"), "w") as f:
            f.write("[back](../README.md#top) [up](../missing/c.md)\n")
        found = broken_links(root)
        expected = ["README.md:1: docs/b.md", "docs/a.md:1: ../missing/c.md"]
        if found != expected:
            print(f"planted faults: expected {expected}, found {found}", file=sys.stderr)
            return 1
    return 0


def main(argv):
    if argv == ["--self-test"]:
        return self_test()
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    broken = broken_links(argv[0])
    for line in broken:
        print(f"broken link: {line}", file=sys.stderr)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
