# libtvControls.so: the terminal's control library as the toolkit uses it (the
# bordered control base, the scroll bar, location pairs, extended collections,
# popup menus, the edit-control model, forms, the standard controls (labels,
# memos, tool bars, tabs, the virtual list, timers, the save dialog) and the
# standard actions). It builds on the platform's component core and window
# system.
tarvo_library(tvControls SHARED
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tvControls.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tvControlsScrollBar.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tvControlsEdit.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tvControlsForms.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tvControlsStd.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tvSaveDialogWindow.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tvControlsActions.cpp
  LINK tvPlatformUI tvPlatform)

tarvo_test(tvControls_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/tvControls_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/tvControlsScrollBar_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/tvControlsEdit_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/tvControlsEditControl_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/tvControlsDrag_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/tvControlsForms_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/tvControlsMenu_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/tvControlsStd_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/tvControlsActions_test.cpp
  LINK tvControls tarvo_pixel_testing)
