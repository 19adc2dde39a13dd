# `cpack -G DEB` in a build tree: Debian packages in the usual split.
#   libvorn<SOVERSION>  the shared library (runtime)
#   libvorn-dev         headers, the link name or static library, CMake and
#                       pkg-config files (development)
#   vorn-tools          the programs and their manual pages (programs)
# Dependencies on system libraries come from dpkg-shlibdeps; those between
# the three are exact versions. Each description's first line is the
# package's summary. A static build makes only the latter two.
set(CPACK_PACKAGE_NAME vorn)
set(CPACK_PACKAGE_VENDOR "Vorn")
set(CPACK_PACKAGE_CONTACT "Vorn developers <vorn@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs link the library of this same build: dpkg-shlibdeps finds it
# here, and the dependency on its package is the component one below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvorn${VORN_SOVERSION})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Vorn media streaming core library
The core library of the Vorn media streaming server suite: JSON and QXMI,
AMF0 and AMF3, the QXSC container, sockets, processes and shared-memory
IPC. This package holds the shared library.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvorn-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "Vorn media streaming core library (development files)
Headers, CMake package configuration (find_package(vorn)) and pkg-config
file (vorn.pc) of the Vorn core library.")
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME vorn-tools)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "Vorn media streaming server suite programs
The programs built on the Vorn core library, with their manual pages.")

if(VORN_LIBRARY_TYPE STREQUAL "SHARED_LIBRARY")
  set(CPACK_COMPONENTS_ALL runtime development programs)
  set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
  set(CPACK_COMPONENT_PROGRAMS_DEPENDS runtime)
else()
  set(CPACK_COMPONENTS_ALL development programs)
endif()
include(CPack)
