#!/usr/bin/env python3
"""Adds up the results of one or more build trees into "N passed, N failed".

A test program that wrote a GoogleTest report counts with its cases; a CTest
entry without a report (a script test, or a program that died before writing
one) counts as one case with the entry's own result."""
import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def cases_from_gtest(report):
    passed = failed = 0
    failures = []
    for case in ET.parse(report).getroot().iter("testcase"):
        if case.get("result", "completed") == "skipped" or case.find("skipped") is not None:
            continue
        if case.find("failure") is not None:
            failed += 1
            failures.append(f"{case.get('classname')}.{case.get('name')}")
        else:
            passed += 1
    return passed, failed, failures


def main(trees):
    passed = failed = 0
    failures = []
    for tree in map(Path, trees):
        junit = tree / "ctest-junit.xml"
        if not junit.exists():
            print(f"{tree}: no CTest results", file=sys.stderr)
            failed += 1
            continue
        for entry in ET.parse(junit).getroot().iter("testcase"):
            name = entry.get("name")
            status = entry.get("status", "run")
            if status == "notrun" and entry.find("skipped") is not None:
                continue
            entry_failed = entry.find("failure") is not None or status == "fail"
            report = tree / "test-reports" / f"{name}.xml"
            if report.exists() and not entry_failed:
                p, f, names = cases_from_gtest(report)
                passed += p
                failed += f
                failures += [f"{tree.name}/{name}: {n}" for n in names]
            elif report.exists():
                p, f, names = cases_from_gtest(report)
                passed += p
                failed += max(f, 1)
                failures += [f"{tree.name}/{name}: {n}" for n in names] or [f"{tree.name}/{name}"]
            elif entry_failed:
                failed += 1
                failures.append(f"{tree.name}/{name}")
            else:
                passed += 1
    for name in failures:
        print(f"FAILED: {name}")
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
