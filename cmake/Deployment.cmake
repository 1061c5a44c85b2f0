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

# Root certificate built into the HTTP client (trusted beside the system roots), read from
# its PEM file at configure time into PLV_BUILTIN_ROOT_PEM.
set(PLV_BUILTIN_ROOT_CERT_FILE "/usr/share/ca-certificates/mozilla/Go_Daddy_Root_Certificate_Authority_-_G2.crt"
    CACHE FILEPATH "PEM file of the HTTP client's built-in root certificate")
file(READ "${PLV_BUILTIN_ROOT_CERT_FILE}" PLV_BUILTIN_ROOT_PEM)
string(REPLACE "\\" "\\\\" PLV_BUILTIN_ROOT_PEM "${PLV_BUILTIN_ROOT_PEM}")
string(REPLACE "\"" "\\\"" PLV_BUILTIN_ROOT_PEM "${PLV_BUILTIN_ROOT_PEM}")
string(REPLACE "\n" "\\n" PLV_BUILTIN_ROOT_PEM "${PLV_BUILTIN_ROOT_PEM}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PLV_BUILTIN_ROOT_CERT_FILE}")
# Settings appended after the header was first generated: generate it again with them.
configure_file(${CMAKE_CURRENT_LIST_DIR}/plv_deployment.h.in
               ${CMAKE_BINARY_DIR}/generated/plv_deployment.h @ONLY)
