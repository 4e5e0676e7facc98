#pragma once
// zorvik-service's command line: run | install | uninstall, with options.
namespace zv::service {
int Main(int argc, char** argv);
}
