# One terminal search over 100,000 "SECURITIES" rows against a linear SelectA
# by code.
add_executable(qds_search_bench ${CMAKE_CURRENT_SOURCE_DIR}/qds_search_bench.cpp)
target_link_libraries(qds_search_bench PRIVATE ttQDS benchmark::benchmark tarvo_warnings)
