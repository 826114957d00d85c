# Runs at install time: writes the tray's menu entry and the login entries (the tray, the daemon and
# the driver host) for the prefix of this install and installs them. The tray's and the daemon's
# login entries carry the names of the user's own entries, which override them: a user who chose
# on-demand has entries that only hide them, and one who chose always has none. Autostart entries are read from /etc/xdg/autostart, so the
# prefixes /usr and /usr/local put the login entry there; any other prefix keeps it under itself.

set(bindir "${CMAKE_INSTALL_PREFIX}/${KX_BINDIR}")
# A path with blanks is quoted as the desktop entry format asks; characters that would need more than
# that are refused.
if(bindir MATCHES "[\"'\\\\$`<>|&;*?#()~%=\t\n]")
  message(FATAL_ERROR "Install prefix ${CMAKE_INSTALL_PREFIX}: a desktop entry cannot name programs under it")
endif()
function(kx_exec_path name out)
  set(path "${bindir}/${name}")
  if(path MATCHES " ")
    set(path "\"${path}\"")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()
kx_exec_path(Kestrelux KX_TRAY_EXEC)
kx_exec_path(KestreluxDriver KX_DRIVER_EXEC)
kx_exec_path(KestreluxDaemon KX_DAEMON_EXEC)
set(KX_DAEMON_PROGRAM "${bindir}/KestreluxDaemon")
set(KX_TRAY_PROGRAM "${bindir}/Kestrelux")
set(KX_DRIVER_PROGRAM "${bindir}/KestreluxDriver")

if(CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/*$")
  set(autostart "/etc/xdg/autostart")
else()
  set(autostart "${CMAKE_INSTALL_PREFIX}/etc/xdg/autostart")
endif()

configure_file("${KX_PACKAGING_DIR}/kestrelux.desktop.in" "${KX_PACKAGING_BINARY_DIR}/entries/kestrelux.desktop" @ONLY)
configure_file("${KX_PACKAGING_DIR}/kestrelux-driver.desktop.in" "${KX_PACKAGING_BINARY_DIR}/entries/kestrelux-driver.desktop" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${KX_DATADIR}/applications" TYPE FILE
     FILES "${KX_PACKAGING_BINARY_DIR}/entries/kestrelux.desktop")
configure_file("${KX_PACKAGING_DIR}/kestrelux-tray-autostart.desktop.in"
               "${KX_PACKAGING_BINARY_DIR}/entries/autostart/Kestrelux.desktop" @ONLY)
configure_file("${KX_PACKAGING_DIR}/kestrelux-daemon-autostart.desktop.in"
               "${KX_PACKAGING_BINARY_DIR}/entries/autostart/KestreluxDaemon.desktop" @ONLY)
file(INSTALL DESTINATION "${autostart}" TYPE FILE
     FILES "${KX_PACKAGING_BINARY_DIR}/entries/kestrelux-driver.desktop"
           "${KX_PACKAGING_BINARY_DIR}/entries/autostart/Kestrelux.desktop"
           "${KX_PACKAGING_BINARY_DIR}/entries/autostart/KestreluxDaemon.desktop")
