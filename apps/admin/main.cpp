// vornik-admin: the administrator's tool (apps/admin/commands.h).
#include <iostream>

#include "apps/admin/commands.h"
#include "apps/admin/secret_input.h"
#include "os/core_dump.h"

int main(int argc, char** argv) {
  os::DisableCoreDumps();  // PINs, passwords and card-manager keys pass through its memory
  return admin::Run(argc, argv, std::cout, std::cerr, admin::StdoutIsTerminal());
}
