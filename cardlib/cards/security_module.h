// CSecurityModule: a CSICRYPTUserCard whose serial number is read in the module manner;
// the base of CEasySAM and CidCOS.
//
// The virtual operations are in slot order (see cardlib/cards/smart_card.h).
#pragma once

#include <string>

#include "cardlib/brisco_api.h"
#include "cardlib/cards/sicrypt_user_card.h"
#include "base/wintypes.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace brisco {

class BRISCO_API CSecurityModule : public CSICRYPTUserCard {
 public:
  // 00 A4 08 04 02 00 03, then the file's 10 bytes; serial = bytes 2-9 as "%x" each
  // (no leading zero: 8 to 16 digits).
  bool GetSerialNumber(std::wstring& serial) override;  // slot 0
};

}  // namespace brisco

#pragma GCC diagnostic pop
