# The Debian package: the program and its desktop files, nothing of the development tools.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rivedediza-duza)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Rivedediza Duza developers")
set(CPACK_PACKAGE_CONTACT "The Rivedediza Duza developers <developers@rivedediza.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop wallet window for your own VELMOR node")
set(CPACK_PACKAGE_DESCRIPTION
"Rivedediza Duza is one plain window onto a VELMOR wallet node that runs on the
same machine. It holds no keys and builds no transactions: every wallet
operation is a JSON-RPC call to the node on 127.0.0.1:8332, so the node stays
the one place the coins are kept.
.
The window shows the balance the node reports and sends an amount to an
address, logging what the node answered; a call the connection drops is never
sent twice. Node credentials are entered once, with the password kept in the
desktop's keychain if wished, or read from the credentials file the node
writes at every start.")

set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# CPack names the machine that makes the package; a cross-built one is for the target.
if(CMAKE_CROSSCOMPILING)
    execute_process(
        COMMAND dpkg-architecture --host-type ${CMAKE_LIBRARY_ARCHITECTURE} --query DEB_HOST_ARCH
        OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
endif()
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The password is only remembered where a Secret Service provider runs (libsecret, which
# reaches it, is linked, so the dependency scan finds it). The toolkit's Wayland platform
# plugin is loaded at run time, where the scan cannot see it; without it a Wayland session
# shows the window through XWayland, blurred under fractional scaling.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, qt6-wayland")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES TRUE)

include(CPack)
