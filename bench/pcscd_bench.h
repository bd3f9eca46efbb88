// The main program of a benchmark that also measures through a private pcscd (see
// tests/integration/pcscd_harness.h): the daemon is started first when one can run here,
// and only then are its benchmarks registered; otherwise the reason is printed and the
// other benchmarks run alone.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/integration/pcscd_harness.h"

namespace bench {

inline int MainWithPcscd(int argc, char** argv, const char* what,
                         const std::function<void(itest::PrivatePcscd&)>& registerPcscd) {
  benchmark::Initialize(&argc, argv);
  const std::string why = itest::PrivatePcscd::Unavailable();
  itest::PrivatePcscd daemon;
  std::string error;
  if (!why.empty()) {
    std::fprintf(stderr, "%s not measured: %s\n", what, why.c_str());
  } else if (!daemon.Start(&error)) {
    std::fprintf(stderr, "%s not measured: %s\n", what, error.c_str());
  } else {
    registerPcscd(daemon);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  daemon.Stop();
  std::error_code ignored;
  if (!itest::ProcessDirectory().empty()) {
    std::filesystem::remove_all(itest::ProcessDirectory(), ignored);
  }
  return 0;
}

}  // namespace bench
