// SPDX-License-Identifier: GPL-2.0
/* The page that serve hands out, kept in the binary: nothing is fetched from elsewhere. */
#ifndef HOSTMETERCTL_PAGE_H
#define HOSTMETERCTL_PAGE_H

#include <string_view>

namespace hmctl::page {

extern const std::string_view html;
extern const std::string_view css;
extern const std::string_view script;
/* The chart, one source with the LuCI page's (chart.cmake). */
extern const std::string_view chart;

} // namespace hmctl::page

#endif
