# Shared build helpers. Every folder under core/, platform/, app/ and tools/ that has a
# CMakeLists.txt is picked up on its own, so adding a library never touches a shared file.

set(KX_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wno-missing-field-initializers)

if(KX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KX_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Debug information stays in every object and program, but compressed: each test program links
# JUCE, and with plain debug sections the build tree alone passes 5 GB.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
check_cxx_compiler_flag(-gz KX_COMPILER_HAS_GZ)
check_linker_flag(CXX -gz KX_LINKER_HAS_GZ)
if(KX_COMPILER_HAS_GZ AND KX_LINKER_HAS_GZ)
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

# Adds every direct child of DIR that holds a CMakeLists.txt, in a stable order.
function(kx_add_child_dirs dir)
  file(GLOB children CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# kx_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One static library per folder. Its public headers are included as "<folder>/<Header>.h"
# relative to the repository root, e.g. #include "core/ipc/Messages.h".
function(kx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KX_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# kx_program(<name> SOURCES ... LIBS ...)
function(kx_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()

# kx_test(<name> SOURCES ... [LIBS ...] [LABELS unit|integration|e2e ...] [TIMEOUT s] [SERIAL])
# A GoogleTest executable; every TEST becomes its own ctest entry so `ctest -j` spreads them.
# Tests find the built programs through KX_BIN_DIR.
function(kx_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KX_WARNINGS})
  target_compile_definitions(${name} PRIVATE KX_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                                             KX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kx_test_support GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS PROPERTIES ${props})
  # Labels go on after discovery: passed through PROPERTIES, a list of several labels would lose its
  # separators ("unit tsan" would become a label and a bogus property).
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  # No test reaches a display it did not start itself: JUCE falls back to ":0" when DISPLAY is unset,
  # and ":0" is often the Xvfb another test started (and kills when it ends). A display that does not
  # exist keeps JUCE headless; tests that start an Xvfb set DISPLAY to it themselves.
  file(WRITE ${labels_file}
       "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\" ENVIRONMENT \"DISPLAY=:9999\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

# kx_bench(<name> SOURCES ... LIBS ...)
function(kx_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
