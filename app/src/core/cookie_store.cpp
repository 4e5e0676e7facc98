/*
 * Keeps the session cookie in memory and mirrors it to one of two places, the keyring or the
 * preferences. load picks the place and fills the memory copy, so it has to finish before get
 * means anything. set and clear change memory first and then start persist, which nobody awaits;
 * flush is the way to wait for it. The first keyring job that fails moves the process to the
 * preferences until load runs again.
 */
#include "core/cookie_store.h"

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>
#include <qt6keychain/keychain.h>

#include <QPointer>
#include <chrono>

#include "core/applog.h"
#include "core/prefs.h"

namespace zv::app {
namespace {

constexpr char kKey[] = "cookie";

struct StoreState {
  Prefs* prefs = nullptr;
  CookieStore::Backend backend = CookieStore::Backend::Prefs;
  QString service;
  std::optional<QString> value;
  int pendingWrites = 0;
};

StoreState& state() {
  static StoreState s;
  return s;
}

// Does nothing when the preferences are already in use, so the warning is logged once per switch.
void fallBackToPrefs(const QString& why) {
  StoreState& s = state();
  if (s.backend == CookieStore::Backend::Prefs) return;
  s.backend = CookieStore::Backend::Prefs;
  log("warning: no system keyring (" + why +
      "); the session cookie is kept in the preferences file " +
      (s.prefs ? s.prefs->fileName() : QString()));
}

void writePrefs(const std::optional<QString>& value) {
  StoreState& s = state();
  if (!s.prefs) return;
  if (value) {
    s.prefs->setString(kKey, *value);
  } else {
    s.prefs->remove(kKey);
  }
  s.prefs->sync();
}

// Runs one keyring job and waits for it, at most 5 s (a keyring daemon that
// does not answer counts as no keyring).
QCoro::Task<bool> runJob(QKeychain::Job* job, QString& error, QKeychain::Error& code,
                         QString* text = nullptr) {
  // The error and the text are read after the job has finished, so the job must not delete itself;
  // deleteLater is called here instead.
  job->setAutoDelete(false);
  QPointer<QKeychain::Job> guard(job);
  job->start();
  auto done = co_await qCoro(job, &QKeychain::Job::finished, std::chrono::seconds(5));
  // Either the five seconds ran out or the job was destroyed during the wait; the guard tells
  // which, and job may be touched only while it is set.
  if (!done || !guard) {
    error = "keyring did not answer";
    code = QKeychain::OtherError;
    if (guard) guard->deleteLater();
    co_return false;
  }
  code = job->error();
  error = job->errorString();
  if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job); read && text) {
    *text = read->textData();
  }
  job->deleteLater();
  co_return code == QKeychain::NoError;
}

// Takes the value by copy because the coroutine outlives the caller's string. An empty optional
// means delete.
QCoro::Task<void> persist(std::optional<QString> value) {
  StoreState& s = state();
  if (s.backend == CookieStore::Backend::Keyring) {
    ++s.pendingWrites;
    QString error;
    QKeychain::Error code = QKeychain::NoError;
    bool ok = false;
    if (value) {
      auto* job = new QKeychain::WritePasswordJob(s.service);
      job->setKey(kKey);
      job->setTextData(*value);
      ok = co_await runJob(job, error, code);
    } else {
      auto* job = new QKeychain::DeletePasswordJob(s.service);
      job->setKey(kKey);
      // Deleting an entry that is not there counts as success; otherwise clearing an empty keyring
      // would switch to the preferences.
      ok = co_await runJob(job, error, code) || code == QKeychain::EntryNotFound;
    }
    --s.pendingWrites;
    if (ok) co_return;
    fallBackToPrefs(error);
  }
  writePrefs(value);
}

}  // namespace

QCoro::Task<void> CookieStore::load(Prefs* prefs, bool useKeyring, const QString& service) {
  StoreState& s = state();
  s.prefs = prefs;
  s.service = service;
  s.value.reset();
  s.backend = Backend::Prefs;
  if (useKeyring) {
    auto* job = new QKeychain::ReadPasswordJob(service);
    job->setKey(kKey);
    QString error;
    QKeychain::Error code = QKeychain::NoError;
    QString text;
    bool ok = co_await runJob(job, error, code, &text);
    if (ok || code == QKeychain::EntryNotFound) {
      s.backend = Backend::Keyring;
      if (ok && !text.isEmpty()) s.value = text;
      // A cookie left in the preferences by an earlier run without a keyring
      // moves into the keyring.
      if (auto leftover = prefs->getString(kKey)) {
        if (!s.value) {
          s.value = *leftover;
          co_await persist(s.value);
        }
        prefs->remove(kKey);
        prefs->sync();
      }
      co_return;
    }
    // fallBackToPrefs returns early unless the keyring is the current backend, so it is set here
    // just to get the warning logged.
    s.backend = Backend::Keyring;
    fallBackToPrefs(error);
  }
  s.value = prefs->getString(kKey);
  // An empty stored string counts as no cookie, as in the keyring branch.
  if (s.value && s.value->isEmpty()) s.value.reset();
}

std::optional<QString> CookieStore::get() { return state().value; }

void CookieStore::set(const QString& value) {
  state().value = value;
  persist(value);
}

void CookieStore::clear() {
  state().value.reset();
  persist(std::nullopt);
}

CookieStore::Backend CookieStore::backend() { return state().backend; }

QCoro::Task<void> CookieStore::flush() {
  // 100 rounds of 50 ms: gives up after about 5 s even if a write is still pending.
  for (int i = 0; i < 100 && state().pendingWrites > 0; ++i) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(50));
  }
}

}  // namespace zv::app
