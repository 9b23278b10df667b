#!/usr/bin/env python3
"""The test command's closing summary, from the JUnit files that CTest writes
(ctest --output-junit): each run's count of passed, failed and skipped cases, every skipped
case by name with the reason it gave, and, last, one line with the counts of all runs.

    ctest_summary.py NAME=JUNIT_FILE...

A case counts as skipped when CTest did not count it as run because it asked to be skipped
(gtest's "[  SKIPPED ]" through the SKIP_REGULAR_EXPRESSION that gtest_discover_tests sets,
or a SKIP_RETURN_CODE); cases that CTest could not run at all count as failed, and disabled
ones (the DISABLED_ helper cases of cross-process tests) as neither. A skipped gtest case's
reason is the text it gave GTEST_SKIP(); for other tests it is their last line of output.
Exits 2 when a file cannot be read.
"""
import re
import sys
import xml.etree.ElementTree as ElementTree

# gtest's line before the reason: "<file>:<line>: Skipped".
SKIP_LOCATION = re.compile(r"^.*:\d+: Skipped$")


def skip_reason(output):
    """The reason a skipped case gave, from its output ("" when it gave none)."""
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if not SKIP_LOCATION.match(line):
            continue
        reason = []
        for following in lines[i + 1:]:
            if following.startswith("[  SKIPPED ]"):
                break
            reason.append(following.strip())
        return " ".join(part for part in reason if part)
    # Not gtest's way of saying it: the last thing the test printed.
    printed = [line.strip() for line in lines if line.strip()]
    return printed[-1] if printed else ""


def read_run(path):
    """(passed, failed, [(case, reason) of each skipped case]) of one CTest JUnit file."""
    passed, failed, skipped = 0, 0, []
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        status = case.get("status")
        marker = case.find("skipped")
        if status == "run":
            passed += 1
        elif status == "disabled":
            continue
        elif status == "notrun" and marker is not None and marker.get("message", "").startswith("SKIP_"):
            skipped.append((case.get("name"), skip_reason(case.findtext("system-out") or "")))
        else:
            failed += 1
    return passed, failed, skipped


def counts(passed, failed, skipped):
    return "%d passed, %d failed, %d skipped" % (passed, failed, skipped)


def main(arguments):
    if not arguments or any("=" not in argument for argument in arguments):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    total = [0, 0, 0]
    all_skipped = []
    lines = []
    for argument in arguments:
        name, path = argument.split("=", 1)
        try:
            passed, failed, skipped = read_run(path)
        except (OSError, ElementTree.ParseError) as error:
            print("ctest_summary.py: cannot read the results of %s (%s): %s" % (name, path, error), file=sys.stderr)
            return 2
        lines.append("%s: %s" % (name, counts(passed, failed, len(skipped))))
        all_skipped += [(name, case, reason) for case, reason in skipped]
        total = [total[0] + passed, total[1] + failed, total[2] + len(skipped)]
    if all_skipped:
        print("== skipped tests (%d), with their reasons" % len(all_skipped))
        for name, case, reason in all_skipped:
            print("  %s: %s: %s" % (name, case, reason or "(no reason given)"))
    for line in lines:
        print(line)
    print("ctest: %s" % counts(*total))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
