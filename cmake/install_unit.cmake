# Installs the server's systemd unit (run by `cmake --install` and CPack): the unit of
# deploy/ with ExecStart naming the server in <prefix>/<sbindir>, the prefix being the one
# this install uses. Set by the install code before it: TRELVIK_UNIT_SOURCE,
# TRELVIK_UNIT_STAGED (where the rewritten unit is written first), TRELVIK_UNIT_DIR and
# TRELVIK_SBINDIR (both relative to the prefix).
file(READ ${TRELVIK_UNIT_SOURCE} unit)
set(program "${CMAKE_INSTALL_PREFIX}/${TRELVIK_SBINDIR}/trelvik-traceroute-server")
string(REGEX REPLACE "\nExecStart=[^ \n]*/trelvik-traceroute-server" "\nExecStart=${program}"
       rewritten "${unit}")
string(FIND "${rewritten}" "\nExecStart=${program}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${TRELVIK_UNIT_SOURCE} has no ExecStart line naming the server")
endif()
file(WRITE ${TRELVIK_UNIT_STAGED} "${rewritten}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${TRELVIK_UNIT_DIR}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES ${TRELVIK_UNIT_STAGED})
