# The demo terminal: start to the loaded state with a warm disk cache against
# a cold one, and a wheel step of its chart at 1e5 candles against a full
# repaint of the same chart window, each pair measured in the same run.
add_executable(demo_bench ${CMAKE_CURRENT_SOURCE_DIR}/demo_bench.cpp)
target_link_libraries(demo_bench PRIVATE ttQDS tvCharts tarvo_testing tvPlatform
                                         benchmark::benchmark tarvo_warnings)
add_dependencies(demo_bench tarvo_demo)
