# The Debian package (scripts/package): what goes where, and CPack's DEB
# generator around it. Programs and data under /usr/lib/zorvikvpn (the service
# finds the core and its route data beside itself, the app the service's
# mark), a launcher link in /usr/bin, the service's units, the desktop entry,
# icons and AppStream metadata under /usr/share.
set(ZV_PACKAGE_VERSION "${PROJECT_VERSION}" CACHE STRING "The package's version")
set(ZV_HOMEPAGE "https://zorvik.io" CACHE STRING "The product's web site (AppStream metadata)")
set(ZV_SCREENSHOTS_URL "${ZV_HOMEPAGE}/screenshots" CACHE STRING
    "Where docs/screenshots/ is served (AppStream metadata)")
set(ZV_DEPLOY_SETTINGS "" CACHE FILEPATH "Deployment settings shipped as /etc/zorvikvpn/zorvikvpn.conf")

set(_pkg ${PROJECT_SOURCE_DIR}/packaging/debian)
set(_gen ${CMAKE_BINARY_DIR}/package-files)
set(_id io.zorvik.zorvikvpn)
set(_lib lib/zorvikvpn)

# Icons in the hicolor sizes, drawn from the app's own SVG.
find_package(Qt6 REQUIRED COMPONENTS Gui Svg)
add_executable(zv-render-icon EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/packaging/render_icon.cpp)
target_link_libraries(zv-render-icon PRIVATE Qt6::Gui Qt6::Svg)
set(_sizes 16 24 32 48 64 128 256 512)
set(_icon_svg ${PROJECT_SOURCE_DIR}/app/images/launch_icon.svg)
set(_pngs)
foreach(s ${_sizes})
  list(APPEND _pngs ${_gen}/icons/${s}x${s}/apps/${_id}.png)
endforeach()
add_custom_command(OUTPUT ${_pngs}
  COMMAND zv-render-icon ${_icon_svg} ${_gen}/icons ${_id} ${_sizes}
  DEPENDS zv-render-icon ${_icon_svg}
  COMMENT "package: icons")
# Debian wants the changelog compressed, without a time stamp.
configure_file(${_pkg}/changelog.in ${_gen}/changelog @ONLY)
add_custom_command(OUTPUT ${_gen}/changelog.gz
  COMMAND gzip -9nc ${_gen}/changelog > ${_gen}/changelog.gz
  DEPENDS ${_gen}/changelog
  COMMENT "package: changelog")
add_custom_command(OUTPUT ${_gen}/zorvikvpn.1.gz
  COMMAND gzip -9nc ${_pkg}/zorvikvpn.1 > ${_gen}/zorvikvpn.1.gz
  DEPENDS ${_pkg}/zorvikvpn.1
  COMMENT "package: manual page")
add_custom_target(zv-package-files DEPENDS ${_pngs} ${_gen}/changelog.gz ${_gen}/zorvikvpn.1.gz)
configure_file(${_pkg}/${_id}.metainfo.xml.in ${_gen}/${_id}.metainfo.xml @ONLY)
# The launcher: applicationDirPath() follows the link back to the app's folder.
file(MAKE_DIRECTORY ${_gen}/bin)
file(CREATE_LINK ../lib/zorvikvpn/zorvikvpn ${_gen}/bin/zorvikvpn SYMBOLIC)
file(WRITE ${_gen}/system-service
     "The system's package runs zorvik-service: the app never installs it.\n")

install(TARGETS zorvikvpn zorviktun zorvik-service RUNTIME DESTINATION ${_lib})
install(FILES ${CMAKE_BINARY_DIR}/bin/service-data/cn_cidr.bin ${CMAKE_BINARY_DIR}/bin/service-data/domains.bin
        DESTINATION ${_lib}/service-data)
install(FILES ${_gen}/system-service DESTINATION ${_lib})
install(FILES ${_gen}/bin/zorvikvpn DESTINATION bin)
install(FILES ${_pkg}/zorvik-service.service DESTINATION /lib/systemd/system)
install(PROGRAMS ${_pkg}/zorvik-service.init DESTINATION /etc/init.d RENAME zorvik-service)
set(_conffiles "/etc/init.d/zorvik-service\n")
if(ZV_DEPLOY_SETTINGS)
  install(FILES ${ZV_DEPLOY_SETTINGS} DESTINATION /etc/zorvikvpn RENAME zorvikvpn.conf)
  string(APPEND _conffiles "/etc/zorvikvpn/zorvikvpn.conf\n")
endif()
file(WRITE ${_gen}/conffiles "${_conffiles}")
install(FILES ${_pkg}/${_id}.desktop DESTINATION share/applications)
install(FILES ${_gen}/${_id}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${_icon_svg} DESTINATION share/icons/hicolor/scalable/apps RENAME ${_id}.svg)
foreach(s ${_sizes})
  install(FILES ${_gen}/icons/${s}x${s}/apps/${_id}.png DESTINATION share/icons/hicolor/${s}x${s}/apps)
endforeach()
install(FILES ${_gen}/zorvikvpn.1.gz DESTINATION share/man/man1)
install(FILES ${_pkg}/copyright ${_pkg}/README.Debian ${_gen}/changelog.gz DESTINATION share/doc/zorvikvpn)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvikvpn)
set(CPACK_PACKAGE_VERSION ${ZV_PACKAGE_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "Zorvik <support@zorvik.io>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VPN client desktop app with its tunnel core and local service")
# (CPack puts the summary first; these lines follow it.)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "KelvraVPN signs in to the service, lists its locations with their latency
and connects with one button. The package holds the desktop app, the tunnel
core (zorviktun) and the local service (zorvik-service), which starts and
stops the tunnel for members of the zorvikvpn group.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${ZV_HOMEPAGE})
# Libraries the programs link against come from dpkg-shlibdeps. What it
# cannot see is loaded at run time: Qt's QML modules and image plugins, the
# CJK font, and the programs the service runs (ip) and its scripts use.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-templates, qml6-module-qtquick-window, qml6-module-qtquick-layouts, qml6-module-qtqml-workerscript, qml6-module-qtquick-shapes, qml6-module-qtquick-dialogs, qml6-module-qt-labs-folderlistmodel, qml6-module-qt-labs-lottieqt, qml6-module-qtwebengine, libqt6svg6, fonts-noto-cjk, iproute2, nftables, passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_pkg}/postinst ${_pkg}/prerm ${_pkg}/postrm ${_gen}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
