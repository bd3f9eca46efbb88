// A scripted card for tests: a list of steps, each an expected command, the answer to it
// and a one-line comment saying what the step is. The card answers the steps in order
// and records every command it receives. The first command that differs from its step,
// or that comes after the last step, makes the script fail; a step never reached makes it
// fail too. Verify() tells whether the script ran through, with the step number, its
// comment and the expected and received bytes in hex.
//
//   auto card = std::make_shared<sim::ScriptedCard>(sim::Hex("3B 02 14 50"),
//       std::vector<sim::ScriptStep>{
//           {"00 A4 08 04 02 00 03", "90 00", "SELECT the identifier file"},
//           {"00 B0 00 00 0A", "00 08 01 02 03 04 05 06 07 08 90 00", "READ BINARY"},
//       });
//   ... run the code under test against it ...
//   EXPECT_TRUE(card->Verify());
//
// In an expected command "??" matches any byte (for bytes the host chooses at random).
// A step whose hex does not parse makes the script fail with that step's number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sim/card.h"

namespace sim {

// Bytes from hex text ("00 A4 04 00", "00a40400", "00:A4"); "??" gives 0. Text that is not
// whole hex bytes gives an empty result and *ok = false.
Bytes Hex(std::string_view text, bool* ok = nullptr);
// Bytes as upper-case hex pairs separated by spaces.
std::string ToHex(const Bytes& bytes);

struct ScriptStep {
  ScriptStep(std::string_view command, std::string_view answer, std::string comment);
  ScriptStep(Bytes command, Bytes answer, std::string comment);

  Bytes command;
  std::vector<bool> wildcard;  // per command byte: matches anything
  Bytes answer;
  std::string comment;
  std::string error;  // set when the step's hex text did not parse
};

class ScriptedCard : public Card {
 public:
  ScriptedCard(Bytes atr, std::vector<ScriptStep> steps);

  // Steps added after construction run after the others.
  void AddStep(ScriptStep step);
  void SetMute(bool mute);
  // The answer to every command once the script has failed (default 6F 00: no precise
  // diagnosis, ISO/IEC 7816-4).
  void SetFailureAnswer(Bytes answer);

  // sim::Card
  Bytes Atr() const override;
  Bytes Transmit(const Bytes& apdu) override;
  void Reset() override;
  bool Mute() const override;

  // Every command received, in order.
  std::vector<Bytes> Commands() const;
  // Steps answered so far.
  size_t StepsDone() const;
  // Calls of Reset (power-up on insertion included).
  int Resets() const;

  // Empty when every step ran and nothing else was sent; else what went wrong first.
  std::string Error() const;

  // The outcome of Error() as a value that tests can check: EXPECT_TRUE(card.Verify()),
  // with message() saying what went wrong. (simtest::Verified in
  // sim/tests/scripted_card_gtest.h gives the same as a GoogleTest assertion result, whose
  // failure prints the message.)
  struct Verdict {
    std::string error;
    explicit operator bool() const { return error.empty(); }
    const char* message() const { return error.c_str(); }
  };
  Verdict Verify() const { return Verdict{Error()}; }

 private:
  mutable std::mutex mu_;
  Bytes atr_;
  std::vector<ScriptStep> steps_;
  std::vector<Bytes> commands_;
  size_t next_ = 0;
  std::string failure_;
  Bytes failureAnswer_{0x6F, 0x00};
  bool mute_ = false;
  int resets_ = 0;
};

}  // namespace sim
