# JUCE 7 from Debian (juce-modules-source): the modules are sources, compiled into the targets that
# use them. They are compiled here once, into the static library `kx_juce`, which every JUCE target
# of the tree links (the plug-ins, their tests, the editor, the source picker and the tray), so no
# module is ever compiled twice in one build.
#
# The configuration is fixed for all of them (every translation unit that sees a JUCE header must
# agree on it): no web browser, no libcurl (our own HTTP goes through core/telemetry), no FLAC or
# Ogg Vorbis (takes are WAV), VST3 hosting on (the plug-in tests load the built bundles; the
# plug-in wrapper then includes the VST3 SDK's headers only and shares the SDK code compiled here).
# Debian's JUCE takes zlib, libpng and libjpeg from the system instead of its bundled copies.
find_package(JUCE 7.0.5 CONFIG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)

set(KX_JUCE_MODULES
    juce_core juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra
    juce_audio_basics juce_audio_devices juce_audio_formats juce_audio_processors juce_audio_utils)

# kx_juce_patch_module(<module>)
# Our fixes to a JUCE module, cmake/juce-patches/<module>-*.patch (applied in name order, -p1 from
# the modules folder): the module is copied into build/juce-patched/, the patches are applied to the
# copy, and kx_juce compiles the module's sources from there instead of from Debian's folder. Patches
# touch .cpp files only, so the headers every other target compiles against stay Debian's. A patch
# that does not apply (another JUCE version) stops the configure: the programs rely on what the
# patches mend (a window that sleeps when idle, timers that fire on time). A developer trying a new
# JUCE turns that into a warning with -DKX_JUCE_ALLOW_UNPATCHED=ON and builds with JUCE as shipped.
option(KX_JUCE_ALLOW_UNPATCHED "Build with JUCE unpatched (a warning) where a patch of cmake/juce-patches does not apply" OFF)
find_program(KX_PATCH_PROGRAM patch)
# Stops the configure on a patch that cannot be used, or warns where KX_JUCE_ALLOW_UNPATCHED allows it.
function(kx_juce_unpatched module why)
  if(KX_JUCE_ALLOW_UNPATCHED)
    message(WARNING "JUCE's ${module} is compiled UNPATCHED, as Debian ships it: ${why}")
  else()
    message(FATAL_ERROR "JUCE's ${module} cannot be patched: ${why}\n"
                        "Mend the patch in cmake/juce-patches, or configure with -DKX_JUCE_ALLOW_UNPATCHED=ON "
                        "to build with JUCE as shipped (a developer's trial of another JUCE only).")
  endif()
endfunction()
function(kx_juce_patch_module module)
  file(GLOB patches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/juce-patches/${module}-*.patch)
  list(SORT patches)
  if(NOT patches)
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${patches})
  set(copy_root ${CMAKE_BINARY_DIR}/juce-patched)
  set(copy ${copy_root}/${module})
  set(stamp_file ${copy_root}/${module}.stamp)
  # What the copy was made from: a change of JUCE or of a patch makes it again.
  set(stamp "JUCE ${JUCE_VERSION} ${JUCE_MODULES_DIR}")
  foreach(patch_file IN LISTS patches)
    file(SHA256 ${patch_file} patch_hash)
    string(APPEND stamp "\n${patch_file} ${patch_hash}")
  endforeach()
  set(old_stamp "")
  if(EXISTS ${stamp_file})
    file(READ ${stamp_file} old_stamp)
  endif()

  if(NOT old_stamp STREQUAL stamp OR NOT EXISTS ${copy})
    file(REMOVE_RECURSE ${copy} ${stamp_file})
    set(failure "")
    if(NOT KX_PATCH_PROGRAM)
      set(failure "the program 'patch' is not installed (scripts/setup installs it)")
    else()
      file(COPY ${JUCE_MODULES_DIR}/${module} DESTINATION ${copy_root})
    endif()
    foreach(patch_file IN LISTS patches)
      if(failure)
        break()
      endif()
      get_filename_component(patch_name ${patch_file} NAME)
      # JUCE's sources have CRLF line ends, the patches LF: the files a patch names are given LF
      # line ends first (the compiler takes either).
      file(STRINGS ${patch_file} targets REGEX "^\\+\\+\\+ ")
      foreach(target_line IN LISTS targets)
        string(REGEX REPLACE "^\\+\\+\\+ [^/]*/([^\t]*).*" "\\1" target_path "${target_line}")
        if(NOT target_path MATCHES "^${module}/.*\\.cpp$")
          message(FATAL_ERROR "${patch_name}: may change .cpp files of ${module} only, not ${target_path}")
        endif()
        if(EXISTS ${copy_root}/${target_path})
          file(READ ${copy_root}/${target_path} text)
          string(REPLACE "\r\n" "\n" text "${text}")
          file(WRITE ${copy_root}/${target_path} "${text}")
        endif()
      endforeach()
      execute_process(
        COMMAND ${KX_PATCH_PROGRAM} -p1 --forward --batch --no-backup-if-mismatch -r - -i ${patch_file}
        WORKING_DIRECTORY ${copy_root}
        RESULT_VARIABLE patch_result OUTPUT_VARIABLE patch_output ERROR_VARIABLE patch_output)
      if(NOT patch_result EQUAL 0)
        string(STRIP "${patch_output}" patch_output)
        set(failure "${patch_name} does not apply to JUCE ${JUCE_VERSION}:\n${patch_output}")
      endif()
    endforeach()
    if(failure)
      file(REMOVE_RECURSE ${copy})
      kx_juce_unpatched(${module} "${failure}")
      return()
    endif()
    file(WRITE ${stamp_file} "${stamp}")
    list(LENGTH patches patch_count)
    message(STATUS "JUCE's ${module}: ${patch_count} patch(es) of cmake/juce-patches applied")
  endif()

  # The module's own sources (its unity .cpp files) now come from the copy.
  get_target_property(shipped ${module} INTERFACE_SOURCES)
  list(TRANSFORM shipped REPLACE "^${JUCE_MODULES_DIR}/${module}/" "${copy}/" OUTPUT_VARIABLE sources)
  if(sources STREQUAL shipped)
    kx_juce_unpatched(${module} "its target names no source below ${JUCE_MODULES_DIR}/${module} (${shipped})")
    return()
  endif()
  set_property(TARGET ${module} PROPERTY INTERFACE_SOURCES ${sources})
endfunction()
kx_juce_patch_module(juce_core)
kx_juce_patch_module(juce_events)
kx_juce_patch_module(juce_gui_basics)

add_library(kx_juce STATIC)
# JUCE's module sources define the same file-local helpers: never merged into one unit.
set_target_properties(kx_juce PROPERTIES UNITY_BUILD OFF)
set(kx_juce_module_defs)
foreach(module IN LISTS KX_JUCE_MODULES)
  target_link_libraries(kx_juce PRIVATE juce::${module})
  list(APPEND kx_juce_module_defs JUCE_MODULE_AVAILABLE_${module}=1)
endforeach()
target_compile_definitions(kx_juce PUBLIC
  ${kx_juce_module_defs}
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  JUCE_STANDALONE_APPLICATION=0
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_REPORT_APP_USAGE=0
  JUCE_USE_CURL=0
  JUCE_WEB_BROWSER=0
  JUCE_USE_FLAC=0
  JUCE_USE_OGGVORBIS=0
  JUCE_USE_MP3AUDIOFORMAT=0
  JUCE_PLUGINHOST_VST3=1
  JUCE_PLUGINHOST_VST=0
  JUCE_PLUGINHOST_LADSPA=0
  JUCE_PLUGINHOST_LV2=0
  JUCE_VST3_CAN_REPLACE_VST2=0
  JUCE_STRICT_REFCOUNTEDPOINTER=1
  JUCE_SILENCE_XCODE_15_LINKER_WARNING=1)
# SYSTEM: JUCE's headers are not held to our warning flags.
target_include_directories(kx_juce SYSTEM PUBLIC ${JUCE_MODULES_DIR}
  ${JUCE_MODULES_DIR}/juce_audio_processors/format_types/VST3_SDK)
pkg_check_modules(KX_JUCE_SYSTEM REQUIRED IMPORTED_TARGET freetype2 alsa)
target_link_libraries(kx_juce PUBLIC PkgConfig::KX_JUCE_SYSTEM ZLIB::ZLIB PNG::PNG JPEG::JPEG
                                     Threads::Threads ${CMAKE_DL_LIBS} rt)
# Plug-ins export only their entry points: JUCE's own symbols stay inside each module, so two
# plug-ins (or a host that uses JUCE itself) never bind to each other's copy.
set_target_properties(kx_juce PROPERTIES
  CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN TRUE)
# Only what the modules need of JUCE's recommended flags; warnings in JUCE's sources are theirs.
target_compile_options(kx_juce PRIVATE -w)

# The precompiled JUCE headers our libraries compiled with JUCE reuse (kx_apply_precompiled_headers):
# a library of one empty file with a library's settings.
if(KX_PRECOMPILED_HEADERS)
  file(WRITE ${CMAKE_BINARY_DIR}/kx_library_pch_juce.cpp "// carries the precompiled JUCE headers\n")
  add_library(kx_library_pch_juce STATIC ${CMAKE_BINARY_DIR}/kx_library_pch_juce.cpp)
  target_compile_options(kx_library_pch_juce PRIVATE ${KX_WARNINGS})
  target_link_libraries(kx_library_pch_juce PRIVATE kx_juce)
  target_precompile_headers(kx_library_pch_juce PRIVATE ${KX_PCH_STANDARD} ${KX_PCH_JUCE})
endif()

# kx_juce_plugin(<target> VARIANT_DEFINES ... SOURCES ... LIBS ... BUNDLE_NAME <name>)
# A VST3 plug-in bundle built from JUCE's VST3 wrapper and our processor: only the wrapper is
# compiled per plug-in (it needs the plug-in's identity as JucePlugin_* macros). The bundle lands
# in build/vst3/<BUNDLE_NAME>.vst3/Contents/x86_64-linux/<BUNDLE_NAME>.so.
function(kx_juce_plugin target)
  cmake_parse_arguments(ARG "" "BUNDLE_NAME" "DEFINES;SOURCES;LIBS" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES}
              ${JUCE_MODULES_DIR}/juce_audio_plugin_client/juce_audio_plugin_client_VST3.cpp
              ${JUCE_MODULES_DIR}/juce_audio_plugin_client/juce_audio_plugin_client_utils.cpp)
  target_compile_definitions(${target} PRIVATE ${ARG_DEFINES}
    JUCE_MODULE_AVAILABLE_juce_audio_plugin_client=1
    JucePlugin_Build_VST3=1 JucePlugin_Build_VST=0 JucePlugin_Build_AU=0 JucePlugin_Build_AUv3=0
    JucePlugin_Build_AAX=0 JucePlugin_Build_Standalone=0 JucePlugin_Build_Unity=0
    JucePlugin_Build_LV2=0 JucePlugin_Enable_ARA=0 JucePlugin_Enable_IAA=0)
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} kx_juce)
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  set_source_files_properties(
    ${JUCE_MODULES_DIR}/juce_audio_plugin_client/juce_audio_plugin_client_VST3.cpp
    ${JUCE_MODULES_DIR}/juce_audio_plugin_client/juce_audio_plugin_client_utils.cpp
    TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS -w)
  set(bundle ${CMAKE_BINARY_DIR}/vst3/${ARG_BUNDLE_NAME}.vst3)
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX .so OUTPUT_NAME "${ARG_BUNDLE_NAME}"
    LIBRARY_OUTPUT_DIRECTORY ${bundle}/Contents/x86_64-linux
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN TRUE)
  # Symbols of the static libraries stay local; no undefined symbol is left for the host to supply.
  # nodelete: the module stays mapped when a host unloads it, because it leaves process-wide state
  # behind in shared libraries (the default logger in libspdlog, the terminate handler, the crash
  # reporter) whose code lives in the module.
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined -Wl,-z,nodelete)
endfunction()
