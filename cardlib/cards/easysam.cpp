#include "cardlib/cards/easysam.h"

#include "cardlib/cards/card_io.h"
#include "cardlib/cards/module_commands.h"

namespace brisco {

namespace {
constexpr BYTE kResetPath[] = {0xA7, 0x00};
constexpr BYTE kIdentificationFile[] = {0x00, 0x03};  // layout (2 bytes), serial (8)
constexpr int kIdentificationBytes = 10;
}  // namespace

bool CEasySAM::SelectFile(BYTE* path, int* length) {
  return detail::ModuleSelect(*this, path, length, false);
}

bool CEasySAM::ExternalAuthenticate(BYTE* cryptogram, BYTE p2) {
  return detail::ModuleExternalAuthenticate(*this, cryptogram, p2);
}

bool CEasySAM::InternalAuthenticate(BYTE* challenge, BYTE p2) {
  return detail::ModuleInternalAuthenticate(*this, challenge, p2);
}

bool CEasySAM::LoadKeyFile(BYTE* data, int* length, BYTE p2, BYTE p1) {
  return detail::ModuleLoadKeyFile(*this, data, length, p2, p1);
}

bool CEasySAM::LoadKeyFileEx(BYTE* data, int* length, BYTE p2, BYTE p1, BYTE* key) {
  return detail::ModuleLoadKeyFileEx(*this, data, length, p2, p1, key);
}

bool CEasySAM::UpdateBinaryEx(BYTE* data, int* length, BYTE* key) {
  return detail::ModuleUpdateBinaryEx(*this, data, length, key);
}

bool CEasySAM::GetKVV(BYTE* out, BYTE p2) { return detail::ModuleGetKVV(*this, out, p2); }

bool CEasySAM::ResetSAM() {
  BYTE path[detail::kAnswerCapacity] = {kResetPath[0], kResetPath[1]};
  int length = 2;
  return SelectFile(path, &length) && detail::ModuleReset(*this);
}

bool CEasySAM::GetSerialNumber(std::wstring& serial) {
  BYTE buffer[detail::kAnswerCapacity] = {};
  if (!detail::ModuleReadFile(*this, kIdentificationFile[0], kIdentificationFile[1], buffer,
                              kIdentificationBytes)) {
    return false;
  }
  serial = detail::LowerHex(buffer + 2, 8, true);
  return true;
}

}  // namespace brisco
