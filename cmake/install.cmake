# Install rules and the Debian package.
#
#   cmake --install build --prefix /usr      (or DESTDIR=... for a staging tree)
#   scripts/package.sh                       (build-pkg/wq5collector_<version>_<arch>.deb)
#
# The collector goes to sbin, the tools to bin, the two platform libraries
# to a private directory under the library directory (they are not for
# other programs to link), found by the collector through an install run
# path; the build-tree run path ($ORIGIN) is replaced at install time.
include(GNUInstallDirs)

set(WQ5_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/wq5collector")
set(WQ5_PRIVATE_FULL_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}/wq5collector")

# systemd's unit directory: /lib/systemd/system for the /usr prefix on
# Debian, below the prefix otherwise.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(WQ5_UNIT_DEFAULT "/lib/systemd/system")
else()
  set(WQ5_UNIT_DEFAULT "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(WQ5_UNIT_DIR "${WQ5_UNIT_DEFAULT}" CACHE PATH "where the systemd units are installed")

set_target_properties(wq5collector PROPERTIES INSTALL_RPATH "${WQ5_PRIVATE_FULL_LIBDIR}")
install(TARGETS wq5collector RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# The collection library links the trace library: it finds it beside itself.
set_target_properties(zub1api PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(moq PROPERTIES INSTALL_RPATH "")
install(TARGETS moq zub1api
  LIBRARY DESTINATION ${WQ5_PRIVATE_LIBDIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The tools that exist in this tree, each with its man page.
set(WQ5_MAN_PAGES packaging/man/wq5collector.8)
foreach(tool wq5check wq5cat wq5report wq5ship)
  if(TARGET ${tool})
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "${WQ5_PRIVATE_FULL_LIBDIR}")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    list(APPEND WQ5_MAN_PAGES packaging/man/${tool}.1)
  endif()
endforeach()

install(FILES samples/demo.har samples/demo.jsonl
  DESTINATION ${CMAKE_INSTALL_DATADIR}/wq5collector/samples)

# The units name the installed programs.
foreach(unit wq5collector wq5collector-capture)
  configure_file(packaging/${unit}.service.in ${CMAKE_BINARY_DIR}/packaging/${unit}.service @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${unit}.service DESTINATION ${WQ5_UNIT_DIR})
endforeach()
# The settings files the units read: every setting, commented, with its
# default; the package marks them as configuration files.
install(FILES packaging/default DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default
  RENAME wq5collector)
set(WQ5_CONFFILES "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/wq5collector\n")
if(TARGET wq5ship)
  configure_file(packaging/wq5ship.service.in ${CMAKE_BINARY_DIR}/packaging/wq5ship.service @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/wq5ship.service DESTINATION ${WQ5_UNIT_DIR})
  install(FILES ${CMAKE_BINARY_DIR}/sql/schema.sql DESTINATION ${CMAKE_INSTALL_DATADIR}/wq5collector)
  install(FILES packaging/default-ship DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default
    RENAME wq5ship)
  string(APPEND WQ5_CONFFILES "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/wq5ship\n")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "${WQ5_CONFFILES}")

# Man pages and the changelog, compressed as Debian wants them (no name,
# no time stamp in the gzip header, so that builds are reproducible).
find_program(WQ5_GZIP gzip REQUIRED)
foreach(page ${WQ5_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${name})
  set(out ${CMAKE_BINARY_DIR}/packaging/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${WQ5_GZIP} -9nc ${CMAKE_SOURCE_DIR}/${page} > ${out}
    DEPENDS ${CMAKE_SOURCE_DIR}/${page} VERBATIM)
  list(APPEND WQ5_COMPRESSED ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND ${WQ5_GZIP} -9nc ${CMAKE_SOURCE_DIR}/packaging/changelog > ${changelog}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(wq5_docs ALL DEPENDS ${WQ5_COMPRESSED} ${changelog})
install(FILES packaging/copyright ${changelog}
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package (scripts/package.sh).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wq5collector)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "WQ5 Collector maintainers <maintainers@users.noreply.c-seed-f5331df7.example>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
# Its textfile collector reads the metrics files (WQ5_METRICS_FILE).
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "prometheus-node-exporter")
# Pages measured in a browser (ZUB1_BROWSE) need one; nothing else does.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "chromium")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_BINARY_DIR}/packaging/conffiles
  ${CMAKE_SOURCE_DIR}/packaging/postinst
  ${CMAKE_SOURCE_DIR}/packaging/prerm
  ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "records response times of web and media traffic in log files")
# CPack puts the summary first; this is the long description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The WQ5 Collector is a background process that records response-time
measurements of web and streaming-media traffic in local log files, one
delimited line per page, object or media stream, in a file per UTC day.
.
Its collection library measures live traffic on an interface, reads
packet capture files, or replays browser captures. The package brings
the collector, a systemd unit for each way of running it, the settings
file /etc/default/wq5collector and tools to check and read the logs.")
include(CPack)
