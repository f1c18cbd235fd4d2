# One static library per package. Sources are globbed so that adding a file to a
# package needs no edit here; the dependencies are listed explicitly so that
# src/<pkg>/CMakeLists.txt shows the architecture.
set(KORVANTA_WARNINGS -Wall -Wextra -Wpedantic)

# Files that call one platform's operating-system interfaces are listed as
# WINDOWS_SOURCES or POSIX_SOURCES and compiled only there; everything else
# (parsers and decisions included) is built and tested on every platform.
function(korvanta_package name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;WINDOWS_SOURCES;POSIX_SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(TRANSFORM ARG_WINDOWS_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  list(TRANSFORM ARG_POSIX_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  foreach(platform_src IN LISTS ARG_WINDOWS_SOURCES ARG_POSIX_SOURCES)
    list(REMOVE_ITEM srcs ${platform_src})
  endforeach()
  if(WIN32)
    list(APPEND srcs ${ARG_WINDOWS_SOURCES})
  else()
    list(APPEND srcs ${ARG_POSIX_SOURCES})
  endif()
  add_library(korvanta_${name} STATIC ${srcs})
  target_include_directories(korvanta_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(korvanta_${name} PRIVATE ${KORVANTA_WARNINGS})
  target_link_libraries(korvanta_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(korvanta_${name} PROPERTIES UNITY_BUILD ${KORVANTA_UNITY})
endfunction()

# One GoogleTest program per package: every *_test.cpp in tests/<pkg> (and, with
# RECURSE, in its sub-folders, for a package made of sub-libraries).
function(korvanta_test name)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_test ${srcs})
  target_compile_options(${name}_test PRIVATE ${KORVANTA_WARNINGS})
  set_target_properties(${name}_test PROPERTIES UNITY_BUILD ${KORVANTA_UNITY})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} korvanta_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name}_test)
  set_tests_properties(${name} PROPERTIES TIMEOUT 900
    ENVIRONMENT "KORVANTA_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
