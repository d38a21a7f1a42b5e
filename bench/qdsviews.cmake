# Opening 1,000 cached views from the disk cache against ReadEntry plus the
# document parse of the same entries.
add_executable(qds_views_bench ${CMAKE_CURRENT_SOURCE_DIR}/qds_views_bench.cpp)
target_link_libraries(qds_views_bench PRIVATE ttQDS benchmark::benchmark tarvo_warnings)
