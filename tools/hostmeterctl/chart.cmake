# The page's chart is the LuCI app's chart.js, kept once in the tree: it is
# made into a C++ string here (chart.cpp in the build directory), wrapped
# so that it runs outside LuCI's class loader. Sets HOSTMETERCTL_CHART_CPP.
set(chart_js ${CMAKE_CURRENT_LIST_DIR}/../../openwrt/luci-app-hostmeter/htdocs/luci-static/resources/hostmeter/chart.js)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${chart_js})
file(READ ${chart_js} HOSTMETERCTL_CHART)
string(FIND "${HOSTMETERCTL_CHART}" ")chart\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "chart.js holds the raw string's end, )chart\"")
endif()
set(HOSTMETERCTL_CHART_CPP ${CMAKE_CURRENT_BINARY_DIR}/chart.cpp)
configure_file(${CMAKE_CURRENT_LIST_DIR}/chart.cpp.in ${HOSTMETERCTL_CHART_CPP} @ONLY)
