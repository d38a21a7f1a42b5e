# The chart model: feeding, zooming and scrolling a chart of a million items
# against the same on a thousand, and Fill against copying the items.
add_executable(chart_model_bench ${CMAKE_CURRENT_SOURCE_DIR}/chart_model_bench.cpp)
target_link_libraries(chart_model_bench PRIVATE tvCharts benchmark::benchmark tarvo_warnings)

# Chart painting on a full-HD window on each back end: a million candles
# against a thousand, and one frame against its primitives drawn straight
# with Cairo and Pango (the reference, so this benchmark speaks to Cairo).
find_package(PkgConfig REQUIRED)
pkg_check_modules(TARVO_BENCH_CHART_GFX REQUIRED IMPORTED_TARGET cairo pangocairo)
add_executable(chart_paint_bench ${CMAKE_CURRENT_SOURCE_DIR}/chart_paint_bench.cpp)
target_link_libraries(chart_paint_bench PRIVATE tvCharts PkgConfig::TARVO_BENCH_CHART_GFX
                                                benchmark::benchmark tarvo_warnings)
target_compile_definitions(chart_paint_bench
                           PRIVATE TARVO_FONTS_CONF="${CMAKE_SOURCE_DIR}/platform/gfx/fonts/fonts.conf")

# The chart's input with the ruler shown: a drag step and an appended item on
# a million items against a thousand, a cross-hair move against two copies of
# the client area.
add_executable(chart_input_bench ${CMAKE_CURRENT_SOURCE_DIR}/chart_input_bench.cpp)
target_link_libraries(chart_input_bench PRIVATE tvCharts benchmark::benchmark tarvo_warnings)
