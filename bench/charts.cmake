# The chart model: feeding, zooming and scrolling a chart of a million items
# against the same on a thousand, and Fill against copying the items.
add_executable(chart_model_bench ${CMAKE_CURRENT_SOURCE_DIR}/chart_model_bench.cpp)
target_link_libraries(chart_model_bench PRIVATE tvCharts benchmark::benchmark tarvo_warnings)
