# DNS-SD against real avahi-daemons in private network namespaces (needs root;
# skipped where the machine refuses network namespaces).
add_executable(dnssd_probe ${CMAKE_CURRENT_LIST_DIR}/dnssd_probe.cpp)
target_link_libraries(dnssd_probe PRIVATE halvena_dnssd)
foreach(case no_bus roundtrip collision serve)
  add_test(NAME dnssd_${case}
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/test_dnssd.sh ${case} $<TARGET_FILE:dnssd_probe> $<TARGET_FILE:halvena-tool>)
  set_tests_properties(dnssd_${case} PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endforeach()
add_test(NAME dnssd_race COMMAND ${CMAKE_CURRENT_LIST_DIR}/test_dnssd_race.sh ${CMAKE_BINARY_DIR} $<TARGET_FILE:halvena-tool>)
set_tests_properties(dnssd_race PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
