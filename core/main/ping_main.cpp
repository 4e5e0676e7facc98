#include "log/log.h"
#include "main/app.h"

namespace zv::cli {

int PingMain() {
  initEcho();
  log::Error("ping mode is not built yet");
  return 1;
}

}  // namespace zv::cli
