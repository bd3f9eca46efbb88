// CEasySAM: the EasySAM secure access module.
//
// This header fixes the class's place in the card class tree and its virtual operations in
// slot order (the slot order is part of the library's binary interface; see
// cardlib/cards/smart_card.h). Its fields and non-virtual operations come with the
// class's command set.
#pragma once

#include <string>

#include "cardlib/brisco_api.h"
#include "cardlib/cards/security_module.h"
#include "os/wintypes.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace brisco {

class BRISCO_API CEasySAM : public CSecurityModule {
 public:
  bool GetSerialNumber(std::wstring& serial) override;  // slot 0
  bool SelectFile(BYTE* path, int* length) override;     // slot 5

  virtual bool ExternalAuthenticate(BYTE* cryptogram, BYTE p2);         // slot 8
  virtual bool InternalAuthenticate(BYTE* challenge, BYTE p2);          // slot 9
  virtual bool LoadKeyFile(BYTE* data, int* length, BYTE p2, BYTE p1);  // slot 10
  virtual bool GetKVV(BYTE* out, BYTE p2);                              // slot 11
  virtual bool ResetSAM();                                              // slot 12
};

}  // namespace brisco

#pragma GCC diagnostic pop
