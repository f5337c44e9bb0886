# Installation of libtarn-nats, as the component "nats": the library, its header under
# include/tarn, its targets (Tarn::nats, found by find_package(Tarn) when installed) and the
# pkg-config file tarn-nats.pc.
include(GNUInstallDirs)

install(TARGETS tarn-nats EXPORT TarnNatsTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT nats
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/library/nats/include/tarn/nats_manager.h
    ${PROJECT_SOURCE_DIR}/library/nats/include/tarn/nats_durable.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarn COMPONENT nats)
install(EXPORT TarnNatsTargets NAMESPACE Tarn::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tarn COMPONENT nats)

set(TARN_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH TARN_PC_RELATIVE_PREFIX /${TARN_PC_DIR} /)
string(REGEX REPLACE "/$" "" TARN_PC_RELATIVE_PREFIX "${TARN_PC_RELATIVE_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarn-nats.pc.in ${PROJECT_BINARY_DIR}/tarn-nats.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tarn-nats.pc DESTINATION ${TARN_PC_DIR} COMPONENT nats)
