// vornik-vicc's side of the virtual reader protocol on any byte stream, cut at any
// points: frames are followed or the stream is refused, never read past; every answer is
// a well-formed frame.
#include <cstdint>
#include <fuzzer/FuzzedDataProvider.h>
#include <memory>
#include <string>
#include <vector>

#include "sim/card.h"
#include "sim/vpcd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const auto families = sim::CardFamilies();
  auto card = sim::MakeCard(families[in.ConsumeIntegralInRange<size_t>(0, families.size() - 1)]);
  sim::vpcd::Session session(*card);
  while (in.remaining_bytes() > 0) {
    const auto chunk = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 300));
    sim::Bytes reply;
    std::vector<std::string> messages;
    const bool ok = session.Receive(chunk.data(), chunk.size(), &reply, &messages);
    // The replies cut into whole frames.
    sim::vpcd::FrameParser check;
    check.Feed(reply.data(), reply.size());
    while (check.Next()) {
    }
    if (check.Failed() || !check.Truncation().empty()) __builtin_trap();
    if (!ok) break;
  }
  session.Finish();
  return 0;
}
