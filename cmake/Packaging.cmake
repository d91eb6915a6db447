# Installation and the Debian package (scripts/package).
#
# Included from the top-level CMakeLists before the folders: the folders' install rules use the
# settings below; the package itself is described once every target is known (end of the top level).

# Folders made by the installation are 0755 whatever the umask, so nothing installed is writable by
# others (the application runs as root from this tree).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# polkit looks for actions only here, whatever the installation prefix.
set(KV_POLKIT_ACTIONS_DIR /usr/share/polkit-1/actions CACHE PATH "Folder of the polkit action files")

set(KV_PACKAGE_MAINTAINER "Kestrova Data Recovery maintainers <maintainers@kestrova.example>"
  CACHE STRING "Maintainer field of the Debian package")

macro(kv_describe_package)
  if(TARGET kestrova)
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGE_NAME kestrova)
    set(CPACK_PACKAGE_VENDOR Kestrova)
    set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
    set(CPACK_PACKAGE_CONTACT "${KV_PACKAGE_MAINTAINER}")
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find deleted and lost files on disks and copy them to a safe folder")
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Kestrova Data Recovery reads raw devices read-only, understands MBR, GPT and
Apple partition maps and the FAT16, FAT32, exFAT, NTFS, HFS+ and APFS file
systems, runs a quick scan through a file system's own metadata and a deep
scan that reads every sector and carves more than a hundred file types. It
never writes to the disk it reads. The launcher asks for the administrator's
password through polkit and starts the application as root.")
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KV_PACKAGE_MAINTAINER}")
    set(CPACK_DEBIAN_PACKAGE_SECTION admin)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    # The package is laid out as the build was configured (scripts/package: /usr); absolute
    # destinations (the polkit action) land inside the package too.
    set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
    set(CPACK_SET_DESTDIR ON)
    set(CPACK_STRIP_FILES ON)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    # Purge removes the log and saved data the application wrote as root.
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
    # Dependencies: the libraries the programs link, found by dpkg-shlibdeps, and the programs they
    # start: pkexec (the launcher hands over to it), and for the application xdg-open (links, started
    # as the invoking user) and Qt's platform plugins.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec")
    if(TARGET kestrova-app)
      string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", xdg-utils, qt6-qpa-plugins, libqt6svg6, adwaita-icon-theme")
      set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core")
    endif()
    include(CPack)
  endif()
endmacro()
cmake_language(DEFER CALL kv_describe_package)
