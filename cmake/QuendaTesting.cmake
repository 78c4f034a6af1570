# quenda_add_test(NAME name SOURCES ... LIBS ... [LABELS ...])
# Builds a GoogleTest executable and registers its cases with ctest.
function(quenda_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} quenda_testing GTest::gtest GTest::gtest_main)
  # Tests find committed fixtures relative to the top of the source tree.
  target_compile_definitions(${T_NAME} PRIVATE QUENDA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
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
