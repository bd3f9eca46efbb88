// CQVBACard: NXP JCOP cards carrying the QVBA applet (card type 6). The applet keeps a
// 240-byte credential store and a PIN with a retry counter; the card identifier comes from
// the card's CPLC data (GET DATA 9F 7F through the card manager). The card manager and
// the ISO PIN commands use class 00, the applet's store commands class 90.
#pragma once

#include "card/smart_card.h"

namespace vornik {

// The applet identifier used when the "JCOP" path setting is empty.
inline constexpr BYTE kQvbaDefaultAid[] = {0xF0, 0x41, 0x48, 0x43, 0x04};

class CQVBACard : public CSmartCard {
 public:
  explicit CQVBACard(CReader* reader = nullptr) : CSmartCard(reader) {}

  bool ChangePIN() override;
  int CheckPINandState() override;
  int GetCID() override;
  bool ReadCredentialFile(BYTE* buffer, int* length) override;
  bool WriteCredentialFile() override;
  bool EraseCredentialFile() override;

  // Selects the applet named by the "JCOP" path setting (or the built-in identifier).
  bool SelectQVBA();

 private:
  bool WriteArea(const BYTE* area) override;
};

}  // namespace vornik
