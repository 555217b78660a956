# Project-wide compile settings and helpers for subsystem libraries and tests.

set(LOQUANTA_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wunused -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
    -Wno-missing-field-initializers)  # designated initialisers leave the rest defaulted on purpose

add_library(loquanta_options INTERFACE)
target_compile_options(loquanta_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:${LOQUANTA_WARNINGS}>)
if(LOQUANTA_SANITIZE)
  target_compile_options(loquanta_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined)
  target_link_options(loquanta_options INTERFACE -fsanitize=address,undefined)
endif()
if(LOQUANTA_FUZZ)
  # Every library is instrumented for the fuzz targets (libFuzzer needs clang).
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "LOQUANTA_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  target_compile_options(loquanta_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(loquanta_options INTERFACE -fsanitize=address,undefined)
endif()
if(LOQUANTA_TSAN)
  if(LOQUANTA_SANITIZE)
    message(FATAL_ERROR "LOQUANTA_TSAN and LOQUANTA_SANITIZE cannot be combined")
  endif()
  target_compile_options(loquanta_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(loquanta_options INTERFACE -fsanitize=thread)
endif()

# loquanta_library(<folder> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Defines loquanta_<folder>; its headers are included as "<folder>/name.hpp"
# from src/, so a target sees only the headers of what it links.
function(loquanta_library folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  set(target loquanta_${folder})
  add_library(${target} STATIC ${ARG_SOURCES})
  add_library(loquanta::${folder} ALIAS ${target})
  # Each subsystem exposes only its own folder: include it through a per-target staging dir.
  set(stage ${CMAKE_BINARY_DIR}/include_stage/${folder})
  file(MAKE_DIRECTORY ${stage})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${stage}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${stage})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE loquanta_options ${ARG_PRIVATE_LIBS})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# loquanta_test(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# One GoogleTest executable per unit, registered as one ctest test.
function(loquanta_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE loquanta_options loquanta_testsupport ${ARG_LIBS}
                        GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT "LOQUANTA_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
