// vornik-reg: the administrator's tool for the registry hives here (apps/reg/commands.h).
#include <iostream>

#include "apps/reg/commands.h"

int main(int argc, char** argv) { return reg::Run(argc, argv, std::cout, std::cerr); }
