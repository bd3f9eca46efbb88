#include "cardlib/cards/tag_wrapper.h"

#include <cwchar>

namespace brisco {

bool CTagWrapper::ReadTagData(BYTE*, int*) { return false; }
bool CTagWrapper::WriteTagData(BYTE*, int*) { return false; }
bool CTagWrapper::SetSAM(CProtos*) { return false; }

bool CTagWrapper::GetCardType(BYTE* type) {
  if (type == nullptr) return false;
  wchar_t name[256] = {};
  int atrLength = 0;
  if (!DetermineCardType(ucATR, &atrLength, name)) return false;
  if (std::wcscmp(name, L"Mifare 1k") == 0 || std::wcscmp(name, L"MIFARE 1k") == 0) {
    *type = kTagMifare1k;
    return true;
  }
  if (std::wcscmp(name, L"DESfire") == 0) {
    *type = kTagDesfire;
    return true;
  }
  return false;
}

}  // namespace brisco
