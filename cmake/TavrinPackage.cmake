# Package files for hosts: a CMake config package and pkg-config files.
include(CMakePackageConfigHelpers)
set(_cfgdir ${TAVRIN_LIBDIR}/cmake/tavrin)

install(EXPORT tavrinTargets NAMESPACE tavrin:: DESTINATION ${_cfgdir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tavrinConfig.cmake.in
    ${CMAKE_BINARY_DIR}/${_cfgdir}/tavrinConfig.cmake INSTALL_DESTINATION ${_cfgdir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/${_cfgdir}/tavrinConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/${_cfgdir}/tavrinConfig.cmake ${CMAKE_BINARY_DIR}/${_cfgdir}/tavrinConfigVersion.cmake
    DESTINATION ${_cfgdir})

file(RELATIVE_PATH TAVRIN_PC_UP /p/${TAVRIN_LIBDIR}/pkgconfig /p)
foreach(pc IN ITEMS tavrin tavrin-sdk)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_BINARY_DIR}/${TAVRIN_LIBDIR}/pkgconfig/${pc}.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/${TAVRIN_LIBDIR}/pkgconfig/${pc}.pc DESTINATION ${TAVRIN_LIBDIR}/pkgconfig)
endforeach()
