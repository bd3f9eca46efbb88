// The dialogs' texts and templates in English and Spanish. resources/brisco.rc holds the
// same for the Windows dialogs (the resource test compares the two).
#include <cwchar>

#include "cardlib/dialogs/dialog.h"

namespace brisco {

namespace {

struct TextDef {
  UINT id;
  const wchar_t* english;
  const wchar_t* spanish;
};

const TextDef kTexts[] = {
    {12006, L"The PINs do not match!", L"Los PINs no concuerdan."},
    {12007, L"The PIN value is too short (min: 4 chars)!",
     L"El valor del PIN es demasiado corto (m\u00edn: 4 caract.)."},
    {12008, L"Error", L"Error"},
    {12009, L"Only hex values are allowed!", L"S\u00f3lo se permiten valores hex."},
    {12010, L"The MTK value and the confirmation do not match!",
     L"El valor MTK y la confirmaci\u00f3n no concuerdan."},
    {12011, L"The input length is not 32 bytes!", L"El largo de la entrada no es 32 bytes."},
    {12012, L"Warning", L"Advertencia"},
    {12013,
     L"Last Warning: Entering a new Mental Key will erase all stored keys in the MSM!\n"
     L"Proceed anyway?",
     L"\u00daltima advertencia: Al ingresar una nueva clave mental se eliminar\u00e1n todas "
     L"las claves guardadas en el MSM.\n\u00bfDesea proceder de todos modos?"},
    {12014, L"Please insert a \"%s\" card ...", L"Por favor inserte una tarjeta \"%s\" ..."},
    {12015, L"Please insert a \"%s\" card into reader %s ...",
     L"Por favor inserte una tarjeta \"%s\" en el lector %s ..."},
    {12016, L"Please insert a card into reader %s ...",
     L"Por favor inserte una tarjeta en el lector %s ..."},
};

constexpr int kNoId = -1;
using K = ControlKind;

const ControlDef kCancel{kIdCancel, K::Button, L"Cancel", L"Cancelar", 0};

const DialogTemplateDef kTemplates[] = {
    {12000, L"Insert Card", L"Insertar tarjeta",
     {{12000, K::RequestText, L"", L"", 0}, kCancel}},
    {12001, L"Verify PIN", L"Verificar PIN",
     {{kNoId, K::Label, L"PIN Value:", L"Valor de PIN:", 0},
      {12001, K::Password, L"", L"", 8},
      {kIdOk, K::Button, L"OK", L"Aceptar", 0},
      kCancel}},
    {12002, L"Change PIN", L"Cambiar PIN",
     {{kNoId, K::Label, L"Old PIN:", L"Antiguo PIN:", 0},
      {12001, K::Password, L"", L"", 8},
      {kNoId, K::Label, L"New PIN:", L"Nuevo PIN:", 0},
      {12003, K::Password, L"", L"", 8},
      {kNoId, K::Label, L"Confirm New PIN:", L"Confirmar nuevo PIN:", 0},
      {12004, K::Password, L"", L"", 8},
      {kIdOk, K::Button, L"Change", L"Cambiar", 0},
      kCancel}},
    {12003, L"Enter Mental Key", L"Ingresar clave mental",
     {{12006, K::Label, L"Enter part #:", L"Ingresar parte #:", 0},
      {kNoId, K::Label, L"Input Hex Values (e.g. a0b1c3...):",
       L"Ingresar valores Hex (p.ej. a0b1c3...):", 0},
      {12004, K::Password, L"", L"", 32},
      {kNoId, K::Label, L"Confirm Input:", L"Confirmar entrada:", 0},
      {12005, K::Password, L"", L"", 32},
      {kIdOk, K::Button, L"OK", L"Aceptar", 0},
      kCancel}},
    {12004, L"Key", L"Clave",
     {{12006, K::Label, L"Key Value (hex input):", L"Valor de clave (entrada hex):", 0},
      {12007, K::Edit, L"", L"", 32},
      {kIdOk, K::Button, L"OK", L"Aceptar", 0},
      kCancel}},
    {12005, L"Reset PIN", L"Restablecer PIN",
     {{kNoId, K::Label, L"Admin PIN:", L"Admin PIN:", 0},
      {12001, K::Password, L"", L"", 0},
      {kNoId, K::Label, L"New PIN:", L"Nuevo PIN:", 0},
      {12003, K::Password, L"", L"", 0},
      {kNoId, K::Label, L"Confirm New PIN:", L"Confirmar nuevo PIN:", 0},
      {12004, K::Password, L"", L"", 0},
      {kIdOk, K::Button, L"Reset", L"Restablecer", 0},
      kCancel}},
    {12007, L"Dialog", L"Dialog",
     {{kIdOk, K::Button, L"OK", L"Aceptar", 0}, kCancel}},
};

}  // namespace

std::wstring LoadDialogText(UINT id, Language language) {
  for (const auto& t : kTexts) {
    if (t.id == id) return language == Language::Spanish ? t.spanish : t.english;
  }
  return {};
}

const DialogTemplateDef* FindDialogTemplate(UINT id) {
  for (const auto& t : kTemplates) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

}  // namespace brisco
