// CSICRYPTUserCard: an Infineon SICRYPT user card (ISO 7816-4 file system, PIN, random numbers).
//
// This header fixes the class's place in the card class tree and its virtual operations in
// slot order (the slot order is part of the library's binary interface; see
// cardlib/cards/smart_card.h). Its fields and non-virtual operations come with the
// class's command set.
#pragma once

#include <string>

#include "cardlib/brisco_api.h"
#include "cardlib/cards/smart_card.h"
#include "os/wintypes.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace brisco {

class BRISCO_API CSICRYPTUserCard : public CSmartCard {
 public:
  bool GetSerialNumber(std::wstring& serial) override;         // slot 0
  bool VerifyPIN(std::wstring& pin, BYTE reference) override;    // slot 1
  bool GenerateRandom(std::wstring& out, BYTE length) override;  // slot 2

  virtual bool ChangePIN(std::wstring& oldPin, BYTE reference, std::wstring& newPin);  // slot 3
  virtual bool GenerateRandom(BYTE* out, BYTE length);                                 // slot 4
  virtual bool SelectFile(BYTE* fileId, int* length);                                  // slot 5
  virtual bool ReadBinary(BYTE* out, int* length);                                     // slot 6
  virtual bool UpdateBinary(BYTE* data, int* length);                                  // slot 7
};

}  // namespace brisco

#pragma GCC diagnostic pop
