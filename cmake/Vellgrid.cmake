include(GoogleTest)

# vg_library(<name> SOURCES ... [DEPS ...]) builds the static library vg_<name>, with src/ as
# its include root so code includes "util/json.hpp", "core/config.hpp", ...
function(vg_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vg_${name} STATIC ${ARG_SOURCES})
  target_include_directories(vg_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(vg_${name} PUBLIC ${ARG_DEPS})
endfunction()

# vg_test(<name> LABEL unit|kernel|e2e SOURCES ... [LIBS ...] [ONE_PROCESS]) builds one
# GoogleTest executable and registers each of its tests with ctest under the label; with
# ONE_PROCESS the executable is one ctest test instead, for suites that share a fixture
# expensive to start (it is started once per process). Kernel and e2e tests skip themselves
# (GTEST_SKIP) when not run as root.
function(vg_test name)
  cmake_parse_arguments(ARG "ONE_PROCESS" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    VG_BINARY="${PROJECT_BINARY_DIR}/vellgrid"
    VG_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(ARG_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
  else()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()

# vg_add_subsystem_folders(): adds every subfolder of the calling folder that has a
# CMakeLists.txt. Under tests/, bench/ and fuzz/ each subsystem owns a folder of its own.
function(vg_add_subsystem_folders)
  file(GLOB _children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(_child IN LISTS _children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endfunction()
