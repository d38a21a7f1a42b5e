# libttBase.so: the host's base unit as far as the libraries use it (the debug
# switch).
tarvo_library(ttBase SHARED
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ttBase.cpp)
