// vornik-admin: the administrator's tool (apps/admin/commands.h).
#include <iostream>

#include "apps/admin/commands.h"
#include "apps/admin/secret_input.h"

int main(int argc, char** argv) {
  return admin::Run(argc, argv, std::cout, std::cerr, admin::StdoutIsTerminal());
}
