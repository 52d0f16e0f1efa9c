# Installation and the Debian package (cpack -G DEB):
#
#   bin/kez                                       the tool
#   share/kez/kezsfx.exe, share/kez/kezsfx32.exe  the modules (x86_64, i686)
#   share/man/man1/kez.1                          the manual page
#   share/bash-completion/completions/kez         bash completion
#
# kez finds the module in ../share/kez/ beside itself. The Windows builds
# install kez.exe and kezsfx.exe side by side in bin/ instead.

include(GNUInstallDirs)

if(TARGET kez)
  install(TARGETS kez RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(WIN32)
  if(TARGET kezsfx)
    install(TARGETS kezsfx RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  return()
endif()

set(KEZ_MODULE_DESTINATION ${CMAKE_INSTALL_DATADIR}/kez)
configure_file(${PROJECT_SOURCE_DIR}/doc/kez.1.in ${KEZ_GENERATED_DIR}/kez.1 @ONLY)
install(FILES ${KEZ_GENERATED_DIR}/kez.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/doc/kez.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kez)

# The modules come from the cross builds driven by this tree (KezWindows.cmake).
if(TARGET win64)
  install(FILES ${CMAKE_BINARY_DIR}/win64/src/kezsfx.exe DESTINATION ${KEZ_MODULE_DESTINATION})
endif()
if(TARGET win32)
  install(FILES ${CMAKE_BINARY_DIR}/win32/src/kezsfx.exe DESTINATION ${KEZ_MODULE_DESTINATION}
          RENAME kezsfx32.exe)
endif()

set(CPACK_PACKAGE_NAME kez)
set(CPACK_PACKAGE_VENDOR "Doxpan")
set(CPACK_PACKAGE_CONTACT "Doxpan <kez@doxpan.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "kez creates, lists, tests and extracts KEZ archives and builds \
Windows installers from the Doxpan self-extracting module, which it carries.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The libraries kez needs, found by dpkg-shlibdeps (dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_GENERATOR DEB)
include(CPack)

# The package installs and runs (it needs both modules, so only in the build
# that drives the cross builds).
if(KEZ_TESTS AND TARGET win64 AND TARGET win32)
  add_test(NAME package_deb
           COMMAND ${PROJECT_SOURCE_DIR}/tests/package/deb_install_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
  set_tests_properties(package_deb PROPERTIES TIMEOUT 300)
endif()
