# The grid: painting, hit tests and row setup at 1e7 rows against the same at
# 1e3 rows (fixed and variable heights), so that the cost follows what is
# visible, not the row count.
add_executable(grid_bench ${CMAKE_CURRENT_SOURCE_DIR}/grid_bench.cpp)
target_link_libraries(grid_bench PRIVATE tvGrid benchmark::benchmark tarvo_warnings)

# The full cell painter: a frame against the same cells drawn directly, and a
# wheel notch against a frame.
add_executable(grid_paint_bench ${CMAKE_CURRENT_SOURCE_DIR}/grid_paint_bench.cpp)
target_link_libraries(grid_paint_bench PRIVATE tvGrid benchmark::benchmark tarvo_warnings)
