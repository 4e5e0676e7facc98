/*
 * Splits the text at its separators, demands the exact number of parts and reads each part as a
 * decimal within bounds.
 */
#include "core/address_check.h"

#include <QStringList>

namespace zv::app {
namespace {

// A plain decimal number within [lo, hi]; nothing else is read as one.
bool decimalIn(const QString& s, int lo, int hi) {
  // Five digits are enough for 65535 and keep v at 99999 or less, so the int cannot overflow.
  if (s.isEmpty() || s.size() > 5) return false;
  if (s.size() > 1 && s.front() == '0') return false;
  int v = 0;
  for (QChar c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c.unicode() - '0');
  }
  return v >= lo && v <= hi;
}

}  // namespace

bool isValidIpv4Addr(const QString& text) {
  const QStringList parts = text.split('.');
  if (parts.size() != 4) return false;
  for (const QString& p : parts) {
    if (!decimalIn(p, 0, 255)) return false;
  }
  return true;
}

bool isValidIpv4Host(const QString& text) {
  const QStringList parts = text.split(':');
  return parts.size() == 2 && isValidIpv4Addr(parts[0]) && decimalIn(parts[1], 1, 65535);
}

}  // namespace zv::app
