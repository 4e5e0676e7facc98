// zorviktun: the tunnel core.
#include "main/app.h"

int main(int argc, char** argv) { return zv::cli::Main(argc, argv); }
