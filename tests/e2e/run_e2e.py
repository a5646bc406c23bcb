#!/usr/bin/env python3
"""Runs the end-to-end tests (tests/e2e/test_*.py) against a built agent.

  run_e2e.py --exe build/native/src/main/velmora-agent
  run_e2e.py --exe build/windows/src/main/velmora-agent.exe --wine tools/wine-run

Tests run in parallel threads. The last line is "N passed, N failed"; the exit
status is 1 when a test failed.
"""

import argparse
import concurrent.futures
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import harness  # noqa: E402


def flatten(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from flatten(item)
        else:
            yield item


def run_one(test):
    result = unittest.TestResult()
    test.run(result)
    return test, result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True, help="the built velmora-agent")
    ap.add_argument("--wine", help="tools/wine-run, for the Windows exe")
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("-k", dest="pattern", help="only tests whose id contains this")
    ap.add_argument("-v", dest="verbose", action="store_true", help="a line per test")
    opts = ap.parse_args()

    harness.AGENT = harness.Agent(opts.exe, opts.wine)
    loader = unittest.TestLoader()
    suite = loader.discover(HERE, pattern="test_*.py", top_level_dir=HERE)
    tests = list(flatten(suite))
    # A module that fails to import shows up as a test that fails.
    if opts.pattern:
        tests = [t for t in tests if opts.pattern in t.id()]

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.jobs)) as pool:
        done = list(pool.map(run_one, tests))

    passed = failed = 0
    for test, result in sorted(done, key=lambda d: d[0].id()):
        problems = result.errors + result.failures + [
            (t, "unexpected success") for t in result.unexpectedSuccesses]
        if problems:
            failed += 1
            for t, text in problems:
                print(f"FAIL {t.id()}\n{text}", flush=True)
        elif result.skipped:
            for t, why in result.skipped:
                print(f"skip {t.id()}: {why}")
        else:
            passed += 1
            if opts.verbose:
                print(f"ok   {test.id()}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or not tests else 0


if __name__ == "__main__":
    sys.exit(main())
