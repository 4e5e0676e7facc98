/*
 * Opens URLs through QDesktopServices unless a replacement launcher has been set; that pointer is
 * shared by the whole process and not deleted here.
 */
#include "ui/link_launcher.h"

#include <QDesktopServices>

namespace zv::ui {

namespace {
class DesktopLauncher : public LinkLauncher {
 public:
  bool open(const QUrl& url) override { return QDesktopServices::openUrl(url); }
};
LinkLauncher* g_launcher = nullptr;
}  // namespace

LinkLauncher* LinkLauncher::current() {
  static DesktopLauncher desktop;
  return g_launcher ? g_launcher : &desktop;
}

void LinkLauncher::set(LinkLauncher* launcher) { g_launcher = launcher; }

}  // namespace zv::ui
