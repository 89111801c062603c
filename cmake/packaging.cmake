# Install rules. They lay out the tree the Debian packages ship (GNUInstallDirs:
# with the prefix /usr the library goes to /usr/lib/<multiarch> and the
# configuration to /etc), in three components, one per package:
#   runtime - the versioned library, the sample hsmconfig.ini under
#             <sysconfdir>/tolvar/ and a link to it beside the library, where
#             the library looks for it;
#   dev     - the header, the .so link, tolvar-reader.pc and the CMake package
#             TolvarReader (imported target TolvarReader::tolvar_reader);
#   tools   - tolvar-read, tolvar-hsm-sim (sim/) and the simulated drivers
#             under <libdir>/tolvar-reader/sim-drivers (sim/), off every
#             library search path.
set(TOLVAR_CONFIG_SUBDIR tolvar)
set(TOLVAR_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TolvarReader)
set(TOLVAR_SIM_DRIVER_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/tolvar-reader/sim-drivers)

install(TARGETS tolvar_reader EXPORT TolvarReaderTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS tolvar-read RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
if(TARGET tolvar-hsm-sim)
  install(TARGETS tolvar-hsm-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
get_target_property(sim_driver_libraries sim_drivers TOLVAR_SIM_DRIVERS_full)
install(TARGETS ${sim_driver_libraries}
  LIBRARY DESTINATION ${TOLVAR_SIM_DRIVER_INSTALL_DIR} COMPONENT tools)
# Their answers, so that a workstation without a reader can be tried from
# the installed tree alone.
install(FILES packaging/sim-drivers.ini DESTINATION ${TOLVAR_SIM_DRIVER_INSTALL_DIR} COMPONENT tools)

if(NOT WIN32)
  # The configuration where an administrator looks for it, and a link beside
  # the library, which reads it from its own folder. GNUInstallDirs keeps it
  # under the prefix (so that a prefix given to cmake --install moves it too)
  # except in its special cases, the prefix /usr among them, where it is /etc.
  # The link is made at install time, for the prefix actually installed to:
  # relative when the configuration is under the prefix, so that a tree moved
  # as a whole keeps working, absolute when it leaves /usr for /etc (Debian's
  # rule for links between top-level folders). Files made by install code are
  # entered in the install manifest by hand.
  if(CMAKE_INSTALL_FULL_SYSCONFDIR STREQUAL "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}")
    set(TOLVAR_SYSCONFDIR ${CMAKE_INSTALL_SYSCONFDIR})
  else()
    set(TOLVAR_SYSCONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR})
  endif()
  install(FILES packaging/hsmconfig.ini
          DESTINATION ${TOLVAR_SYSCONFDIR}/${TOLVAR_CONFIG_SUBDIR} COMPONENT runtime)
  install(CODE "
    set(sysconfdir \"${TOLVAR_SYSCONFDIR}\")
    set(target \"\${sysconfdir}/${TOLVAR_CONFIG_SUBDIR}/hsmconfig.ini\")
    if(NOT IS_ABSOLUTE \"\${sysconfdir}\")
      file(RELATIVE_PATH target \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\"
           \"\${CMAKE_INSTALL_PREFIX}/\${target}\")
    endif()
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/hsmconfig.ini\")
    message(STATUS \"Installing: \${link}\")
    file(CREATE_LINK \"\${target}\" \"\${link}\" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${link}\")
    " COMPONENT runtime)

  install(FILES packaging/man/tolvar-read.1 packaging/man/tolvar-hsm-sim.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  # The complete uncommon-character list, which tolvar-read --install-uncommon-list writes.
  install(FILES packaging/tolvar-gbk-backslash-characters.txt
          DESTINATION ${CMAKE_INSTALL_DATADIR}/tolvar-reader COMPONENT tools)

  # pkg-config: what a host needs to build against the library, and where
  # vendors' reader drivers go (beside the library). Written at install time
  # for the prefix actually installed to.
  install(CODE "
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/tolvar-reader.pc\")
    message(STATUS \"Installing: \${pc}\")
    configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/packaging/tolvar-reader.pc.in\" \"\${pc}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc}\")
    " COMPONENT dev)
endif()

include(CMakePackageConfigHelpers)
install(EXPORT TolvarReaderTargets NAMESPACE TolvarReader::
        DESTINATION ${TOLVAR_CMAKE_PACKAGE_DIR} COMPONENT dev)
configure_package_config_file(packaging/TolvarReaderConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/TolvarReaderConfig.cmake
  INSTALL_DESTINATION ${TOLVAR_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TolvarReaderConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TolvarReaderConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/TolvarReaderConfigVersion.cmake
        DESTINATION ${TOLVAR_CMAKE_PACKAGE_DIR} COMPONENT dev)

# The version, the library directory and the slots' makes for the packaging
# scripts, so that none types them in.
get_target_property(slot_makes tolvar_driver_abi TOLVAR_DRIVER_SLOT_MAKES)
list(JOIN slot_makes " " slot_makes)
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/release.env CONTENT
"TOLVAR_VERSION=${PROJECT_VERSION}
TOLVAR_SOVERSION=${PROJECT_VERSION_MAJOR}
TOLVAR_LIBDIR=${CMAKE_INSTALL_LIBDIR}
TOLVAR_DRIVER_SLOT_MAKES=\"${slot_makes}\"
")
