// CMifare: a MIFARE Classic card behind the storage-card commands of a PC/SC contactless reader.
//
// This header fixes the class's place in the card class tree and its virtual operations in
// slot order (the slot order is part of the library's binary interface; see
// cardlib/cards/smart_card.h). Its fields and non-virtual operations come with the
// class's command set.
#pragma once

#include <string>

#include "cardlib/brisco_api.h"
#include "cardlib/cards/tag_wrapper.h"
#include "os/wintypes.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace brisco {

class BRISCO_API CMifare : public CTagWrapper {
 public:
  bool GetSerialNumber(std::wstring& serial) override;  // slot 0
  bool ReadTagData(BYTE* data, int* length) override;    // slot 3
  bool WriteTagData(BYTE* data, int* length) override;   // slot 4

  virtual bool ReadBinary(BYTE* out, int* length);     // slot 6
  virtual bool UpdateBinary(BYTE* data, int* length);  // slot 7
};

}  // namespace brisco

#pragma GCC diagnostic pop
