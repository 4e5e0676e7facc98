#pragma once
// How a start request becomes the core's command line.
#include <string>
#include <vector>

#include "service/request.h"

namespace zv::service {

struct CoreFiles {
  std::string core;         // the zorviktun program
  std::string cidr_file;    // the shipped smart-route files
  std::string domain_file;
  std::string work_dir;     // root-owned folder for the core's domain database
  int token_fd = 3;         // descriptor number the token arrives on in the core
};

// argv for the core (argv[0] is the program). The token is not in it: the core
// reads it from files.token_fd.
std::vector<std::string> CoreArgs(const StartRequest& r, const CoreFiles& files);

}  // namespace zv::service
