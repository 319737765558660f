# diskmon_library(<name> SOURCES ... [DEPS ...])
# Creates the static library diskmon_<name> with the alias diskmon::<name>.
function(diskmon_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(diskmon_${name} STATIC ${ARG_SOURCES})
  add_library(diskmon::${name} ALIAS diskmon_${name})
  target_include_directories(diskmon_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(diskmon_${name} PUBLIC ${ARG_DEPS})
  # The tsan build runs only the concurrency tests: build just what they use.
  if(DISKMON_SANITIZE STREQUAL "thread")
    set_target_properties(diskmon_${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endfunction()

# diskmon_test(<name> SOURCES ... [DEPS ...] [CONCURRENCY])
# Registers a GoogleTest binary. Tests marked CONCURRENCY start threads and
# are also built and run under ThreadSanitizer; the others are skipped in
# the tsan build.
function(diskmon_test name)
  cmake_parse_arguments(ARG "CONCURRENCY" "" "SOURCES;DEPS" ${ARGN})
  if(DISKMON_SANITIZE STREQUAL "thread" AND NOT ARG_CONCURRENCY)
    return()
  endif()
  # The fuzz build compiles only the libraries its targets use.
  if(DISKMON_FUZZ OR NOT DISKMON_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  set(labels unit)
  if(ARG_CONCURRENCY)
    list(APPEND labels concurrency)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()

# diskmon_executable(<name> SOURCES ... DEPS ...): a program that the tsan
# build makes only when a concurrency test needs it.
function(diskmon_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(DISKMON_SANITIZE STREQUAL "thread")
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endfunction()
