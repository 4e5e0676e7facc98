#pragma once
// The diagnostic file a problem report may carry: the app's recent lines and
// the core's (as the service keeps them), with whatever could identify the
// user or what they visited replaced by placeholders. The user reads exactly
// this text before it is sent.

#include <QString>
#include <QStringList>

namespace zv::app {

struct Redaction {
  // Secrets known by value (the session token, cookie values): replaced
  // wherever they appear, even inside other words.
  QStringList secrets;
  // Host names of our own (backend, discovery, servers): kept, since they
  // say which server a failure concerns; every other name is a visited one.
  QStringList ownHosts;
};

// One text with e-mail addresses, cookies, tokens, visited host names and
// addresses of web pages replaced by "<email>", "<cookie>", "<token>",
// "<name>" and "<url>".
QString redact(const QString& text, const Redaction& r);

// The file: a short header, the app's lines, the core's lines, each redacted.
QString diagnosticReport(const QStringList& appLines, const QString& coreLines, const Redaction& r);

// The app's last lines (up to a few hundred), oldest first.
QStringList recentAppLines();

}  // namespace zv::app
