# Runs the test suite of one configured build and sums it up; sourced by scripts/test and
# scripts/stress-test.
#
#   run_suite PRESET [CTEST_OPTION...]
#
# Runs ctest with the test preset PRESET and the options given, and sets SUITE_PASSED,
# SUITE_FAILED, SUITE_SKIPPED, SUITE_SECONDS and SUITE_FAILURES (the names of the tests that
# failed, one per line). Returns ctest's status. A JUnit report of the run is left in the build
# folder as suite.xml.

run_suite() {
    local preset=$1
    shift
    local report
    report="$(pwd)/build/${preset#ci-}/suite.xml"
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

# "N passed, N failed, N skipped", the figures of the last run_suite.
suite_figures() {
    echo "$SUITE_PASSED passed, $SUITE_FAILED failed, $SUITE_SKIPPED skipped"
}
