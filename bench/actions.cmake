# Context actions: one idle refresh of 200 actions with enablers over a
# browser with 10,000 selected records, against matching the same compiled
# filters over the same records in a hand loop.
add_executable(actions_bench ${CMAKE_CURRENT_SOURCE_DIR}/actions_bench.cpp)
target_link_libraries(actions_bench PRIVATE tvAction benchmark::benchmark tarvo_warnings)
# The bench counts allocations with its own operator new over malloc, which
# GCC takes for a mismatch once both are inlined into one function.
target_compile_options(actions_bench PRIVATE -Wno-mismatched-new-delete)
