# Runs the test suite of one configured build and sums it up; sourced by scripts/test and
# scripts/stress-test.
#
#   run_suite PRESET [CTEST_OPTION...]
#
# Runs ctest with the test preset PRESET and the options given, and sets SUITE_PASSED,
# SUITE_FAILED, SUITE_SKIPPED, SUITE_SECONDS and SUITE_FAILURES (the names of the tests that
# failed, one per line). Returns ctest's status. A JUnit report of the run is left in the build
# folder as suite.xml, named by SUITE_REPORT.

run_suite() {
    local preset=$1
    shift
    SUITE_REPORT="$(pwd)/build/${preset#ci-}/suite.xml"
    local report=$SUITE_REPORT
    rm -f "$report"
    local start=$SECONDS status=0
    ctest --preset "$preset" --output-junit "$report" "$@" || status=$?
    SUITE_SECONDS=$((SECONDS - start))
    local tests=0 failures=0 skipped=0 disabled=0
    if [ -f "$report" ]; then
        tests=$(junit_count tests "$report")
        failures=$(junit_count failures "$report")
        skipped=$(junit_count skipped "$report")
        disabled=$(junit_count disabled "$report")
        SUITE_FAILURES=$(grep -o '<testcase name="[^"]*"[^>]*status="fail"' "$report" |
            sed 's/<testcase name="\([^"]*\)".*/\1/' || true)
    else
        # ctest did not get as far as running tests.
        failures=1
        SUITE_FAILURES="(ctest ended with status $status before it reported)"
    fi
    SUITE_SKIPPED=$((skipped + disabled))
    SUITE_FAILED=$failures
    SUITE_PASSED=$((tests - failures - SUITE_SKIPPED))
    return "$status"
}

# The count ATTRIBUTE of the JUnit report's test suite.
junit_count() {
    grep -o -m1 "$1=\"[0-9]*\"" "$2" | grep -o '[0-9]\+'
}

# The output of each failed test of the report REPORT, from gtest's first "Failure"
# line (or its last lines) on, at most 30 lines a test: the summary's reason for each failure.
suite_failure_output() {
    python3 - "$1" <<'PYTHON'
import sys
import xml.etree.ElementTree as tree

for case in tree.parse(sys.argv[1]).iter("testcase"):
    if case.get("status") != "fail":
        continue
    lines = (case.findtext("system-out") or "").splitlines()
    first = next((i for i, line in enumerate(lines) if "Failure" in line), max(len(lines) - 30, 0))
    print(f"--- {case.get('name')}")
    print("\n".join(lines[first:first + 30]))
PYTHON
}

# "N passed, N failed, N skipped", the figures of the last run_suite.
suite_figures() {
    echo "$SUITE_PASSED passed, $SUITE_FAILED failed, $SUITE_SKIPPED skipped"
}
