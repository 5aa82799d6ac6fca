# The Debian package varnel-connector, built with CPack's DEB generator:
#
#   cmake --build --preset default --target package
#     -> build/default/varnel-connector_<project version>_amd64.deb
#
# Layout (the maintainer scripts in debian/ create what is not a file):
#   /opt/varnel-connector/                 the two programs, owned by root; their
#                                          ExeDir
#   /opt/varnel-connector/{Varnelconnector.cfg,Batch,logs,runhistory.jsonl,
#                          known_hosts}   links into the data folder
#   /var/opt/varnel-connector/             data: account and group varnel, 2770
#   /var/lib/varnel/registry/              registry root (service database, run
#                                          files): varnel, 2770
#   /lib/systemd/system/varnel-connector.service      the sandboxed unit
#   /etc/default/varnel-connector           the Oracle client's environment
#   /usr/share/polkit-1/rules.d/60-varnel-connector.rules   start/stop for the group
#   /usr/share/applications/varnel-connector-configurator.desktop
#   /usr/bin/{VarnelRPro9Service,VarnelRPro9Configurator}   links to the programs
#   /usr/share/man/man8/VarnelRPro9Service.8.gz, man1/VarnelRPro9Configurator.1.gz
set(VARNEL_PACKAGE_NAME varnel-connector)
set(VARNEL_PROGRAM_DIR opt/varnel-connector)
set(VARNEL_DATA_DIR /var/opt/varnel-connector)
set(_pkg ${CMAKE_CURRENT_LIST_DIR})
set(_out ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS VarnelRPro9Service VarnelRPro9Configurator
        RUNTIME DESTINATION ${VARNEL_PROGRAM_DIR})

# The files the programs keep beside themselves are links to the data folder
# (the installation folder is read-only for the service).
file(MAKE_DIRECTORY ${_out}/links)
foreach(_name Varnelconnector.cfg Batch logs runhistory.jsonl known_hosts)
    file(CREATE_LINK ${VARNEL_DATA_DIR}/${_name} ${_out}/links/${_name} SYMBOLIC)
    install(FILES ${_out}/links/${_name} DESTINATION ${VARNEL_PROGRAM_DIR})
endforeach()

# Both programs on PATH, and their manual pages (hand-written roff in
# docs/man/, compressed as Debian wants them).
file(MAKE_DIRECTORY ${_out}/bin ${_out}/man)
foreach(_program VarnelRPro9Service VarnelRPro9Configurator)
    file(CREATE_LINK /${VARNEL_PROGRAM_DIR}/${_program} ${_out}/bin/${_program} SYMBOLIC)
    install(FILES ${_out}/bin/${_program} DESTINATION usr/bin)
endforeach()
foreach(_page VarnelRPro9Service.8 VarnelRPro9Configurator.1)
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" _section ${_page})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${CMAKE_SOURCE_DIR}/docs/man/${_page})
    execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/docs/man/${_page}
                    OUTPUT_FILE ${_out}/man/${_page}.gz)
    install(FILES ${_out}/man/${_page}.gz DESTINATION usr/share/man/man${_section})
endforeach()

install(FILES ${_pkg}/varnel-connector.service DESTINATION lib/systemd/system)
install(FILES ${_pkg}/varnel-connector.default DESTINATION etc/default
        RENAME varnel-connector)
install(FILES ${_pkg}/varnel-connector.rules DESTINATION usr/share/polkit-1/rules.d
        RENAME 60-varnel-connector.rules)
install(FILES ${_pkg}/varnel-connector-configurator.desktop DESTINATION usr/share/applications)

configure_file(${_pkg}/changelog.in ${_out}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${_out}/changelog OUTPUT_FILE ${_out}/changelog.gz)
install(FILES ${_pkg}/copyright ${_out}/changelog.gz ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION usr/share/doc/${VARNEL_PACKAGE_NAME})
install(FILES ${_pkg}/lintian-overrides DESTINATION usr/share/lintian/overrides
        RENAME ${VARNEL_PACKAGE_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VARNEL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Holvard Software")
set(CPACK_PACKAGE_CONTACT "Holvard Software <support@holvardsoftware.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Varnel connector for Retail Pro 9: inventory export by FTP")
# The synopsis is the summary above; CPack indents these lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Reads the stock of the chosen Retail Pro 9 stores from its Oracle database
on a schedule, writes it as a CSV batch and uploads it to the Varnel
partner's FTP site. The service runs under its own account (varnel) in a
systemd sandbox; members of the group varnel edit its settings and start or
stop it with the configurator, a Qt desktop program.")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt loads its SQL drivers as plug-ins, which no library dependency names:
# ODBC reaches the store's Oracle database, SQLite the demo database.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libqt6sql6-odbc")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd, polkitd, libqt6sql6-sqlite")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "unixodbc")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_pkg}/debian/postinst ${_pkg}/debian/prerm ${_pkg}/debian/postrm
    ${_pkg}/debian/conffiles)
include(CPack)
