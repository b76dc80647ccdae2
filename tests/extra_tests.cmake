# Script-driven tests.
add_test(NAME fuzz_targets COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/run_fuzzers.sh ${CMAKE_BINARY_DIR}/fuzz)
set_tests_properties(fuzz_targets PROPERTIES TIMEOUT 1800 RUN_SERIAL TRUE)
