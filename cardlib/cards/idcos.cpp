#include "cardlib/cards/idcos.h"

#include <cstring>

#include "cardlib/cards/card_io.h"
#include "cardlib/cards/module_commands.h"

namespace brisco {

namespace {
constexpr BYTE kSerialFile[] = {0x2F, 0xE2};
constexpr int kSerialBytes = 10;
}  // namespace

bool CidCOS::SelectFile(BYTE* path, int* length) {
  return detail::ModuleSelect(*this, path, length, true);
}

bool CidCOS::ExternalAuthenticate(BYTE* cryptogram, BYTE p2) {
  return detail::ModuleExternalAuthenticate(*this, cryptogram, p2);
}

bool CidCOS::InternalAuthenticate(BYTE* challenge, BYTE p2) {
  return detail::ModuleInternalAuthenticate(*this, challenge, p2);
}

bool CidCOS::LoadKeyFile(BYTE* data, int* length, BYTE p2, BYTE p1) {
  return detail::ModuleLoadKeyFile(*this, data, length, p2, p1);
}

bool CidCOS::LoadKeyFileEx(BYTE* data, int* length, BYTE p2, BYTE p1, BYTE* key) {
  return detail::ModuleLoadKeyFileEx(*this, data, length, p2, p1, key);
}

bool CidCOS::UpdateBinaryEx(BYTE* data, int* length, BYTE* key) {
  return detail::ModuleUpdateBinaryEx(*this, data, length, key);
}

bool CidCOS::GetKVV(BYTE* out, BYTE p2) { return detail::ModuleGetKVV(*this, out, p2); }

bool CidCOS::ResetSAM() { return detail::ModuleReset(*this); }

bool CidCOS::GetSerialNumber(std::wstring& serial) {
  BYTE buffer[detail::kAnswerCapacity] = {};
  if (!detail::ModuleReadFile(*this, kSerialFile[0], kSerialFile[1], buffer, kSerialBytes)) {
    return false;
  }
  std::memcpy(ucSerialNumber, buffer, kSerialBytes);
  serial = detail::LowerHex(buffer, kSerialBytes, true);
  return true;
}

}  // namespace brisco
