// Removal-policy tracking: after a card logon the reader and the reader's activity count
// are recorded for the logon session under the platform's removal-policy key, which the
// platform's smart-card removal policy reads.
//
// Value (REG_BINARY) named by the session id in lower-case hex without leading zeros, all
// its digits: the reader name in UTF-16LE, its 2-byte terminator, the activity count as a
// 32-bit little-endian number (2n + 6 bytes for an n-unit name).
#include <cwchar>
#include <string>
#include <vector>

#include "os/codepage.h"
#include "os/handles.h"
#include "os/pcsc.h"
#include "os/pcsc_call.h"
#include "os/registry.h"
#include "os/time.h"
#include "platform/log.h"
#include "platform/reader.h"

namespace vornik {

namespace {
// UpdateActivityCount runs on the logon user interface's thread: a stopped smart-card
// service must not hold it for long.
constexpr int kContextTries = 5;
constexpr DWORD kContextRetryMs = 200;
}  // namespace

bool CReader::UpdateActivityCount() {
  const LONG index = iCurrentReader;
  if (index < 0 || index >= kMaxReaders) {
    activityStale_ = true;
    WriteLog("UpdateActivityCount: no reader holds the card");
    return false;
  }

  os::PcscApi& pcsc = os::Pcsc();
  os::ScopedContext owner(pcsc);
  LONG rc = SCARD_S_SUCCESS;
  for (int attempt = 0; attempt < kContextTries; ++attempt) {
    rc = owner.Establish(SCARD_SCOPE_USER, os::PcscLog::kNone).status;
    if (rc == SCARD_S_SUCCESS) break;
    WriteLogF("Failed SCardEstablishContext (local) in UpdateActivityCount with error: 0x%08x; "
              "endless loop",
              static_cast<unsigned>(rc));
    if (attempt + 1 < kContextTries) Sleep(kContextRetryMs);
  }
  if (rc != SCARD_S_SUCCESS) {
    activityStale_ = true;
    return false;
  }
  const SCARDCONTEXT context = owner.get();

  WCHAR list[kReaderListChars];
  DWORD chars = kReaderListChars;
  // Quiet calls: each failure has its own line.
  rc = PCSC_CALL_QUIET_ON(pcsc, SCardListReadersW, context, nullptr, list, &chars).status;
  if (rc != SCARD_S_SUCCESS) {
    WriteLogF("UpdateActivityCount: failed SCardListReaders - error: 0x%08x",
              static_cast<unsigned>(rc));
    activityStale_ = true;
    return false;
  }
  list[kReaderListChars - 2] = L'\0';
  list[kReaderListChars - 1] = L'\0';

  SCARD_READERSTATEW states[kMaxReaders] = {};
  DWORD count = 0;
  const WCHAR* p = list;
  for (int i = 0; i < kMaxReaders; ++i) {
    if (*p != L'\0') {
      states[i].szReader = p;
      p += std::wcslen(p) + 1;
      ++count;
    } else {
      states[i].szReader = os::kPnPNotification;
    }
  }

  bool ok = true;
  if (static_cast<DWORD>(index) >= count) {
    // The reader of the logon is gone: there is no record to read.
    WriteLog("UpdateActivityCount: the reader of the card is no longer listed");
    ok = false;
  } else {
    rc = PCSC_CALL_QUIET_ON(pcsc, SCardGetStatusChangeW, context, 0, states, count).status;
    if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT) {
      WriteLogF("UpdateActivityCount: failed SCardGetStatusChange - error: 0x%08x",
                static_cast<unsigned>(rc));
      // The count kept is another moment's: no removal-policy value is written from it.
      ok = false;
    } else {
      dwActivityCount = states[index].dwEventState & 0xFFFF0000u;
    }
  }
  activityStale_ = !ok;
  return ok;
}

bool CReader::StartPureWindowsCardTracking(DWORD sessionId) {
  if (sessionId == kUnknownSession) return false;
  wchar_t valueName[16];
  std::swprintf(valueName, sizeof(valueName) / sizeof(valueName[0]), L"%x",
                static_cast<unsigned>(sessionId));
  const DWORD activity = dwActivityCount;
  WriteLogWF(L"StartPureWindowsCardTracking: Final Activity Count for session %ls current: 0x%08x",
             valueName, static_cast<unsigned>(activity));

  std::wstring reader;
  if (activityStale_ || !CurrentReaderName(reader)) {
    WriteLog("StartPureWindowsCardTracking: no current reader or activity count");
    WriteLog("StartPureWindowsCardTracking: WriteToReg failed!");
    return false;
  }

  std::vector<BYTE> data = os::EncodeUtf16Le(reader);
  data.push_back(0);
  data.push_back(0);
  for (int shift = 0; shift < 32; shift += 8) data.push_back(static_cast<BYTE>(activity >> shift));

  if (WriteToRegEx(kRemovalPolicyKey, REG_BINARY, data.data(), static_cast<DWORD>(data.size()),
                   valueName, false)) {
    WriteLog("StartPureWindowsCardTracking successfully passed");
    return true;
  }
  WriteLog("StartPureWindowsCardTracking: WriteToReg failed!");
  return false;
}

}  // namespace vornik
