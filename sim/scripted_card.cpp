// The scripted test card.
#include "sim/scripted_card.h"

#include <utility>

#include "base/hex.h"

namespace sim {

namespace {

// Hex bytes separated by nothing, spaces, tabs, colons or newlines; "??" is a wildcard.
bool ParsePattern(std::string_view text, Bytes* bytes, std::vector<bool>* wildcard) {
  bytes->clear();
  if (wildcard != nullptr) wildcard->clear();
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == ':' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return false;
    const char d = text[i + 1];
    if (c == '?' && d == '?') {
      bytes->push_back(0);
      if (wildcard != nullptr) wildcard->push_back(true);
    } else {
      const int hi = HexDigitValue(c);
      const int lo = HexDigitValue(d);
      if (hi < 0 || lo < 0) return false;
      bytes->push_back(static_cast<uint8_t>(hi * 16 + lo));
      if (wildcard != nullptr) wildcard->push_back(false);
    }
    i += 2;
  }
  return true;
}

std::string PatternHex(const Bytes& bytes, const std::vector<bool>& wildcard) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(' ');
    if (i < wildcard.size() && wildcard[i]) {
      out += "??";
    } else {
      AppendHexByte(&out, bytes[i]);
    }
  }
  return out.empty() ? "(nothing)" : out;
}

bool MatchesStep(const ScriptStep& step, const Bytes& apdu) {
  if (apdu.size() != step.command.size()) return false;
  for (size_t i = 0; i < apdu.size(); ++i) {
    const bool any = i < step.wildcard.size() && step.wildcard[i];
    if (!any && apdu[i] != step.command[i]) return false;
  }
  return true;
}

std::string StepName(size_t index, size_t total, const ScriptStep& step) {
  return "step " + std::to_string(index + 1) + " of " + std::to_string(total) + " (" +
         step.comment + ")";
}

}  // namespace

Bytes Hex(std::string_view text, bool* ok) {
  Bytes bytes;
  const bool parsed = ParsePattern(text, &bytes, nullptr);
  if (!parsed) bytes.clear();
  if (ok != nullptr) *ok = parsed;
  return bytes;
}

std::string ToHex(const Bytes& bytes) { return PatternHex(bytes, {}); }

ScriptStep::ScriptStep(std::string_view commandText, std::string_view answerText,
                       std::string stepComment)
    : comment(std::move(stepComment)) {
  if (!ParsePattern(commandText, &command, &wildcard)) {
    error = "command is not hex: \"" + std::string(commandText) + "\"";
  } else if (command.empty()) {
    error = "empty command";
  } else if (!ParsePattern(answerText, &answer, nullptr)) {
    error = "answer is not hex: \"" + std::string(answerText) + "\"";
  }
}

ScriptStep::ScriptStep(Bytes commandBytes, Bytes answerBytes, std::string stepComment)
    : command(std::move(commandBytes)),
      wildcard(command.size(), false),
      answer(std::move(answerBytes)),
      comment(std::move(stepComment)) {
  if (command.empty()) error = "empty command";
}

ScriptedCard::ScriptedCard(Bytes atr, std::vector<ScriptStep> steps)
    : atr_(std::move(atr)), steps_(std::move(steps)) {}

void ScriptedCard::AddStep(ScriptStep step) {
  std::lock_guard<std::mutex> lk(mu_);
  steps_.push_back(std::move(step));
}

void ScriptedCard::SetMute(bool mute) {
  std::lock_guard<std::mutex> lk(mu_);
  mute_ = mute;
}

void ScriptedCard::SetFailureAnswer(Bytes answer) {
  std::lock_guard<std::mutex> lk(mu_);
  failureAnswer_ = std::move(answer);
}

Bytes ScriptedCard::Atr() const {
  std::lock_guard<std::mutex> lk(mu_);
  return atr_;
}

Bytes ScriptedCard::Transmit(const Bytes& apdu) {
  std::lock_guard<std::mutex> lk(mu_);
  commands_.push_back(apdu);
  if (!failure_.empty()) return failureAnswer_;
  if (next_ >= steps_.size()) {
    failure_ = "command " + std::to_string(commands_.size()) +
               " came after the end of the script (" + std::to_string(steps_.size()) +
               " steps): received " + ToHex(apdu);
    return failureAnswer_;
  }
  const ScriptStep& step = steps_[next_];
  if (!step.error.empty()) {
    failure_ = StepName(next_, steps_.size(), step) + ": " + step.error;
    return failureAnswer_;
  }
  if (!MatchesStep(step, apdu)) {
    failure_ = StepName(next_, steps_.size(), step) + ": expected " +
               PatternHex(step.command, step.wildcard) + ", received " + ToHex(apdu);
    return failureAnswer_;
  }
  ++next_;
  return step.answer;
}

void ScriptedCard::Reset() {
  std::lock_guard<std::mutex> lk(mu_);
  ++resets_;
}

bool ScriptedCard::Mute() const {
  std::lock_guard<std::mutex> lk(mu_);
  return mute_;
}

std::vector<Bytes> ScriptedCard::Commands() const {
  std::lock_guard<std::mutex> lk(mu_);
  return commands_;
}

size_t ScriptedCard::StepsDone() const {
  std::lock_guard<std::mutex> lk(mu_);
  return next_;
}

int ScriptedCard::Resets() const {
  std::lock_guard<std::mutex> lk(mu_);
  return resets_;
}

std::string ScriptedCard::Error() const {
  std::lock_guard<std::mutex> lk(mu_);
  if (!failure_.empty()) return failure_;
  if (next_ < steps_.size()) {
    const ScriptStep& step = steps_[next_];
    const size_t left = steps_.size() - next_;
    std::string text = StepName(next_, steps_.size(), step) + " was never sent: expected " +
                       PatternHex(step.command, step.wildcard);
    if (left > 1) text += " (" + std::to_string(left) + " steps left)";
    return text;
  }
  return {};
}

}  // namespace sim
