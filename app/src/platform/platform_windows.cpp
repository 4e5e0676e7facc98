#include <QSettings>

#include "platform/platform.h"

namespace zv::app::platform {

QString channel() { return "windows"; }
QString versionSuffix() { return "w"; }

QString deviceName() {
  QSettings reg(R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion)",
                QSettings::NativeFormat);
  QString display = reg.value("DisplayVersion").toString();
  if (display.isEmpty()) display = reg.value("ReleaseId").toString();
  return "Windows " + display;
}

}  // namespace zv::app::platform
