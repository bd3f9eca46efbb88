// CProtos: the Protos secure access module.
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

class BRISCO_API CProtos : public CSmartCard {
 public:
  bool GetSerialNumber(std::wstring& serial) override;         // slot 0
  bool VerifyPIN(std::wstring& pin, BYTE reference) override;    // slot 1
  bool GenerateRandom(std::wstring& out, BYTE length) override;  // slot 2

  virtual bool SelectFile(std::wstring fileId, std::wstring& answer);  // slot 3
};

}  // namespace brisco

#pragma GCC diagnostic pop
