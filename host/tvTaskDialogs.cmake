# libtvTaskDialogs.so: the host's task dialogs (texts, icon, buttons, check box,
# read-only widgets) with scripted, console and non-interactive services.
tarvo_library(tvTaskDialogs SHARED
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tvTaskDialogs.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tvTaskDialogsWindow.cpp
  LINK tvControls tvPlatform)

tarvo_test(tvTaskDialogs_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/tvTaskDialogs_test.cpp
  LINK tvTaskDialogs tarvo_pixel_testing)
