// The card families of the logon: one row each, the one place that knows a family's type
// number, the card-name keys that detect it, the configuration value that holds its path,
// and the size of its credential area. The card object of a family is made by
// MakeCardObject (card/card_objects.h) from the same type number.
//
// Data only (no card, no reader): the configuration store reads the path value names here,
// tools and emulators the area sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>

namespace vornik {

// Card type numbers, as card detection reports them and as they select the family's
// path setting.
inline constexpr uint8_t kCardTypeSicrypt = 1;
inline constexpr uint8_t kCardTypeProtos = 2;
inline constexpr uint8_t kCardTypeIdcos = 3;
inline constexpr uint8_t kCardTypeMifare = 4;
inline constexpr uint8_t kCardTypeDesfire = 5;
inline constexpr uint8_t kCardTypeQvba = 6;  // QVBA applet on a JCOP card
inline constexpr uint8_t kCardTypeNone = 255;

// The credential area of each family: a 240-byte file (SICRYPT) or applet store (QVBA),
// three 16-byte blocks of one sector (MIFARE Classic), a 48-byte standard data file
// (DESFire).
inline constexpr size_t kCredentialAreaSicrypt = 240;
inline constexpr size_t kCredentialAreaQvba = 240;
inline constexpr size_t kCredentialAreaMifare = 48;
inline constexpr size_t kCredentialAreaDesfire = 48;
inline constexpr size_t kCredentialAreaMax = 240;

// A key of the smart-card database's card names, and the log line its detection writes.
struct CardNameKey {
  const wchar_t* key;
  const char* logLine;
};

struct CardFamily {
  uint8_t type;
  const char* name;          // as the tools and the PAM module name the family
  const wchar_t* pathValue;  // the configuration value of its path
  size_t areaSize;           // 0: no credential area, not a logon family
  CardNameKey keys[2];       // tested in this order; an empty key ends the list
};

// In the order detection tests them: the first key a card name holds decides (a name with
// both "MIFARE" and "DESfire" is MIFARE). Keys are compared case-sensitively.
inline constexpr CardFamily kCardFamilies[] = {
    {kCardTypeSicrypt, "SICRYPT", L"SICRYPT", kCredentialAreaSicrypt,
     {{L"Infineon SICRYPT", "Infineon SICRYPT"}, {}}},
    {kCardTypeProtos, "PROTOS", L"PROTOS", 0, {{L"PROTOS", "PROTOS"}, {}}},
    {kCardTypeIdcos, "idCOS", L"idCOS", 0, {{L"idCOS", "idCOS"}, {}}},
    {kCardTypeMifare, "MIFARE", L"MIFARE", kCredentialAreaMifare,
     {{L"MIFARE", "NXP MIFARE detected"}, {}}},
    {kCardTypeDesfire, "DESfire", L"DESfire", kCredentialAreaDesfire,
     {{L"DESfire", "NXP DESfire detected"}, {}}},
    {kCardTypeQvba, "QVBA", L"JCOP", kCredentialAreaQvba,
     {{L"QVBA", "Quorvane Basic Applet detected"}, {L"JCOP", "NXP JCOP detected"}}},
};

// The row of a type number; nullptr for kCardTypeNone and any number without one.
constexpr const CardFamily* FamilyOfType(uint8_t type) {
  for (const CardFamily& f : kCardFamilies) {
    if (f.type == type) return &f;
  }
  return nullptr;
}

// Whether the type is a logon family (one with a credential area and a card object).
constexpr bool IsLogonFamily(uint8_t type) {
  const CardFamily* f = FamilyOfType(type);
  return f != nullptr && f->areaSize != 0;
}

// The first key that a card name holds, in the table's order, and its row (*family);
// nullptr for none (and for a null name).
inline const CardNameKey* KeyOfCardName(const wchar_t* name, const CardFamily** family = nullptr) {
  if (name == nullptr) return nullptr;
  for (const CardFamily& f : kCardFamilies) {
    for (const CardNameKey& k : f.keys) {
      if (k.key == nullptr) break;
      if (std::wcsstr(name, k.key) != nullptr) {
        if (family != nullptr) *family = &f;
        return &k;
      }
    }
  }
  return nullptr;
}

// The family's name ("unknown" without a row) and the name of its path value (L"" without).
constexpr const char* FamilyNameOfType(uint8_t type) {
  const CardFamily* f = FamilyOfType(type);
  return f != nullptr ? f->name : "unknown";
}
constexpr const wchar_t* PathValueOfType(uint8_t type) {
  const CardFamily* f = FamilyOfType(type);
  return f != nullptr ? f->pathValue : L"";
}

}  // namespace vornik
