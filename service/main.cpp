// zorvik-service: the local VPN service for Linux.
#include "service/cli.h"

int main(int argc, char** argv) { return zv::service::Main(argc, argv); }
