#include "core/email.h"

#include <QRegularExpression>

namespace zv::app {

// The pattern the backend and the other clients use, written for PCRE so it
// matches exactly what it matches in a JavaScript-style engine: "\s" there
// includes the Unicode spaces, "." stops at every line terminator, and "$"
// must not accept a trailing newline (anchoredPattern handles that).
bool isValidEmail(const QString& text) {
  // Control characters and invisible format marks (zero-width spaces,
  // direction overrides) never belong in an address; a paste may bring them.
  for (QChar c : text) {
    if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) return false;
  }
  static const QString ws = QStringLiteral(
      "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
      "\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}");
  static const QString local = "[^<>()\\[\\]\\\\.,;:" + ws + "@\"]";
  static const QString any = QStringLiteral("[^\\n\\r\\x{2028}\\x{2029}]");
  static const QRegularExpression re(QRegularExpression::anchoredPattern(
      "((" + local + "+(\\." + local + "+)*)|(\"" + any + "+\"))@((\\[[0-9]{1,3}\\.[0-9]{1,3}\\." +
      "[0-9]{1,3}\\.[0-9]{1,3}\\])|(([a-zA-Z\\-0-9]+\\.)+[a-zA-Z]{2,}))"));
  return re.match(text).hasMatch();
}

}  // namespace zv::app
