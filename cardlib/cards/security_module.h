// CSecurityModule: a CSICRYPTUserCard whose serial number is read in the module manner; the base of CEasySAM and CidCOS.
//
// This header fixes the class's place in the card class tree and its virtual operations in
// slot order (the slot order is part of the library's binary interface; see
// cardlib/cards/smart_card.h). Its fields and non-virtual operations come with the
// class's command set.
#pragma once

#include <string>

#include "cardlib/brisco_api.h"
#include "cardlib/cards/sicrypt_user_card.h"
#include "os/wintypes.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace brisco {

class BRISCO_API CSecurityModule : public CSICRYPTUserCard {
 public:
  bool GetSerialNumber(std::wstring& serial) override;  // slot 0
};

}  // namespace brisco

#pragma GCC diagnostic pop
