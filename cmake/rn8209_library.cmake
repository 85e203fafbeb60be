# Shared build rules for the project's libraries and programs.

set(RN8209_WARNINGS -Wall -Wextra -Werror -Wshadow -Wconversion -Wno-sign-conversion)

# rn8209_add_library(NAME SOURCES ... [HEADERS ...] [DEPS ...] [PRIVATE_DEPS ...])
# Builds the static library rn8209_<NAME>, exported as rn8209::<NAME>. HEADERS are the public
# headers at the folder's top; they install under include/rn8209/<folder>/.
function(rn8209_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
    set(target rn8209_${name})
    add_library(${target} STATIC ${ARG_SOURCES} ${ARG_HEADERS})
    add_library(rn8209::${name} ALIAS ${target})
    target_include_directories(${target} PUBLIC
        $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
        $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/rn8209>)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    rn8209_strict_flags(${target})
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${name} POSITION_INDEPENDENT_CODE ON)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    install(TARGETS ${target} EXPORT rn8209Targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    install(FILES ${ARG_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rn8209/${folder})
    set_property(GLOBAL APPEND PROPERTY RN8209_EXPORTED_LIBRARIES ${target})
endfunction()

function(rn8209_strict_flags target)
    target_compile_options(${target} PRIVATE ${RN8209_WARNINGS})
endfunction()

# rn8209_add_test(NAME SOURCES ... DEPS ...): one GoogleTest executable registered with CTest.
function(rn8209_add_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} rn8209_test_support GTest::gtest_main)
    target_compile_options(${name} PRIVATE -Wall -Wextra -Werror)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
