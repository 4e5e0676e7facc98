/*
 * Builds the diagnostic text by running each app line, and the core's text as one block, through a
 * chain of replacements. Each pass works on the output of the one before, so their order matters:
 * known secrets go first, then cookies and tokens, e-mail addresses, page addresses and finally
 * bare host names. Names under ownHosts survive the last two passes.
 */
#include "core/diag_report.h"

#include <QRegularExpression>

namespace zv::app {

namespace {

// The dot in the suffix test keeps to whole labels: with "x.test" as own, "api.x.test" matches and
// "myx.test" does not. Empty entries are skipped, as they would match a host ending in a dot.
bool ownHost(const QString& host, const QStringList& own) {
  for (const auto& o : own)
    if (!o.isEmpty() && (host.compare(o, Qt::CaseInsensitive) == 0 ||
                         host.endsWith("." + o, Qt::CaseInsensitive)))
      return true;
  return false;
}

}  // namespace

QString redact(const QString& text, const Redaction& r) {
  // Secrets under four characters are left out of the replacement by value; a one-letter one would
  // put the placeholder inside ordinary words.
  QString out = text;
  // Known secrets first: a token may also look like a name or an address.
  for (const auto& s : r.secrets)
    if (s.size() >= 4) out.replace(s, "<token>");

  // Cookie headers whole, then session cookies written as name=value.
  static const QRegularExpression cookieHeader(R"(((?:set-)?cookie)\s*:\s*[^\r\n]*)",
                                               QRegularExpression::CaseInsensitiveOption);
  out.replace(cookieHeader, R"(\1: <cookie>)");
  // The value ends at a semicolon, comma, quote or space, so "my_session=ab12; id=3" becomes
  // "my_session=<cookie>; id=3".
  static const QRegularExpression sessionCookie(R"(\b([A-Za-z_][A-Za-z0-9_]*session[A-Za-z0-9_]*)=[^;\s,"']+)",
                                                QRegularExpression::CaseInsensitiveOption);
  out.replace(sessionCookie, R"(\1=<cookie>)");
  // Tokens written as a field: token=..., "token":"...", Authorization: ...
  static const QRegularExpression tokenField(
      R"((\b(?:token|access_token|auth)\b["']?\s*[:=]\s*["']?)[^"'\s,&;}]+)", QRegularExpression::CaseInsensitiveOption);
  // The first group keeps the field's name and punctuation: "token":"ab12" becomes
  // "token":"<token>". The word boundary after auth leaves Authorization headers to the next
  // pattern, which takes the rest of the line, scheme included.
  out.replace(tokenField, R"(\1<token>)");
  static const QRegularExpression authHeader(R"((authorization\s*:\s*)[^\r\n]*)",
                                             QRegularExpression::CaseInsensitiveOption);
  out.replace(authHeader, R"(\1<token>)");

  static const QRegularExpression email(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)+)");
  out.replace(email, "<email>");

  // Addresses of pages: kept (without their query) only on our own hosts.
  static const QRegularExpression url(R"(\b[a-z][a-z0-9+.\-]*://([^/\s:?#"']+)(?::\d+)?[^\s"']*)",
                                      QRegularExpression::CaseInsensitiveOption);
  // The replacement depends on each match's host, so the text is rebuilt piece by piece; last
  // marks the end of what has been copied.
  QString withUrls;
  qsizetype last = 0;
  for (auto it = url.globalMatch(out); it.hasNext();) {
    auto m = it.next();
    withUrls += out.mid(last, m.capturedStart() - last);
    QString whole = m.captured(0);
    if (ownHost(m.captured(1), r.ownHosts)) {
      const qsizetype q = whole.indexOf('?');
      withUrls += q >= 0 ? whole.left(q) + "?<query>" : whole;
    } else {
      withUrls += "<url>";
    }
    last = m.capturedEnd();
  }
  withUrls += out.mid(last);
  out = withUrls;

  // Host names: letters in the last label, at least two labels.
  static const QRegularExpression name(
      R"((?<![A-Za-z0-9.\-<])((?:[A-Za-z0-9](?:[A-Za-z0-9\-]{0,61}[A-Za-z0-9])?\.)+[A-Za-z][A-Za-z0-9\-]*[A-Za-z])(?![A-Za-z0-9\-]))");
  QString withNames;
  last = 0;
  for (auto it = name.globalMatch(out); it.hasNext();) {
    auto m = it.next();
    withNames += out.mid(last, m.capturedStart() - last);
    const QString host = m.captured(1);
    // Names of our own programs' files are no visits ("main.cpp", "cn_cidr.bin").
    static const QRegularExpression fileName(R"(^[^.]+\.(cpp|h|bin|log|txt|json|qml|so|conf)$)",
                                             QRegularExpression::CaseInsensitiveOption);
    // The file name pattern allows a single dot, so "main.cpp" stays while "a.b.cpp" is replaced
    // unless it is an own host.
    withNames += ownHost(host, r.ownHosts) || fileName.match(host).hasMatch() ? host : QStringLiteral("<name>");
    last = m.capturedEnd();
  }
  withNames += out.mid(last);
  return withNames;
}

QString diagnosticReport(const QStringList& appLines, const QString& coreLines, const Redaction& r) {
  QString text = QStringLiteral("# 诊断日志（已隐去账户、令牌、邮箱和访问过的网址）\n\n## app\n");
  for (const auto& l : appLines) text += redact(l, r) + "\n";
  text += QStringLiteral("\n## core\n");
  text += coreLines.isEmpty() ? QStringLiteral("(无)\n") : redact(coreLines, r);
  if (!text.endsWith('\n')) text += '\n';
  return text;
}

}  // namespace zv::app
