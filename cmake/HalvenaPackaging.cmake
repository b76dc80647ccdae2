# The Debian package (scripts/package.sh runs cpack in the build folder).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvena)
set(CPACK_PACKAGE_VENDOR "The Halvena developers")
set(CPACK_PACKAGE_CONTACT "The Halvena developers <feedback@halvena.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "prepare, share and synchronise a library of teaching media")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "prepare, share and synchronise a library of teaching media
 Halvena builds iOS databases for its companion phone application and sharing
 packages, shares them over HTTP on the local network (announced by DNS-SD), and
 synchronises with other machines and USB drives. It includes a media browser and
 player, the halvena-tool command line (with a systemd user unit for headless
 sharing) and HalvenaCLI.")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://halvena.org/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Install with DESTDIR, so files written at install time see the final prefix (/usr).
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
# Libraries the programs link come from dpkg-shlibdeps; what is only loaded at run
# time (playback plugins, the DNS-SD daemon) is recommended.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded by the download client when credentials are first kept or looked up.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsecret-1-0")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-plugins-good, gstreamer1.0-libav, avahi-daemon")
include(CPack)
