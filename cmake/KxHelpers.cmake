# Shared build helpers. Every folder under base/, platform/, core/, ui/ and tools/ that has a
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

# The linker: lld where the compiler can use it (scripts/setup installs it). It links the same
# programs in about a third of the CPU time of the default one, which adds up over the many test
# programs; KX_LINKER=default keeps the toolchain's own.
set(KX_LINKER lld CACHE STRING "Linker: lld, or default for the toolchain's own")
set_property(CACHE KX_LINKER PROPERTY STRINGS lld default)
if(KX_LINKER STREQUAL "lld")
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld KX_HAVE_LLD)
  if(KX_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  else()
    message(STATUS "lld not found: linking with the toolchain's own linker")
  endif()
elseif(NOT KX_LINKER STREQUAL "default")
  message(FATAL_ERROR "KX_LINKER must be lld or default")
endif()

# Unity builds: each program's and library's sources are compiled in batches of eight, so the
# headers they share (JUCE's above all) are read and their inline code generated once a batch
# instead of once a file: about half the compile time of a build from an empty cache. A change to
# one file recompiles its batch. KX_UNITY_BUILD=OFF compiles file by file (to check that each file
# includes what it uses). JUCE's own module sources are never batched.
option(KX_UNITY_BUILD "Compile sources in batches (unity build)" ON)
set(CMAKE_UNITY_BUILD ${KX_UNITY_BUILD})
if(KX_UNITY_BUILD)
  # A test fixture in a file's anonymous namespace is no longer in the "main file" of a batch.
  list(APPEND KX_WARNINGS -Wno-subobject-linkage)
endif()

# Debug information. "lines" (the default) keeps function names and line tables: what stack traces,
# crash reports, sanitizer reports and a gdb backtrace need, at a third less compile time than full
# debug information. "full" (-DKX_DEBUG_INFO=full, for stepping through code with its variables) is
# compressed: every test program links JUCE, and with plain debug sections the build tree passes 5 GB.
set(KX_DEBUG_INFO lines CACHE STRING "Debug information of RelWithDebInfo and Debug builds: full, lines or none")
set_property(CACHE KX_DEBUG_INFO PROPERTY STRINGS full lines none)
set(kx_debug_configs $<CONFIG:RelWithDebInfo,Debug>)
if(KX_DEBUG_INFO STREQUAL "lines")
  add_compile_options($<${kx_debug_configs}:-g1>)
elseif(KX_DEBUG_INFO STREQUAL "none")
  add_compile_options($<${kx_debug_configs}:-g0>)
elseif(KX_DEBUG_INFO STREQUAL "full")
  include(CheckCXXCompilerFlag)
  include(CheckLinkerFlag)
  check_cxx_compiler_flag(-gz KX_COMPILER_HAS_GZ)
  check_linker_flag(CXX -gz KX_LINKER_HAS_GZ)
  if(KX_COMPILER_HAS_GZ AND KX_LINKER_HAS_GZ)
    add_compile_options(-gz)
    add_link_options(-gz)
  endif()
else()
  message(FATAL_ERROR "KX_DEBUG_INFO must be full, lines or none")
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
  set_property(GLOBAL APPEND PROPERTY KX_LIBRARY_TARGETS ${name})
endfunction()

# kx_program(<name> SOURCES ... LIBS ...)
function(kx_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()

# What every test program's own sources are compiled with: our warnings, where the built programs
# are, and -O1. Test code is compiled once and run once per build; the product code it drives stays in
# the libraries at the build's own optimisation. (g++ 12 at -O1 reports out-of-bounds copies and
# overflowing writes inside std::string concatenations that cannot happen; the product code keeps
# those warnings.)
set(KX_TEST_OPTIMISATION -O1 -Wno-array-bounds -Wno-stringop-overflow)
function(kx_test_compile_settings target)
  target_compile_options(${target} PRIVATE ${KX_WARNINGS} ${KX_TEST_OPTIMISATION})
  target_compile_definitions(${target} PRIVATE KX_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                                               KX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# kx_test(<name> SOURCES ... [LIBS ...] [LABELS unit|integration|e2e ...] [TIMEOUT s] [SERIAL] [REAL_AUDIO])
# A GoogleTest executable; every TEST becomes its own ctest entry so `ctest -j` spreads them.
# Tests find the built programs through KX_BIN_DIR.
# REAL_AUDIO: the suite talks to a private sound server (tests/support/PulseServer). Its rows are
# registered twice: labelled "pulseaudio" as they are, and labelled "pipewire" and named
# "pipewire.<row>" with KX_TEST_AUDIO_SERVER=pipewire (a private PipeWire session instead). Where the
# chosen server's programs are missing, every row of that run skips, saying which.
function(kx_test name)
  cmake_parse_arguments(ARG "SERIAL;REAL_AUDIO" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  kx_test_compile_settings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kx_test_support GTest::gmock GTest::gtest_main)
  if(ARG_REAL_AUDIO)
    target_link_libraries(${name} PRIVATE kx_test_audio_server_gate)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set_property(GLOBAL APPEND PROPERTY KX_TEST_TARGETS ${name})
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
  if(ARG_REAL_AUDIO)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "pipewire." TEST_LIST ${name}_PW_TESTS
                         PROPERTIES ${props})
    file(WRITE ${labels_file}
         "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS};pulseaudio\" ENVIRONMENT \"DISPLAY=:9999;KX_TEST_AUDIO_SERVER=pulseaudio\")\nendif()\n"
         "if(${name}_PW_TESTS)\n  set_tests_properties(\${${name}_PW_TESTS} PROPERTIES LABELS \"${ARG_LABELS};pipewire\" ENVIRONMENT \"DISPLAY=:9999;KX_TEST_AUDIO_SERVER=pipewire\")\nendif()\n")
  else()
    file(WRITE ${labels_file}
         "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\" ENVIRONMENT \"DISPLAY=:9999\")\nendif()\n")
  endif()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

# Whether `target` is compiled with JUCE's usage requirements: it links kx_juce itself, or through a
# library that passes JUCE on (not one that only links it privately).
function(kx_reaches_juce target out)
  set(seen ${target})
  set(queue ${target})
  set(found FALSE)
  set(first TRUE)
  while(queue AND NOT found)
    list(POP_FRONT queue current)
    if(first)
      get_target_property(deps ${current} LINK_LIBRARIES)
      set(first FALSE)
    else()
      get_target_property(deps ${current} INTERFACE_LINK_LIBRARIES)
    endif()
    foreach(dep IN LISTS deps)
      if(dep STREQUAL "kx_juce")
        set(found TRUE)
      elseif(TARGET ${dep} AND NOT dep IN_LIST seen)
        get_target_property(imported ${dep} IMPORTED)
        if(NOT imported)
          list(APPEND seen ${dep})
          list(APPEND queue ${dep})
        endif()
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Precompiled headers. JUCE's module headers take most of the compile time of every file that uses
# JUCE, and GoogleTest's and GoogleMock's much of every test's. Each set is compiled once by a small
# target with the same settings as its users and reused by all of them: the test programs (with JUCE's
# headers for those compiled with JUCE; tests/support) and our libraries compiled with JUCE
# (cmake/KxJuce.cmake). Called once every target exists.
option(KX_PRECOMPILED_HEADERS "Precompile JUCE's and the test frameworks' headers" ON)
set(KX_PCH_STANDARD <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <fstream> <functional>
    <map> <memory> <mutex> <optional> <set> <sstream> <string> <thread> <vector>)
set(KX_PCH_JUCE <juce_core/juce_core.h> <juce_events/juce_events.h> <juce_data_structures/juce_data_structures.h>
    <juce_graphics/juce_graphics.h> <juce_gui_basics/juce_gui_basics.h> <juce_gui_extra/juce_gui_extra.h>
    <juce_audio_basics/juce_audio_basics.h> <juce_audio_formats/juce_audio_formats.h>
    <juce_audio_devices/juce_audio_devices.h> <juce_audio_processors/juce_audio_processors.h>
    <juce_audio_utils/juce_audio_utils.h>)
function(kx_apply_precompiled_headers)
  if(NOT KX_PRECOMPILED_HEADERS)
    return()
  endif()
  get_property(libraries GLOBAL PROPERTY KX_LIBRARY_TARGETS)
  foreach(t IN LISTS libraries)
    kx_reaches_juce(${t} juce)
    if(juce)
      target_precompile_headers(${t} REUSE_FROM kx_library_pch_juce)
    endif()
  endforeach()
  get_property(tests GLOBAL PROPERTY KX_TEST_TARGETS)
  if(NOT tests OR NOT TARGET kx_test_pch)
    return()
  endif()
  foreach(t IN LISTS tests)
    kx_reaches_juce(${t} juce)
    if(juce)
      target_precompile_headers(${t} REUSE_FROM kx_test_pch_juce)
    else()
      target_precompile_headers(${t} REUSE_FROM kx_test_pch)
    endif()
  endforeach()
endfunction()

# kx_bench(<name> SOURCES ... LIBS ...)
function(kx_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
