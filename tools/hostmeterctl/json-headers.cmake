# The JSON library's headers (nlohmann/json.hpp, header-only), and nothing
# else, on the include path: a cross build must never see the build
# machine's /usr/include. Debian: nlohmann-json3-dev; OpenWrt: nlohmannjson.
# Sets HOSTMETERCTL_JSON_HEADERS, a directory holding only nlohmann/.
find_path(HOSTMETERCTL_JSON_DIR nlohmann/json.hpp
  DOC "the directory holding nlohmann/json.hpp")
if(NOT HOSTMETERCTL_JSON_DIR)
  message(FATAL_ERROR "nlohmann/json.hpp not found: install nlohmann-json3-dev "
    "(make json-dev), or give its directory with -DHOSTMETERCTL_JSON_DIR=DIR")
endif()
set(HOSTMETERCTL_JSON_HEADERS ${CMAKE_CURRENT_BINARY_DIR}/json-headers)
file(MAKE_DIRECTORY ${HOSTMETERCTL_JSON_HEADERS})
file(CREATE_LINK ${HOSTMETERCTL_JSON_DIR}/nlohmann ${HOSTMETERCTL_JSON_HEADERS}/nlohmann SYMBOLIC)
