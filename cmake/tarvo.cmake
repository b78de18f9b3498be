# Build helpers shared by every folder.

# Adds every CMakeLists.txt found below ROOT (not ROOT itself), shallowest first.
function(tarvo_add_tree root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS
       RELATIVE ${CMAKE_SOURCE_DIR}/${root} ${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(dir ${l} DIRECTORY)
    add_subdirectory(${CMAKE_SOURCE_DIR}/${root}/${dir} ${CMAKE_BINARY_DIR}/${root}/${dir})
  endforeach()
endfunction()

# tarvo_library(NAME DEPS dep...): a static library of the *.cpp files of this folder.
# The include root is src/, so headers are included as "base/error.h", "jix/model/workflow.h".
function(tarvo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# tarvo_test(NAME LABEL label DEPS dep... [SOURCES files]): one gtest program; its cases are
# registered with ctest under the given label (unit, docker or e2e).
function(tarvo_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "DEPS;SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
      TARVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TARVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "TARVO_RUNNER_BIN=$<TARGET_FILE:tarvo-runner>")
  # Only whole-program tests need the binary; unit tests build without it.
  if(ARG_LABEL STREQUAL "e2e")
    add_dependencies(${name} tarvo-runner)
  endif()
endfunction()

# tarvo_bench(NAME DEPS dep...): a Google Benchmark program of the given sources.
function(tarvo_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# tarvo_fuzz(NAME DEPS dep... SOURCES files): a libFuzzer target (clang only).
function(tarvo_fuzz name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# tarvo_test_each(PREFIX LABEL label DEPS dep... [EXCLUDE regex] [ONLY regex]): one gtest
# program per *_test.cpp file of this folder, named PREFIX_<file stem>, so that one broken file
# never blocks the others. Files whose stem matches EXCLUDE (or does not match ONLY) are left
# to other lines.
function(tarvo_test_each prefix)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT;EXCLUDE;ONLY" "DEPS" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(f IN LISTS files)
    get_filename_component(stem ${f} NAME_WE)
    if(ARG_EXCLUDE AND stem MATCHES "${ARG_EXCLUDE}")
      continue()
    endif()
    if(ARG_ONLY AND NOT stem MATCHES "${ARG_ONLY}")
      continue()
    endif()
    set(extra)
    if(ARG_TIMEOUT)
      set(extra TIMEOUT ${ARG_TIMEOUT})
    endif()
    tarvo_test(${prefix}_${stem} LABEL ${ARG_LABEL} DEPS ${ARG_DEPS} SOURCES ${f} ${extra})
  endforeach()
endfunction()
