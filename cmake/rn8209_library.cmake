# Shared build rules for the project's libraries and programs.
#
# Layers. Each library exposes only its own public headers, through an include tree generated for
# it in the build directory (include/<NAME>/<folder>/<header>, a link to each header named in
# HEADERS; see rn8209_layer_includes). A target sees the public headers of what it links and
# nothing else, so a driver source that includes a kernel/ or flashsim/ header does not compile. Consumers keep writing
# #include "driver/rn8209_driver.h"; installed, the same paths stand under include/rn8209/.
#
# A new target declares its layer in three places:
#  - DEPS: the libraries its PUBLIC headers include (they reach its consumers too);
#  - PRIVATE_DEPS: the libraries only its sources include (linked, but not shown to consumers);
#  - a row of the layer table in docs/architecture.md, which scripts/check-layers holds every
#    include of the tree against (run by .ci/run and as the CTest test check_layers).
# Sources include the target's own private headers as "<folder>/src/<header>" or by a path
# relative to the including file. Tests and benchmarks may include anything in the tree.

# Warnings are errors where the project asks for it (RN8209_WERROR: the presets and CI); a plain
# configure with another compiler or optimisation level only reports them.
set(RN8209_WARNINGS -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion)
if(RN8209_WERROR)
    list(APPEND RN8209_WARNINGS -Werror)
endif()

# rn8209_layer_includes(TARGET TREE HEADERS...): the target's include paths. Its consumers (PUBLIC)
# get <build>/include/<TREE>/<folder>/<header>, a link to each of HEADERS; its own sources (PRIVATE)
# get its whole folder as "<folder>/...". <folder> is the current source folder's path in the tree.
# rn8209_add_library calls it; a target built by its own rule (a library with exceptions, say) calls it
# instead of adding an include directory of its own.
function(rn8209_layer_includes target tree)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    set(public_root ${PROJECT_BINARY_DIR}/include/${tree})
    file(REMOVE_RECURSE ${public_root})
    file(MAKE_DIRECTORY ${public_root}/${folder})
    foreach(header IN LISTS ARGN)
        get_filename_component(absolute ${header} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
        get_filename_component(header_name ${absolute} NAME)
        file(CREATE_LINK ${absolute} ${public_root}/${folder}/${header_name} SYMBOLIC)
    endforeach()
    target_include_directories(${target} PUBLIC
        $<BUILD_INTERFACE:${public_root}>
        $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/rn8209>)

    set(private_root ${PROJECT_BINARY_DIR}/include-private/${target})
    file(REMOVE_RECURSE ${private_root})
    get_filename_component(parent ${private_root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${private_root}/${folder} SYMBOLIC)
    target_include_directories(${target} PRIVATE ${private_root})
endfunction()

# rn8209_add_library(NAME SOURCES ... [HEADERS ...] [DEPS ...] [PRIVATE_DEPS ...])
# Builds the static library rn8209_<NAME>, exported as rn8209::<NAME>. HEADERS are the public
# headers at the folder's top; they install under include/rn8209/<folder>/.
function(rn8209_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
    set(target rn8209_${name})
    add_library(${target} STATIC ${ARG_SOURCES} ${ARG_HEADERS})
    add_library(rn8209::${name} ALIAS ${target})
    rn8209_layer_includes(${target} ${name} ${ARG_HEADERS})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    rn8209_strict_flags(${target})
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${name} POSITION_INDEPENDENT_CODE ON)
    install(TARGETS ${target} EXPORT rn8209Targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    install(FILES ${ARG_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rn8209/${folder})
    set_property(GLOBAL APPEND PROPERTY RN8209_EXPORTED_LIBRARIES ${target})
endfunction()

# rn8209_strict_flags(TARGET [EXCEPTIONS]): the one flags rule of every library and program: the
# project's warnings as errors, and C++ without exceptions and RTTI. EXCEPTIONS keeps both, for code
# built on a library that reports by throwing (nlohmann-json, CLI11); it must still catch them all.
function(rn8209_strict_flags target)
    cmake_parse_arguments(ARG "EXCEPTIONS" "" "" ${ARGN})
    target_compile_options(${target} PRIVATE ${RN8209_WARNINGS})
    if(NOT ARG_EXCEPTIONS)
        target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
    endif()
endfunction()

# rn8209_add_test(NAME SOURCES ... DEPS ...): one GoogleTest executable registered with CTest.
function(rn8209_add_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} rn8209_test_support GTest::gtest_main)
    target_compile_options(${name} PRIVATE ${RN8209_WARNINGS})
    # Cases are listed by their gtest names: a table names its cases (tests/support/case_name.h).
    gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
