// A stand-in for the dialogs' window: records what the dialog shows and answers its
// message boxes from a script.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "cardlib/dialogs/dialog.h"

namespace brisco_test {

class RecordingSite : public brisco::DialogSite {
 public:
  int ShowMessage(const brisco::DialogMessage& m) override {
    messages.push_back(m);
    if (answers.empty()) {
      return (m.type & brisco::kMbTypeMask) == brisco::kMbYesNo ? brisco::kIdNo : brisco::kIdOk;
    }
    const int a = answers.front();
    answers.pop_front();
    return a;
  }
  void TextChanged(int id, const std::wstring& text) override { writes.emplace_back(id, text); }
  void CaptionChanged(const std::wstring& caption) override { captions.push_back(caption); }

  std::vector<brisco::DialogMessage> messages;
  std::deque<int> answers;
  std::vector<std::pair<int, std::wstring>> writes;
  std::vector<std::wstring> captions;
};

}  // namespace brisco_test
