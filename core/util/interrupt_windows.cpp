// Windows build only.
#include <windows.h>

#include <atomic>

#include "util/interrupt.h"

namespace zv::platform {

namespace {

HANDLE g_event = nullptr;
std::atomic<int> g_which{-1};

// Runs on a thread the system starts for the event. Returning TRUE keeps the
// default handler (which ends the process at once) away; Wait then leads the
// orderly stop.
BOOL WINAPI OnConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      int none = -1;
      g_which.compare_exchange_strong(none, int(type));
      ::SetEvent(g_event);
      if (type == CTRL_CLOSE_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process when this handler returns from a close;
        // give the orderly stop the time it is allowed.
        ::Sleep(INFINITE);
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

InterruptWait::InterruptWait() {
  if (!g_event) g_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

int InterruptWait::Wait() {
  ::WaitForSingleObject(g_event, INFINITE);
  return g_which.load();
}

}  // namespace zv::platform
