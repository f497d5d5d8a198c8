find_package(GTest REQUIRED)
include(GoogleTest)

# vorn_add_gtest(NAME SOURCES... [LIBS libs...] [LABELS labels...])
# One test program per source group, its tests discovered when ctest runs (not at build time,
# so that sanitizer builds do not run every binary twice).
# Label "tsan" marks tests that also run in the TSan build.
function(vorn_add_gtest name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock
                                          vorn_warnings)
    target_compile_definitions(${name} PRIVATE
        VORN_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VORN_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
    set(labels ${T_LABELS})
    if(NOT labels)
        set(labels plain)
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         TEST_LIST ${name}_TESTS)
    # The labels are set once the tests are discovered: passed through gtest_discover_tests'
    # PROPERTIES, a list of several labels would lose all but its first element.
    set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}-labels.cmake)
    file(WRITE ${label_file}
         "if(${name}_TESTS)\n"
         "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()
