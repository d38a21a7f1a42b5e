# The data-bound grid over a view of 1e6 records: a header click (input to
# painted view) against std::stable_sort of the same (key, index) pairs, and
# copying the whole view against the data layer's text exporter alone.
add_executable(mdsgrid_bench ${CMAKE_CURRENT_SOURCE_DIR}/mdsgrid_bench.cpp)
target_link_libraries(mdsgrid_bench PRIVATE tvGrid benchmark::benchmark tarvo_warnings)
