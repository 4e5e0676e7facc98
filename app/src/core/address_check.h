#pragma once
// The checks of the route page's address fields.

#include <QString>

namespace zv::app {

// Four parts joined by ".", each a decimal integer from 0 to 255. Digits
// only: no sign, no white space, and no leading zero (the core's address
// parser refuses "08.8.8.8", so the page must not accept it either).
bool isValidIpv4Addr(const QString& text);
// An address as above, ":" and a decimal port from 1 to 65535, same digit
// rules. Host names and IPv6 addresses are refused.
bool isValidIpv4Host(const QString& text);

}  // namespace zv::app
