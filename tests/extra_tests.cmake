# Script-driven tests.
add_test(NAME fuzz_targets COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/run_fuzzers.sh ${CMAKE_BINARY_DIR}/fuzz)
set_tests_properties(fuzz_targets PROPERTIES TIMEOUT 1800 RUN_SERIAL TRUE)
add_test(NAME tool_package COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/packages/test_tool_package.sh $<TARGET_FILE:halvena-tool>)
add_test(NAME tool_mediainfo COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/media/test_mediainfo.sh $<TARGET_FILE:halvena-tool> ${CMAKE_BINARY_DIR}/media-fixtures)
add_test(NAME tool_package_build COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/packages/test_tool_package_build.sh $<TARGET_FILE:halvena-tool>)
add_test(NAME read_ahead_race COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/threads/test_read_ahead_race.sh ${CMAKE_BINARY_DIR})
set_tests_properties(read_ahead_race PROPERTIES TIMEOUT 600)
