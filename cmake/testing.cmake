find_package(GTest REQUIRED)
include(GoogleTest)

# vorn-tests builds every test program and what its tests run (the programs it depends on);
# vorn-<label>-tests only those of the tests with that label. The sanitizer builds build these
# rather than everything: the TSan build vorn-tsan-tests, the ASan build vorn-tests.
add_custom_target(vorn-tests)
add_custom_target(vorn-tsan-tests)

# vorn_test_program(TARGET [labels...])
function(vorn_test_program target)
    add_dependencies(vorn-tests ${target})
    foreach(label ${ARGN})
        if(NOT TARGET vorn-${label}-tests)
            add_custom_target(vorn-${label}-tests)
        endif()
        add_dependencies(vorn-${label}-tests ${target})
    endforeach()
endfunction()

# vorn_add_gtest(NAME SOURCES... [LIBS libs...] [LABELS labels...])
# One test program per source group, its tests discovered when ctest runs (not at build time,
# so that sanitizer builds do not run every binary twice).
# Label "tsan" marks tests that also run in the TSan build. gtest_discover_tests would flatten a
# list of labels into its first element, so only one label is passed on.
function(vorn_add_gtest name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock
                                          vorn_warnings)
    target_compile_definitions(${name} PRIVATE
        VORN_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VORN_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
    list(LENGTH T_LABELS nlabels)
    if(nlabels GREATER 1)
        message(FATAL_ERROR "${name}: one test label at most (got ${T_LABELS})")
    endif()
    vorn_test_program(${name} ${T_LABELS})
    if(T_LABELS)
        gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                             PROPERTIES LABELS ${T_LABELS})
    else()
        gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
    endif()
endfunction()

# vorn_add_gtest_dir(PREFIX LIBS libs...)
# Every *-test.cc of the calling directory becomes the test program PREFIX-<stem>. A line
# "// ctest-labels: tsan" among a file's first lines also runs its tests in the TSan build.
function(vorn_add_gtest_dir prefix)
    cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*-test.cc)
    foreach(src ${sources})
        get_filename_component(stem ${src} NAME_WE)
        file(STRINGS ${src} label_lines LIMIT_COUNT 1 REGEX "^// ctest-labels:")
        set(label "")
        if(label_lines)
            string(REGEX REPLACE "^// ctest-labels:[ ]*" "" label "${label_lines}")
            string(STRIP "${label}" label)
        endif()
        vorn_add_gtest(${prefix}-${stem} SOURCES ${src} LIBS ${T_LIBS} LABELS ${label})
    endforeach()
endfunction()

# Tests that open windows run on a virtual X server of their own, started by
# tests/support/with-display.
find_program(VORN_XVFB Xvfb)
set(VORN_WITH_DISPLAY ${PROJECT_SOURCE_DIR}/tests/support/with-display)
