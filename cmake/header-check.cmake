# vorn-check-headers compiles every header under source/ on its own: a generated source file per
# header includes that header and nothing else, and is compiled with the include paths,
# definitions, options and dependencies of the header's library, warnings included. A header
# that leans on what its includer happened to include first fails here. Not part of the default
# build; 'make test' builds it.
#
# Each directory of source/ holds one library (shared or static) besides its programs; its
# headers are checked with that library's settings, in an object library <library>_headers. A
# directory without a library has its headers checked with those of its one program.
add_custom_target(vorn-check-headers)

function(vorn_check_headers_of lib dir nested)
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${dir}/*.hh)
    foreach(sub ${nested})
        list(FILTER headers EXCLUDE REGEX "^${sub}/")
    endforeach()
    if(NOT headers)
        return()
    endif()
    set(sources "")
    foreach(header ${headers})
        file(RELATIVE_PATH rel ${dir} ${header})
        set(tu ${CMAKE_BINARY_DIR}/header-check/${lib}/${rel}.cc)
        # Included by its path from the generated file, which is the same in every clone (ccache
        # hits across them); written only when it changes, so that a new configure recompiles
        # nothing.
        get_filename_component(tu_dir ${tu} DIRECTORY)
        file(RELATIVE_PATH path ${tu_dir} ${header})
        file(CONFIGURE OUTPUT ${tu} CONTENT "#include \"${path}\"\n")
        list(APPEND sources ${tu})
    endforeach()
    add_library(${lib}_headers OBJECT EXCLUDE_FROM_ALL ${sources})
    # What users of the library get, and what the library itself is compiled with besides.
    target_link_libraries(${lib}_headers PRIVATE ${lib})
    foreach(prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
        get_target_property(value ${lib} ${prop})
        if(value)
            set_property(TARGET ${lib}_headers APPEND PROPERTY ${prop} ${value})
        endif()
    endforeach()
    # Its private dependencies that are targets seen from here (vorn_warnings among them). The
    # packages it found for itself are not: their headers are in the system's include paths.
    get_target_property(deps ${lib} LINK_LIBRARIES)
    foreach(dep ${deps})
        if(TARGET ${dep})
            target_link_libraries(${lib}_headers PRIVATE ${dep})
        endif()
    endforeach()
    add_dependencies(vorn-check-headers ${lib}_headers)
endfunction()

# Each directory of source/ and, below it, each directory with a CMakeLists.txt of its own (such
# as source/fix/misc) is checked apart; a directory's headers are those not below such a nested
# one.
function(vorn_check_headers_below dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub ${subdirs})
        vorn_check_headers_below(${sub})
    endforeach()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    set(libs "")
    set(programs "")
    foreach(t ${targets})
        get_target_property(type ${t} TYPE)
        if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "SHARED_LIBRARY")
            list(APPEND libs ${t})
        elseif(type STREQUAL "EXECUTABLE")
            list(APPEND programs ${t})
        endif()
    endforeach()
    if(NOT libs)
        set(libs ${programs})
    endif()
    list(LENGTH libs nlibs)
    if(nlibs EQUAL 1)
        vorn_check_headers_of(${libs} ${dir} "${subdirs}")
    elseif(nlibs GREATER 1)
        message(FATAL_ERROR "${dir}: more than one library or program (${libs}); the header "
                            "check takes the settings of a directory's only one")
    endif()
endfunction()

get_property(vorn_source_dirs DIRECTORY ${PROJECT_SOURCE_DIR}/source PROPERTY SUBDIRECTORIES)
foreach(dir ${vorn_source_dirs})
    vorn_check_headers_below(${dir})
endforeach()
