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

# Engine payload scrambler (modp_encrypt/modp_decrypt): every side that exchanges scrambled
# payloads (the service, the local stand-in) must use the same three constants.
set(PLV_MODP_FEEDBACK_MASK0 0xA3C59AC3 CACHE STRING "Payload scrambler: 128-bit feedback mask, word 0")
set(PLV_MODP_FEEDBACK_MASK1 0x3B2E14D7 CACHE STRING "Payload scrambler: 128-bit feedback mask, word 1")
set(PLV_MODP_FEEDBACK_MASK2 0x6D95E2F1 CACHE STRING "Payload scrambler: 128-bit feedback mask, word 2")
set(PLV_MODP_FEEDBACK_MASK3 0xC0F1E853 CACHE STRING "Payload scrambler: 128-bit feedback mask, word 3")
set(PLV_MODP_FEEDBACK_MASK32 0x8E3D4B29 CACHE STRING "Payload scrambler: 32-bit feedback mask")
set(PLV_MODP_MIXING_CONSTANT 0x5F1C7A64 CACHE STRING "Payload scrambler: constant XORed into the session nonce (key word 1)")
# Signing key text of locally built test tokens (VUDA_RegisterForTest); the expiry time in
# decimal is appended at run time. At most 22 characters.
set(PLV_TEST_JWT_KEY_TEXT "plv-local-test-key-" CACHE STRING "Fixed text of the test-token signing key")
# The header above was generated before these settings existed: generate it again.
configure_file(${CMAKE_CURRENT_LIST_DIR}/plv_deployment.h.in
               ${CMAKE_BINARY_DIR}/generated/plv_deployment.h @ONLY)
