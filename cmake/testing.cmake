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
    # gtest_discover_tests cannot pass a list as one property value (every label after the first
    # would be taken as the name of another property), so the labels travel as one text,
    # "plain,tsan"; ctest -L matches a regular expression against it.
    list(JOIN labels "," labels)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${labels}")
endfunction()
