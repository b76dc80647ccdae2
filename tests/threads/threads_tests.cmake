# Race drivers: built only in the thread-sanitizer folder (scripts/sanitizer-tree.sh),
# where the scripts beside them run them.
add_executable(activity_race EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/activity_race.cpp)
target_link_libraries(activity_race PRIVATE halvena_sharing)
add_executable(read_ahead_race EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/read_ahead_race.cpp)
target_link_libraries(read_ahead_race PRIVATE halvena_media)
