# Input routed through the headless desktop with the idle monitor against
# without it.
add_executable(forms_bench ${CMAKE_CURRENT_SOURCE_DIR}/forms_bench.cpp)
target_link_libraries(forms_bench PRIVATE tvForms tvPlatformUI benchmark::benchmark tarvo_warnings)
