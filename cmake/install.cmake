# What `make install` (cmake --install) puts under the prefix, in the GNU layout:
#   lib/libOMBREX28.so.2.8.15, libOMBREX28.so.0, libOMBREX28.so
#   include/ombrex.h
#   lib/pkgconfig/ombrex.pc
#   lib/cmake/Ombrex/ (find_package(Ombrex) gives the target Ombrex::OMBREX28)
#   bin/ombrex, share/man/man1/ombrex.1, share/man/man3/ombrex.3, share/doc/Ombrex/sql.md
include(CMakePackageConfigHelpers)

install(TARGETS OMBREX28 EXPORT OmbrexTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/ombrex.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS ombrex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(OMBREX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Ombrex)
install(EXPORT OmbrexTargets NAMESPACE Ombrex:: DESTINATION ${OMBREX_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/OmbrexConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/OmbrexConfig.cmake
                              INSTALL_DESTINATION ${OMBREX_CMAKE_DIR})
# Versions 2.x.y accept each other: the soname stays libOMBREX28.so.0 within them.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/OmbrexConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/OmbrexConfig.cmake ${CMAKE_BINARY_DIR}/OmbrexConfigVersion.cmake
        DESTINATION ${OMBREX_CMAKE_DIR})

file(RELATIVE_PATH OMBREX_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" OMBREX_PC_TO_PREFIX "${OMBREX_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/ombrex.pc.in ${CMAKE_BINARY_DIR}/ombrex.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/ombrex.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${CMAKE_SOURCE_DIR}/docs/ombrex.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/docs/ombrex.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES ${CMAKE_SOURCE_DIR}/docs/sql.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
