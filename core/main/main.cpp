// zorviktun: the tunnel core.
#include "main/app.h"
#include "util/platform.h"

int main(int argc, char** argv) {
  // Every data path allocates and frees buffers at a high rate; the periodic
  // release of the runtime watcher hands the memory back instead.
  zv::platform::KeepFreedMemoryUntilRelease();
  return zv::cli::Main(argc, argv);
}
