// One logon attempt with a card in a reader, for the programs beside the credential
// provider (pam_vornik, vornik-admin): find a card, detect its family (card/families.h),
// open that family's card object exclusively, check the PIN, read or write the record,
// and end with a reset, so that nothing verified survives the session.
//
//   LogonCardSession s;
//   s.Find(prefix, timeout, waitForReader, onWait)   (or s.Reader().ListReaders(false) and
//                                                     SetReaderName)
//   s.Open()                        -> the family's card object connected (exclusive)
//   s.CheckPin(pin, length)         -> accepted, wrong PIN (TriesLeft), blocked, failed
//   s.Read()                        -> the account in Card()->sUserName, sDomain, sPassword
//   s.End() / destruction           -> SCARD_RESET_CARD, secrets wiped
//
// The texts of a failure are the card object's (Message()).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "card/families.h"
#include "os/pcsc.h"
#include "base/wintypes.h"
#include "platform/reader.h"

namespace vornik {

class CSmartCard;

// The reader names of the service, or the PC/SC status of the failure; no reader is
// success with no names.
LONG ListReaderNames(SCARDCONTEXT context, std::vector<std::wstring>* names);

enum class CardFind {
  kFound,
  kNoCard,     // no card in time
  kNoReader,   // no reader (none plugged in, or none of the name asked for)
  kNoService,  // the PC/SC service cannot be reached
};

enum class CardOpen {
  kOpen,
  kUnknownCard,  // not a card of a logon family (and not opened)
  kFailed,       // the connection failed, or another card was found on the second look
};

enum class PinVerdict { kAccepted, kWrongPin, kBlocked, kFailed };

enum class RecordRead { kRead, kEmptyCard, kFailed };

class LogonCardSession {
 public:
  LogonCardSession() = default;
  ~LogonCardSession();
  LogonCardSession(const LogonCardSession&) = delete;
  LogonCardSession& operator=(const LogonCardSession&) = delete;

  CReader& Reader() { return reader_; }
  const CReader& Reader() const { return reader_; }

  // Looks for a card: in the reader whose name is or begins with readerPrefix (any
  // reader when empty), waiting up to timeoutSeconds. With no such reader at all no card
  // can come in that time: kNoReader at once, unless waitForReader (then a reader plugged
  // in meanwhile is watched too). onWait is called once, before the first wait, when no
  // card is there yet. The PC/SC context is requested once, not waited for.
  CardFind Find(const std::wstring& readerPrefix, int timeoutSeconds, bool waitForReader,
                const std::function<void()>& onWait);
  // The reader to open (Find sets it).
  void SetReaderName(const std::wstring& name) { readerName_ = name; }
  const std::wstring& ReaderName() const { return readerName_; }

  // Detects the family of the card (the card database name of its ATR) on a shared
  // connection, then connects that family's card object exclusively and detects again
  // (which fills its ATR, the record's key). anyCard: a card of no logon family is
  // opened too, with the card session base.
  CardOpen Open(bool anyCard = false);
  // Connects the card object again (exclusive) and checks that the card is of its type.
  bool Reconnect();
  BYTE Type() const { return type_; }
  // The card database name of the card Open found.
  const std::wstring& CardName() const { return cardName_; }
  CSmartCard* Card() { return card_.get(); }
  const CSmartCard* Card() const { return card_.get(); }

  // CheckPINandState with the PIN; a second check on one connection first resets the card
  // and connects again, so that nothing of a refused try carries over. The texts are
  // emptied and the empty-card flag cleared first.
  PinVerdict CheckPin(const BYTE* pin, int length);
  // The tries left that the card reported with a refusal (-1: none said).
  int TriesLeft() const;
  // After an accepted PIN: ReadCredentials. The secrets are wiped when the read failed.
  RecordRead Read();
  // EnrollCard and ResetCard, with the texts emptied first.
  bool WriteRecord();
  bool EraseRecord();

  // Empties the card object's texts, so that they are its own after an operation.
  void ClearTexts();
  // The card object's texts of the last failure (status, then detail), UTF-8.
  std::string Message() const;
  // The last failure was the family's path value ("Configuration path missing!").
  bool PathMissing() const;
  // The last failure was a command without an answer ("Communication error!"): the card
  // may have carried it out.
  bool AnswerLost() const;

  // Resets the card (SCARD_RESET_CARD), wipes the secrets of the card object and lets it
  // go; destruction does the same.
  void End();

 private:
  CReader reader_;
  std::wstring readerName_;
  std::wstring cardName_;
  BYTE type_ = kCardTypeNone;
  bool checked_ = false;  // a PIN was sent on this connection
  std::unique_ptr<CSmartCard> card_;
};

}  // namespace vornik
