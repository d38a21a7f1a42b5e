# The QDS health strip against the raw canvas drawing the same lines and
# pixels, over a full and a short log; the log dialog's list repainted over a
# full and a short log.
add_executable(qds_visuals_bench ${CMAKE_CURRENT_SOURCE_DIR}/qds_visuals_bench.cpp)
target_link_libraries(qds_visuals_bench PRIVATE ttQDS benchmark::benchmark tarvo_warnings)
