// vornik-admin: the administrator's tool (apps/admin/commands.h).
#include <unistd.h>

#include <iostream>

#include "apps/admin/commands.h"

int main(int argc, char** argv) {
  return admin::Run(argc, argv, std::cout, std::cerr, isatty(STDOUT_FILENO) == 1);
}
