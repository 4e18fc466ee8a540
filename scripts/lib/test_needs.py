#!/usr/bin/env python3
"""What the CTest entries that match a pattern need built, tree by tree.

    test_needs.py [-R REGEX] TREE... [--tools TREE...]

For every configured build tree given before --tools, lists (through `ctest --show-only`)
the entries that match REGEX (all, without -R), and takes what each one needs:
the files its command line names and its REQUIRED_FILES (quiv_test_needs in
cmake/QuivTesting.cmake), wherever they are outputs of one of the trees. An
entry without REQUIRED_FILES that names no output at all, or names a tree's
top folder, needs that whole tree ("all"); one with REQUIRED_FILES needs no
more than they and its command line name. The trees after
--tools are searched for outputs only (the host build, whose tools the
Windows tests run): their own entries are not listed.

Prints one line per tree: "TREE COUNT TARGET..." (TREE as given) with COUNT the entries of
that tree that match and the Ninja targets to build there (a tree with
targets but no entries of its own holds tools that another tree's tests
run). Exits 1 with a message when REGEX matches no entry in any tree."""
import json
import os
import subprocess
import sys


def ctest_entries(tree, regex):
    command = ["ctest", "--test-dir", tree, "--show-only=json-v1"]
    if regex is not None:
        command += ["-R", regex]
    listing = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(listing).get("tests", [])


def ninja_outputs(tree):
    listing = subprocess.run(["ninja", "-C", tree, "-t", "targets", "all"], check=True, capture_output=True,
                             text=True).stdout
    return {line.rsplit(": ", 1)[0] for line in listing.splitlines() if ": " in line}


def required_files(entry):
    for prop in entry.get("properties", []):
        if prop["name"] == "REQUIRED_FILES":
            value = prop["value"]
            return value if isinstance(value, list) else [value]
    return []


def main(argv):
    regex = None
    if argv[:1] == ["-R"]:
        regex, argv = argv[1], argv[2:]
    tool_trees = []
    if "--tools" in argv:
        at = argv.index("--tools")
        argv, tool_trees = argv[:at], argv[at + 1:]
    given = {os.path.realpath(t): t for t in tool_trees + argv}  # printed as given
    run_trees = [os.path.realpath(t) for t in argv]
    trees = run_trees + [os.path.realpath(t) for t in tool_trees if os.path.realpath(t) not in run_trees]
    outputs = {tree: ninja_outputs(tree) for tree in trees}
    counts = {tree: 0 for tree in trees}
    needs = {tree: set() for tree in trees}

    def owner(path):
        path = os.path.realpath(path)
        for tree in trees:
            if path == tree:
                return tree, None
            relative = os.path.relpath(path, tree)
            if not relative.startswith("..") and relative in outputs[tree]:
                return tree, relative
        return None, None

    for tree in run_trees:
        for entry in ctest_entries(tree, regex):
            counts[tree] += 1
            required = required_files(entry)
            named = 0
            for item in (entry.get("command") or []) + required:
                where, target = owner(item)
                if where is None:
                    continue
                if target is None and not required:
                    target = "all"  # handed a whole tree and no list of what it takes from it
                if target is not None:
                    needs[where].add(target)
                    named += 1
            if named == 0 and not required:
                needs[tree].add("all")  # names nothing built: what it runs is unknown

    if regex is not None and sum(counts.values()) == 0:
        print(f"scripts/test: no test matches -R '{regex}' (ctest -N lists the tests of a build tree)",
              file=sys.stderr)
        return 1
    for tree in trees:
        targets = ["all"] if "all" in needs[tree] else sorted(needs[tree])
        print(given[tree], counts[tree], *targets)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
