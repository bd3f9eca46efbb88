// CSicryptCard: Infineon SICRYPT contact cards (card type 1). The credential record is a
// 240-byte transparent file named by the "SICRYPT" path setting, the card identifier the
// 8 bytes at offset 2 of file 0003, and the PIN is PIN reference 1 with a retry counter.
// All commands are ISO/IEC 7816-4 APDUs; the PIN change goes with class 90.
#pragma once

#include "card/smart_card.h"

namespace vornik {

class CSicryptCard : public CSmartCard {
 public:
  explicit CSicryptCard(CReader* reader = nullptr) : CSmartCard(reader) {}

  bool ChangePIN() override;
  int CheckPINandState() override;
  int GetCID() override;
  bool ReadCredentialFile(BYTE* buffer, int* length) override;
  bool WriteCredentialFile() override;
  bool EraseCredentialFile() override;

 private:
  // The "SICRYPT" path setting; false (texts set) when missing or outside the format.
  bool CredentialPath(BYTE* path, DWORD* pathLength);
  bool SelectCredentialFile(const BYTE* path, DWORD pathLength);
  bool WriteArea(const BYTE* area) override;
};

}  // namespace vornik
