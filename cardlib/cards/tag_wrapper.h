// CTagWrapper: the base of the contactless tag classes (CDESfireCard, CMifare); it recognises the tag family from the card name.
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

class CProtos;

class BRISCO_API CTagWrapper : public CSmartCard {
 public:
  // Slots 3-5; the versions here have no effect and return false.
  virtual bool ReadTagData(BYTE* data, int* length);
  virtual bool WriteTagData(BYTE* data, int* length);
  virtual bool SetSAM(CProtos* sam);
};

}  // namespace brisco

#pragma GCC diagnostic pop
