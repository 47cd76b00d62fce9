# The dashboard page compiled into the service (GET /dashboard/ when enabled): one source file made from
# examples/dashboard.html at configure time, again whenever the page changes.
set(QUORVEL_DASHBOARD_HTML ${PROJECT_SOURCE_DIR}/examples/dashboard.html)
set(QUORVEL_DASHBOARD_CPP ${CMAKE_BINARY_DIR}/generated/dashboard_page.cpp)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUORVEL_DASHBOARD_HTML})
file(READ ${QUORVEL_DASHBOARD_HTML} QUORVEL_DASHBOARD_TEXT)
string(FIND "${QUORVEL_DASHBOARD_TEXT}" ")quorvel_page\"" QUORVEL_DASHBOARD_CLASH)
if(NOT QUORVEL_DASHBOARD_CLASH EQUAL -1)
  message(FATAL_ERROR "examples/dashboard.html holds the raw string's end marker )quorvel_page\"")
endif()
file(CONFIGURE OUTPUT ${QUORVEL_DASHBOARD_CPP} @ONLY CONTENT [=[
// Made from examples/dashboard.html by cmake/dashboard_page.cmake; edit the page, not this file.
#include "quorvel/dashboard_page.hpp"

namespace quorvel {

std::string_view DashboardPage()
{
    static constexpr char page[] = R"quorvel_page(@QUORVEL_DASHBOARD_TEXT@)quorvel_page";
    return {page, sizeof page - 1};
}

} // namespace quorvel
]=])
