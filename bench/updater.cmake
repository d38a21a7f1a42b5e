# The updater's start-up and run on a small list against starting /bin/true
# and a plain cp of the same files, measured in the same run.
add_executable(updater_bench ${CMAKE_CURRENT_SOURCE_DIR}/updater_bench.cpp)
target_link_libraries(updater_bench PRIVATE tarvo_testing tvPlatform benchmark::benchmark
                      tarvo_warnings)
add_dependencies(updater_bench TarvoUpdater verstamp)
