#include "cardlib/reader/cm5x21_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "cardlib/reader/thread_link.h"
#include "crypto/des.h"
#include "base/wipe.h"
#include "os/handles.h"
#include "os/pcsc_call.h"

namespace brisco {

using detail::Debug;

namespace {

constexpr DWORD kControlOutput = 1024;
constexpr DWORD kSerialInput = 100;
constexpr size_t kSerialLength = 8;
constexpr size_t kFrameHeader = 8;
constexpr int kFirstFrameBytes = 6;
constexpr int kFrameBytes = 16;
constexpr size_t kReadFrameLength = 100;
constexpr size_t kReadBytes = 8;

// The 8-byte header of an I2C frame (code 3106): 00 10 02 count 00 device address 00.
void FrameHeader(BYTE* frame, BYTE count, BYTE device, BYTE address) {
  frame[0] = 0x00;
  frame[1] = 0x10;
  frame[2] = 0x02;
  frame[3] = count;
  frame[4] = 0x00;
  frame[5] = device;
  frame[6] = address;
  frame[7] = 0x00;
}

constexpr BYTE kDeviceWrite = 0xAE;
constexpr BYTE kDeviceRead = 0xAF;

// A direct connection to the reader (no card needed), after a cancel on the object's
// context; empty when the reader is not named or the connect failed. kNone where the
// caller writes its own line for a failed connect.
os::ScopedCard OpenDirect(SCARDCONTEXT context, const std::wstring& reader, os::PcscLog log) {
  PCSC_CALL(SCardCancel, context);
  os::ScopedCard card(SCARD_LEAVE_CARD);
  if (!reader.empty()) {
    card.Connect(context, reader.c_str(), SCARD_SHARE_DIRECT, SCARD_PROTOCOL_UNDEFINED, log);
  }
  return card;
}

// Ends the direct connection (leave card), then cancels on the context again; the
// disconnect's result. kNone where the caller writes its own line for a failed disconnect.
LONG CloseDirect(SCARDCONTEXT context, os::ScopedCard& card, os::PcscLog log) {
  LONG rv = SCARD_S_SUCCESS;
  if (card) {
    const DWORD disposition = card.disposition();
    rv = os::CallPcsc(card.api(), os::PcscSite("SCardDisconnect", log),
                      &os::PcscApi::SCardDisconnect, card.release(), disposition)
             .status;
  }
  PCSC_CALL(SCardCancel, context);
  return rv;
}

}  // namespace

CCM5x21Reader::CCM5x21Reader() : m_SBox{} {}

CCM5x21Reader::~CCM5x21Reader() = default;

CCM5x21Reader::CCM5x21Reader(const CCM5x21Reader& other)
    : CReader(other), m_sCMReaderName(other.m_sCMReaderName), m_SBox{} {
  std::memcpy(m_SBox, other.m_SBox, sizeof(m_SBox));
}

CCM5x21Reader& CCM5x21Reader::operator=(const CCM5x21Reader& other) {
  if (this == &other) return *this;
  CReader::operator=(other);
  m_sCMReaderName = other.m_sCMReaderName;
  std::memcpy(m_SBox, other.m_SBox, sizeof(m_SBox));
  return *this;
}

bool CCM5x21Reader::ReadCM5321SerNum() {
  // The connect, the control call and the disconnect write this function's own lines.
  os::ScopedCard handle = OpenDirect(hScContext, m_sCMReaderName, os::PcscLog::kNone);
  if (!handle) {
    Debug(L"Error: SCardConnect()!");
    return false;
  }
  const std::vector<BYTE> input(kSerialInput, 0);
  std::vector<BYTE> output(kControlOutput, 0);
  DWORD returned = 0;
  if (!PCSC_CALL_QUIET(SCardControl, handle.get(), kCtlReadSerial, input.data(), kSerialInput,
                       output.data(), kControlOutput, &returned)) {
    CloseDirect(hScContext, handle, os::PcscLog::kFailures);
    Debug(L"Error: ReadCM5321SerNum @ SCardControl()!\n");
    return false;
  }
  if (CloseDirect(hScContext, handle, os::PcscLog::kNone) != SCARD_S_SUCCESS) {
    Debug(L"Error: SCardDisconnect()!");
    return false;
  }
  if (returned != kSerialLength) {
    Debug(L"Length problem!");
    return false;
  }
  std::memcpy(m_ReaderSerial, output.data(), kSerialLength);
  return true;
}

void CCM5x21Reader::WriteI2C(BYTE* data, int length) {
  // Fewer than 6 bytes do not fill the first frame; more than 246 would carry the
  // one-byte memory address past 0xFF.
  if (data == nullptr || length < kFirstFrameBytes || length > kMaxI2CWrite) return;
  // The direct connection ends on every way out (leave card); then the context's cancel.
  os::ScopedCard handle = OpenDirect(hScContext, m_sCMReaderName, os::PcscLog::kFailures);
  if (!handle) return;
  // The first frame fills 0x0A..0x0F, so every later one starts on a 16-byte page of the
  // EEPROM (a page write wraps within its page). A frame whose count is 0 is still sent.
  const int frames = length == kFirstFrameBytes ? length / kFrameBytes + 1 : length / kFrameBytes + 2;
  int offset = 0;
  for (int frame = 0; frame < frames; ++frame) {
    const int limit = frame == 0 ? kFirstFrameBytes : kFrameBytes;
    const int count = std::min(limit, length - offset);
    BYTE buffer[kFrameHeader + kFrameBytes] = {};
    FrameHeader(buffer, static_cast<BYTE>(count), kDeviceWrite,
                static_cast<BYTE>((kI2CDataAddress + offset) & 0xFF));
    std::memcpy(buffer + kFrameHeader, data + offset, static_cast<size_t>(count));
    BYTE output[kControlOutput];
    DWORD returned = 0;
    if (!PCSC_CALL(SCardControl, handle.get(), kCtlI2C, buffer,
                   static_cast<DWORD>(kFrameHeader + static_cast<size_t>(count)), output,
                   kControlOutput, &returned)) {
      break;  // bytes of earlier frames stay written
    }
    offset += count;
  }
  CloseDirect(hScContext, handle, os::PcscLog::kFailures);
}

void CCM5x21Reader::ReadI2CMem(BYTE* out) {
  if (out == nullptr) return;
  os::ScopedCard handle = OpenDirect(hScContext, m_sCMReaderName, os::PcscLog::kFailures);
  if (!handle) return;
  BYTE frame[kReadFrameLength] = {};
  FrameHeader(frame, static_cast<BYTE>(kReadBytes), kDeviceRead, kI2CDataAddress);
  std::memset(frame + kFrameHeader, 0xFF, 16);
  std::vector<BYTE> output(kControlOutput, 0);
  DWORD returned = 0;
  if (PCSC_CALL(SCardControl, handle.get(), kCtlI2C, frame, kReadFrameLength, output.data(),
                kControlOutput, &returned) &&
      returned >= kFrameHeader + kReadBytes) {
    // The answer repeats the 8-byte header, then the bytes read.
    std::memcpy(out, output.data() + kFrameHeader, kReadBytes);
  }
  CloseDirect(hScContext, handle, os::PcscLog::kFailures);
}

int CCM5x21Reader::initializeSBox(const BYTE* key) {
  if (key == nullptr || key[0] == 0) return -1;
  size_t keyLength = 0;
  while (key[keyLength] != 0) ++keyLength;
  for (int i = 0; i < 256; ++i) m_SBox[i] = static_cast<BYTE>(i);
  unsigned j = 0;
  for (size_t i = 0; i < 256; ++i) {
    j = (j + m_SBox[i] + key[i % keyLength]) & 0xFF;
    std::swap(m_SBox[i], m_SBox[j]);
  }
  return 0;
}

int CCM5x21Reader::encryptBuffer(BYTE* key, BYTE* data, int length, BYTE* out, int*) {
  if (key == nullptr || length < 0 || (length > 0 && (data == nullptr || out == nullptr))) return 0;
  KeyParity(key, 16);
  BYTE state[16];
  std::memcpy(state, key, sizeof(state));
  unsigned i = 0;
  unsigned j = 0;
  for (int k = 0; k < length; ++k) {
    i = (i + 1) & 0x0F;
    j = (j + state[i]) & 0x0F;
    std::swap(state[i], state[j]);
    const unsigned t = (state[i] + state[j]) & 0x0F;
    out[k] = static_cast<BYTE>(data[k] ^ state[t]);
  }
  SecureWipe(state, sizeof(state));
  return 1;
}

int CCM5x21Reader::decryptBuffer(BYTE* key, BYTE* data, int length, BYTE* out, int* outLength) {
  return encryptBuffer(key, data, length, out, outLength);
}

}  // namespace brisco
