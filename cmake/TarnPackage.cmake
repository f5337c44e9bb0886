# Installation of libtarn: the shared library with its SONAME, the public headers under
# include/tarn, a CMake package (find_package(Tarn) gives Tarn::tarn) and a pkg-config file.
# Everything belongs to the component "tarn", so the library can be installed on its own.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The public headers need C++20; consumers of the CMake package get it as a requirement.
target_compile_features(tarn INTERFACE cxx_std_20)

set(TARN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tarn)

install(TARGETS tarn EXPORT TarnTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tarn
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/library/include/tarn
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT tarn
    FILES_MATCHING PATTERN "*.h")
install(EXPORT TarnTargets NAMESPACE Tarn:: DESTINATION ${TARN_CMAKE_DIR} COMPONENT tarn)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TarnConfig.cmake.in
    ${PROJECT_BINARY_DIR}/TarnConfig.cmake INSTALL_DESTINATION ${TARN_CMAKE_DIR}
    PATH_VARS CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TarnConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TarnConfig.cmake ${PROJECT_BINARY_DIR}/TarnConfigVersion.cmake
    DESTINATION ${TARN_CMAKE_DIR} COMPONENT tarn)

set(TARN_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH TARN_PC_RELATIVE_PREFIX /${TARN_PC_DIR} /)
string(REGEX REPLACE "/$" "" TARN_PC_RELATIVE_PREFIX "${TARN_PC_RELATIVE_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarn.pc.in ${PROJECT_BINARY_DIR}/tarn.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tarn.pc DESTINATION ${TARN_PC_DIR} COMPONENT tarn)
