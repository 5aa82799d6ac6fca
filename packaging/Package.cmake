# The Debian packages of the Varnel connector, built with CPack's DEB
# generator, one per component:
#
#   cmake --build --preset default --target package
#     -> build/default/varnel-connector_<project version>_amd64.deb
#        build/default/varnel-connector-desktop_<project version>_amd64.deb
#
# varnel-connector (component "service") is what a store server needs and
# nothing of a desktop: the service program (QtCore and Qt SQL only), the
# maintainer scripts, the unit, the account. varnel-connector-desktop
# (component "desktop") depends on it and adds what needs Qt Widgets: the
# configurator and the console window plug-in.
#
# Layout (the maintainer scripts in debian/ create what is not a file):
#   /opt/varnel-connector/                 the programs, owned by root; their
#                                          ExeDir (service: VarnelRPro9Service,
#                                          varnel-dbworker, the ODBC driver's
#                                          process;
#                                          desktop: VarnelRPro9Configurator,
#                                          VarnelRPro9ConsoleWindow.so)
#   /opt/varnel-connector/{Varnelconnector.cfg,Batch,logs,runhistory.jsonl,
#                          known_hosts}   links into the data folder
#   /var/opt/varnel-connector/             data: account and group varnel, 2770
#   /var/lib/varnel/registry/              registry root (service database, run
#                                          files): varnel, 2750 (run/ 2770)
#   /var/lib/varnel/metrics/               the metrics file, when switched on:
#                                          varnel, 2775
#   /lib/systemd/system/varnel-connector.service      the sandboxed unit
#   /etc/default/varnel-connector           the Oracle client's environment
#   /usr/share/polkit-1/rules.d/60-varnel-connector.rules   start/stop for the group
#   /usr/share/applications/varnel-connector-configurator.desktop   (desktop)
#   /usr/bin/{VarnelRPro9Service,VarnelRPro9Configurator}   links to the programs
#   /usr/share/man/man8/VarnelRPro9Service.8.gz, man1/VarnelRPro9Configurator.1.gz
set(VARNEL_PACKAGE_NAME varnel-connector)
set(VARNEL_DESKTOP_PACKAGE_NAME varnel-connector-desktop)
set(VARNEL_PROGRAM_DIR opt/varnel-connector)
set(VARNEL_DATA_DIR /var/opt/varnel-connector)
set(_pkg ${CMAKE_CURRENT_LIST_DIR})
set(_out ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS VarnelRPro9Service RUNTIME DESTINATION ${VARNEL_PROGRAM_DIR} COMPONENT service)
# Runs the ODBC driver of a database connection in a process of its own, so
# that a driver's crash ends only that process.
install(TARGETS varnel-dbworker RUNTIME DESTINATION ${VARNEL_PROGRAM_DIR} COMPONENT service)
install(TARGETS VarnelRPro9Configurator RUNTIME DESTINATION ${VARNEL_PROGRAM_DIR}
        COMPONENT desktop)
# A plug-in is loaded, not run: 0644.
install(TARGETS VarnelRPro9ConsoleWindow LIBRARY DESTINATION ${VARNEL_PROGRAM_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT desktop)

# The files the programs keep beside themselves are links to the data folder
# (the installation folder is read-only for the service).
file(MAKE_DIRECTORY ${_out}/links)
foreach(_name Varnelconnector.cfg Batch logs runhistory.jsonl known_hosts)
    file(CREATE_LINK ${VARNEL_DATA_DIR}/${_name} ${_out}/links/${_name} SYMBOLIC)
    install(FILES ${_out}/links/${_name} DESTINATION ${VARNEL_PROGRAM_DIR} COMPONENT service)
endforeach()

# Both programs on PATH, and their manual pages (hand-written roff in
# docs/man/, compressed as Debian wants them).
file(MAKE_DIRECTORY ${_out}/bin ${_out}/man)
foreach(_program VarnelRPro9Service:service VarnelRPro9Configurator:desktop)
    string(REPLACE ":" ";" _program ${_program})
    list(GET _program 1 _component)
    list(GET _program 0 _program)
    file(CREATE_LINK /${VARNEL_PROGRAM_DIR}/${_program} ${_out}/bin/${_program} SYMBOLIC)
    install(FILES ${_out}/bin/${_program} DESTINATION usr/bin COMPONENT ${_component})
endforeach()
foreach(_page VarnelRPro9Service.8:service VarnelRPro9Configurator.1:desktop)
    string(REPLACE ":" ";" _page ${_page})
    list(GET _page 1 _component)
    list(GET _page 0 _page)
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" _section ${_page})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${CMAKE_SOURCE_DIR}/docs/man/${_page})
    execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/docs/man/${_page}
                    OUTPUT_FILE ${_out}/man/${_page}.gz)
    install(FILES ${_out}/man/${_page}.gz DESTINATION usr/share/man/man${_section}
            COMPONENT ${_component})
endforeach()

install(FILES ${_pkg}/varnel-connector.service DESTINATION lib/systemd/system COMPONENT service)
install(FILES ${_pkg}/varnel-connector.default DESTINATION etc/default
        RENAME varnel-connector COMPONENT service)
install(FILES ${_pkg}/varnel-connector.rules DESTINATION usr/share/polkit-1/rules.d
        RENAME 60-varnel-connector.rules COMPONENT service)
install(FILES ${_pkg}/varnel-connector-configurator.desktop DESTINATION usr/share/applications
        COMPONENT desktop)

configure_file(${_pkg}/changelog.in ${_out}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${_out}/changelog OUTPUT_FILE ${_out}/changelog.gz)
# Each package has its own documentation folder, copyright, changelog and
# lintian overrides (an add-on vendor package belongs in /opt).
foreach(_component service desktop)
    if(_component STREQUAL service)
        set(_name ${VARNEL_PACKAGE_NAME})
        set(_docs ${CMAKE_SOURCE_DIR}/README.md)
    else()
        set(_name ${VARNEL_DESKTOP_PACKAGE_NAME})
        set(_docs)
    endif()
    install(FILES ${_pkg}/copyright ${_out}/changelog.gz ${_docs}
            DESTINATION usr/share/doc/${_name} COMPONENT ${_component})
    file(READ ${_pkg}/lintian-overrides _overrides)
    string(REPLACE "varnel-connector:" "${_name}:" _overrides "${_overrides}")
    file(WRITE ${_out}/lintian-overrides-${_component} "${_overrides}")
    install(FILES ${_out}/lintian-overrides-${_component} DESTINATION usr/share/lintian/overrides
            RENAME ${_name} COMPONENT ${_component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service desktop)
set(CPACK_PACKAGE_NAME ${VARNEL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Holvard Software")
set(CPACK_PACKAGE_CONTACT "Holvard Software <support@holvardsoftware.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The service package. The synopsis is the summary; CPack indents the lines
# of the description.
set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME ${VARNEL_PACKAGE_NAME})
set(CPACK_DEBIAN_SERVICE_FILE_NAME DEB-DEFAULT)
set(CPACK_COMPONENT_SERVICE_DESCRIPTION
    "Varnel connector for Retail Pro 9: inventory export by FTP
Reads the stock of the chosen Retail Pro 9 stores from its Oracle database
on a schedule, writes it as a CSV batch and uploads it to the Varnel
partner's FTP site. The service runs under its own account (varnel) in a
systemd sandbox; members of the group varnel edit its settings and start or
stop it from the command line, or with the configurator of the package
varnel-connector-desktop. Nothing of a desktop is needed on a server.")
# Qt loads its SQL drivers as plug-ins, which no library dependency names:
# ODBC reaches the store's Oracle database, SQLite the demo database.
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "adduser, libqt6sql6-odbc")
set(CPACK_DEBIAN_SERVICE_PACKAGE_RECOMMENDS "systemd, polkitd, libqt6sql6-sqlite")
set(CPACK_DEBIAN_SERVICE_PACKAGE_SUGGESTS "unixodbc, ${VARNEL_DESKTOP_PACKAGE_NAME}")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${_pkg}/debian/postinst ${_pkg}/debian/prerm ${_pkg}/debian/postrm
    ${_pkg}/debian/conffiles)

# The desktop package: the configurator and the console window, for the
# same version of the service package.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME ${VARNEL_DESKTOP_PACKAGE_NAME})
set(CPACK_DEBIAN_DESKTOP_FILE_NAME DEB-DEFAULT)
set(CPACK_COMPONENT_DESKTOP_DESCRIPTION
    "Varnel connector for Retail Pro 9: configurator and console window
The desktop programs of the Varnel connector: the configurator, in which
the members of the group varnel edit the connector's settings, pick the
Retail Pro stores to export and start or stop the service, and the window
that the service shows when it runs in the foreground on a desktop.")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS
    "${VARNEL_PACKAGE_NAME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION misc)
include(CPack)
