// CTagWrapper: the base of the contactless tag classes (CDESfireCard, CMifare); it
// recognises the tag family from the card name.
//
// The virtual operations are in slot order (the slot order is part of the library's
// binary interface; see cardlib/cards/smart_card.h).
#pragma once

#include <string>

#include "cardlib/brisco_api.h"
#include "cardlib/cards/smart_card.h"
#include "base/wintypes.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace brisco {

class CProtos;

class BRISCO_API CTagWrapper : public CSmartCard {
 public:
  // Tag families of GetCardType.
  static constexpr BYTE kTagMifare1k = 1;
  static constexpr BYTE kTagDesfire = 2;

  // Slots 3-5; the versions here have no effect and return false.
  virtual bool ReadTagData(BYTE* data, int* length);
  virtual bool WriteTagData(BYTE* data, int* length);
  virtual bool SetSAM(CProtos* sam);

  // The card's family from its name in the smart-card database (DetermineCardType with
  // ucATR): "Mifare 1k" or "MIFARE 1k" give kTagMifare1k, "DESfire" kTagDesfire. Any other
  // name, or a failed lookup, gives false and leaves *type unchanged.
  bool GetCardType(BYTE* type);
};

}  // namespace brisco

#pragma GCC diagnostic pop
