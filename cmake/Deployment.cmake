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
