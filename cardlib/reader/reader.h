// CReader: the PC/SC readers of the machine (at most ten), a resource-manager context and
// ready-made reader-state records for clients' status and locate calls, one background
// thread that watches a selected reader and signals the named events "CARD_INSERTED" and
// "CARD_RETRACTED", and reader attributes of a connected card.
//
// Every field is public; clients read and set them directly. All diagnostics go to the
// debugger output.
//
// Threads and handles:
// - the status thread is stopped by cancelling its own context and waiting for it (at
//   most kStopWaitMs), never by termination; its exit code stays readable through
//   GetExitCodeThread on m_hStatusThread until KillThreadCardStatus closes the handle.
// - the two events are created by StartThreadCardStatus before the thread starts, so a
//   client may wait on them as soon as it returns.
// - one object runs at most one status thread: a start while one runs keeps it.
// - a watched reader that is unplugged or unavailable (or a stopped service) holds no
//   card: a card counted present is retracted, as a removal is. While the reader is gone
//   the thread waits on the plug-and-play pseudo-reader for readers to come or go.
// - a copy owns nothing of its source's: it establishes its own context and has no
//   thread and no events until it starts one.
// - hScContext shows the context the object owns; the destructor releases that context
//   (the status thread's context is the thread's own, released on its every way out).
// - the events are named objects of the session on Windows (another process of the
//   session can wait on them); elsewhere of the process (os/events.h).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "cardlib/brisco_api.h"
#include "os/pcsc.h"
#include "base/wintypes.h"

namespace os {
class ScopedContext;
}  // namespace os

namespace brisco {

namespace detail {
class ThreadLink;
}  // namespace detail

inline constexpr int kMaxReaders = 10;

class BRISCO_API CReader {
 public:
  CReader();
  ~CReader();
  CReader(const CReader& other);
  CReader& operator=(const CReader& other);

  // 1 when at least one reader was listed, 0 otherwise.
  int ListReaders();
  // No effect; false.
  bool GetStatus(std::wstring readerName, int index);
  // Starts the status thread for m_iSelectedReader. True when a thread runs afterwards.
  bool StartThreadCardStatus();
  // Stops the status thread and closes the two events. Returns 1.
  int KillThreadCardStatus();
  // Reads one attribute of a connected card into value (at least 256 bytes); *length
  // receives the low 8 bits of its length. Returns the SCardGetAttrib result.
  int GetCapabilities(SCARDHANDLE hCard, DWORD dwAttrId, BYTE* value, BYTE* length);

  // How long KillThreadCardStatus and the destructor wait for the status thread.
  static constexpr DWORD kStopWaitMs = 5000;

  std::wstring m_sReaderNames[kMaxReaders];
  SCARDCONTEXT hScContext;
  SCARD_READERSTATEW m_ReaderStates[kMaxReaders];
  int m_nReaders;
  std::wstring m_sTrace;
  BYTE m_ReaderSerial[16];
  HANDLE m_hCardInserted;
  HANDLE m_hCardRetracted;
  int m_iSelectedReader;
  std::atomic<bool> m_bCardPresent;  // one byte, written by the status thread
  HANDLE m_hStatusThread;
  DWORD m_dwStatusThreadId;

 private:
  static DWORD WINAPI StatusThread(LPVOID parameter);
  void CopyFields(const CReader& other);
  void EstablishOwnContext();
  void PointRecords();

  std::shared_ptr<detail::ThreadLink> m_statusLink;
  std::unique_ptr<os::ScopedContext> m_context;  // the owner of hScContext
};

}  // namespace brisco
