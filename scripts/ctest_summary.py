#!/usr/bin/env python3
"""The test command's closing summary, from the JUnit files that CTest writes
(ctest --output-junit): each run's count of passed, failed and skipped cases, every skipped
case by name with the reason it gave, every failed case by name with what it said of its
failure, and, last, one line with the counts of all runs. The failures come last but for
the counts because a CI log is read from its end: CTest's own output of a failed case is
hundreds of lines above by then.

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
# Where a failed case says why: a gtest assertion ("<file>:<line>: Failure", "unknown file:
# Failure" for an exception), a sanitizer's report, or a program's own error line
# ("velmora_demo: the update failed").
FAILURE_START = re.compile(r"(: Failure$|(ERROR|WARNING): (Address|Leak|Thread|Memory)Sanitizer|runtime error: |"
                           r"^[\w.-]+: (error\b|.*\bfailed\b))")
# Lines kept of each failure, failures kept of each case, and characters of each line: an
# assertion may stream a whole service log, which the case's own output above still holds.
FAILURE_LINES = 8
FAILURES_PER_CASE = 3
LINE_CHARACTERS = 400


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


def failure_excerpt(output, message):
    """The lines of a failed case's output that say why it failed: each gtest failure or
    sanitizer report with the lines after it, cut; else its last lines, and CTest's own
    word for the failure (a time-out says only that)."""
    lines = output.splitlines()
    excerpt = []
    found = 0
    i = 0
    while i < len(lines) and found < FAILURES_PER_CASE:
        if not FAILURE_START.search(lines[i]):
            i += 1
            continue
        found += 1
        end = i + 1
        while end < len(lines) and end - i < FAILURE_LINES and not lines[end].startswith("[ "):
            if FAILURE_START.search(lines[end]):
                break
            end += 1
        excerpt += lines[i:end]
        i = end
    if not excerpt:
        excerpt = [line for line in lines if line.strip()][-FAILURE_LINES:]
        if message:
            excerpt.append("(CTest: %s)" % message)
    return [line if len(line) <= LINE_CHARACTERS else line[:LINE_CHARACTERS] + " [...]" for line in excerpt]


def read_run(path):
    """(passed, failed, [(case, reason) of each skipped case], [(case, excerpt) of each failed
    case]) of one CTest JUnit file."""
    passed, failed, skipped, failures = 0, 0, [], []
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
            marker = case.find("failure")
            failures.append((case.get("name"), failure_excerpt(case.findtext("system-out") or "",
                                                               marker.get("message", "") if marker is not None else "")))
    return passed, failed, skipped, failures


def counts(passed, failed, skipped):
    return "%d passed, %d failed, %d skipped" % (passed, failed, skipped)


def main(arguments):
    if not arguments or any("=" not in argument for argument in arguments):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    total = [0, 0, 0]
    all_skipped = []
    all_failures = []
    lines = []
    for argument in arguments:
        name, path = argument.split("=", 1)
        try:
            passed, failed, skipped, failures = read_run(path)
        except (OSError, ElementTree.ParseError) as error:
            print("ctest_summary.py: cannot read the results of %s (%s): %s" % (name, path, error), file=sys.stderr)
            return 2
        lines.append("%s: %s" % (name, counts(passed, failed, len(skipped))))
        all_skipped += [(name, case, reason) for case, reason in skipped]
        all_failures += [(name, case, excerpt) for case, excerpt in failures]
        total = [total[0] + passed, total[1] + failed, total[2] + len(skipped)]
    if all_skipped:
        print("== skipped tests (%d), with their reasons" % len(all_skipped))
        for name, case, reason in all_skipped:
            print("  %s: %s: %s" % (name, case, reason or "(no reason given)"))
    if all_failures:
        print("== failed tests (%d), with what each said of its failure" % len(all_failures))
        for name, case, excerpt in all_failures:
            print("  %s: %s" % (name, case))
            for line in excerpt:
                print("    " + line)
    for line in lines:
        print(line)
    print("ctest: %s" % counts(*total))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
