# Deployment settings: the values a deployment may change (service host names, scrambler
# constants, built-in keys and roots). They are cache variables and reach the code through
# one generated header, plv_deployment.h. The defaults describe the local stand-in service
# on this machine.

set(PLV_SERVERLIST_HOST "localhost" CACHE STRING "Host serving the server list over HTTPS")
set(PLV_SERVERLIST_PORT 443 CACHE STRING "Port of the server-list host")

configure_file(${CMAKE_CURRENT_LIST_DIR}/plv_deployment.h.in
               ${CMAKE_BINARY_DIR}/generated/plv_deployment.h @ONLY)
add_library(plv_deployment INTERFACE)
target_include_directories(plv_deployment INTERFACE ${CMAKE_BINARY_DIR}/generated)

# Dump scrambler: the keyed byte stream over the log lines of dump files and of the
# clipboard dump (src/app/DumpScrambler, tools/dumpread). A reader needs the same values
# as the writer, so changing them leaves older dumps unreadable by the newer tool.
set(PLV_DUMP_SCRAMBLE_W  0x5A17C3E9 CACHE STRING "Dump scrambler: initial 32-bit word W")
set(PLV_DUMP_SCRAMBLE_S0 0x9E3779B9 CACHE STRING "Dump scrambler: initial register S, word 0")
set(PLV_DUMP_SCRAMBLE_S1 0x7F4A7C15 CACHE STRING "Dump scrambler: initial register S, word 1")
set(PLV_DUMP_SCRAMBLE_S2 0xC2B2AE35 CACHE STRING "Dump scrambler: initial register S, word 2")
set(PLV_DUMP_SCRAMBLE_S3 0x27D4EB2F CACHE STRING "Dump scrambler: initial register S, word 3")
set(PLV_DUMP_SCRAMBLE_M  0x8F1BBCDC CACHE STRING "Dump scrambler: 32-bit feedback mask M")
set(PLV_DUMP_SCRAMBLE_N0 0xA54FF53A CACHE STRING "Dump scrambler: 128-bit feedback mask N, word 0")
set(PLV_DUMP_SCRAMBLE_N1 0x510E527F CACHE STRING "Dump scrambler: 128-bit feedback mask N, word 1")
set(PLV_DUMP_SCRAMBLE_N2 0x9B05688C CACHE STRING "Dump scrambler: 128-bit feedback mask N, word 2")
set(PLV_DUMP_SCRAMBLE_N3 0x1F83D9AB CACHE STRING "Dump scrambler: 128-bit feedback mask N, word 3")
# The header above was generated before these settings existed: generate it again.
configure_file(${CMAKE_CURRENT_LIST_DIR}/plv_deployment.h.in
               ${CMAKE_BINARY_DIR}/generated/plv_deployment.h @ONLY)
