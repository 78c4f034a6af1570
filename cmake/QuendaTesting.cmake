# Tests that judge live audio run with nothing else beside them.
#
# A real-time audio path glitches when the CPU is saturated by other work.
# Run beside the rest of the suite (ctest -j8 on a fresh build directory, with
# no timing history to schedule them last; or any -j on two cores), the
# denoiser's and the runtime's tests, a browser or an X server starve the
# private sound server and the engine's threads, and tests that measure what
# the path delivers fail for reasons that are not the product's. Such tests
# therefore carry the label "live-audio" and RUN_SERIAL: ctest waits until
# every other test has finished, runs them one at a time and starts nothing
# else until they are done, within the same ctest run (no separate serial
# pass to remember). `ctest -L live-audio` runs only them, `ctest -LE
# live-audio` skips them.
#
# Use it for tests that judge real-time behaviour (glitches, delay, what a
# live stream carried): quenda_add_test(... LIVE_AUDIO), or quenda_run_alone()
# for a test registered with add_test. Tests that only start a server of
# their own (Xvfb, dbus-daemon, pulseaudio, a headless browser) and judge no
# timing need neither: keeping everything away from the live-audio tests is
# enough. Each live-audio test adds its whole run time to the suite's, so
# keep the label to tests that need it.
set(QUENDA_LIVE_AUDIO_LABEL live-audio)

# quenda_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [LIVE_AUDIO]
#                 [SOUND_SERVERS server...])
# Builds a GoogleTest executable and registers its cases with ctest.
#
# SOUND_SERVERS registers the cases once per sound server they should run
# against ("pulseaudio", "pipewire", and "pipewire-native": PipeWire with the
# code under test on the audio layer's PipeWire backend; the test support
# starts the server that QUENDA_SOUND_SERVER names, see pulse_server.hpp):
# under their own names for
# the first server, with "/<server>" after the name for each further one,
# each with QUENDA_SOUND_SERVER set and the server's name as a label (`ctest
# -L pipewire` runs the cases against PipeWire only). PulseAudio comes with
# `tools/install-deps audio`, PipeWire with `tools/install-deps pipewire`;
# -DQUENDA_TEST_PIPEWIRE=OFF leaves PipeWire's registrations out.
option(QUENDA_TEST_PIPEWIRE "Also register the sound-server tests against PipeWire" ON)
function(quenda_add_test)
  cmake_parse_arguments(T "LIVE_AUDIO" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;SOUND_SERVERS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} quenda_testing GTest::gtest GTest::gtest_main)
  # Tests find committed fixtures relative to the top of the source tree.
  target_compile_definitions(${T_NAME} PRIVATE QUENDA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_LIVE_AUDIO)
    list(APPEND T_LABELS ${QUENDA_LIVE_AUDIO_LABEL})
  endif()
  set(servers ${T_SOUND_SERVERS})
  if(NOT QUENDA_TEST_PIPEWIRE)
    list(REMOVE_ITEM servers pipewire pipewire-native)
  endif()
  if(NOT servers)
    set(servers "")
    set(registrations 1)
  else()
    list(LENGTH servers registrations)
  endif()
  math(EXPR last "${registrations} - 1")
  foreach(i RANGE ${last})
    set(server "")
    set(suffix "")
    set(list_name ${T_NAME}_TESTS)
    set(labels ${T_LABELS})
    if(servers)
      list(GET servers ${i} server)
      list(APPEND labels ${server})
      if(i GREATER 0)
        set(suffix "/${server}")
        set(list_name ${T_NAME}_${server}_TESTS)
      endif()
    endif()
    gtest_discover_tests(${T_NAME}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${T_TIMEOUT}
      TEST_SUFFIX "${suffix}"
      TEST_LIST ${list_name}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    # Labels, RUN_SERIAL and the server are set on the discovered cases by a
    # file that ctest reads after the discovered list: discovery hands its
    # PROPERTIES on as plain arguments, which would split a list of labels
    # apart.
    set(properties "")
    if(labels)
      string(APPEND properties " LABELS \"${labels}\"")
    endif()
    if(T_LIVE_AUDIO)
      string(APPEND properties " RUN_SERIAL TRUE")
    endif()
    if(server)
      string(APPEND properties " ENVIRONMENT QUENDA_SOUND_SERVER=${server}")
    endif()
    if(properties)
      set(file "${CMAKE_CURRENT_BINARY_DIR}/${list_name}_properties.cmake")
      file(WRITE "${file}"
           "if(${list_name})\n"
           "  set_tests_properties(\${${list_name}} PROPERTIES${properties})\n"
           "endif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
    endif()
  endforeach()
endfunction()

# quenda_run_alone(name...): the live-audio convention above for tests
# registered with add_test in the same directory (their own labels are kept).
function(quenda_run_alone)
  foreach(name ${ARGN})
    get_test_property(${name} LABELS labels)
    if(NOT labels)
      set(labels "")
    endif()
    list(APPEND labels ${QUENDA_LIVE_AUDIO_LABEL})
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" RUN_SERIAL TRUE)
  endforeach()
endfunction()

# quenda_add_tests_in(DIR dir LIBS ...): one test executable per *_test.cpp in
# `dir`, named after the file.
function(quenda_add_tests_in)
  cmake_parse_arguments(T "" "DIR" "LIBS;LABELS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${T_DIR}/*_test.cpp)
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    quenda_add_test(NAME ${name} SOURCES ${src} LIBS ${T_LIBS} LABELS ${T_LABELS})
  endforeach()
endfunction()
