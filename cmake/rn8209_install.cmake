# Installs the CMake package rn8209 and a pkg-config file for the exported libraries.
include(CMakePackageConfigHelpers)

set(RN8209_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/rn8209)
install(EXPORT rn8209Targets NAMESPACE rn8209:: DESTINATION ${RN8209_CMAKE_DIR})
configure_package_config_file(cmake/rn8209Config.cmake.in
    ${PROJECT_BINARY_DIR}/rn8209Config.cmake INSTALL_DESTINATION ${RN8209_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/rn8209ConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/rn8209Config.cmake ${PROJECT_BINARY_DIR}/rn8209ConfigVersion.cmake
    DESTINATION ${RN8209_CMAKE_DIR})

# Libraries listed so that each comes before the ones it depends on.
get_property(rn8209_libs GLOBAL PROPERTY RN8209_EXPORTED_LIBRARIES)
list(REVERSE rn8209_libs)
set(RN8209_PC_LIBS "")
foreach(lib IN LISTS rn8209_libs)
    string(APPEND RN8209_PC_LIBS " -l${lib}")
endforeach()
# The .pc file finds its prefix from its own place, so an installed tree can be moved.
file(RELATIVE_PATH RN8209_PC_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(cmake/rn8209.pc.in ${PROJECT_BINARY_DIR}/rn8209.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/rn8209.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
