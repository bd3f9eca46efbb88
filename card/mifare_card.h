// CMifareCard: NXP MIFARE Classic cards behind a PC/SC part 3 contactless reader (card
// type 4). The record fills the three data blocks of one sector; the sector's key A is
// the PIN (its bytes, then zeros, 6 bytes), so reading the record proves the PIN, and
// changing the PIN rewrites the sector trailer. The reader's storage-card commands of
// class FF carry everything: GET DATA (UID), LOAD KEY, GENERAL AUTHENTICATE, READ and
// UPDATE BINARY of blocks.
//
// The PIN key goes into the reader's volatile key memory only, so that it does not stay
// in the reader after the card has gone.
#pragma once

#include "card/smart_card.h"

namespace vornik {

inline constexpr int kMifarePinMax = 6;

class CMifareCard : public CSmartCard {
 public:
  explicit CMifareCard(CReader* reader = nullptr) : CSmartCard(reader) {}

  bool ChangePIN() override;
  int CheckPINandState() override;
  int GetCID() override;
  bool ReadCredentialFile(BYTE* buffer, int* length) override;
  bool WriteCredentialFile() override;
  bool EraseCredentialFile() override;

  // The three data blocks of the sector whose first block is (high, low) set to FF, as a
  // new MIFARE Classic area reads, in block order, under the authentication the last
  // check left (the personalisation's first step). False at the first block refused
  // ("Could not update the credential file!") or without an answer ("Communication
  // error!").
  bool EmptyDataBlocks(BYTE high, BYTE low);

 private:
  // The first credential block of the "MIFARE" path setting. False (texts set, the log
  // line written) when missing or not the first block of a four-block sector.
  bool FirstBlock(BYTE* high, BYTE* low, const char* logLine);
  // LOAD KEY of the PIN key of pin/length into the reader's volatile slot; 1 loaded,
  // 0 refused (the answer in ucResponse), -1 transmit failure.
  int LoadKey(const BYTE* pin, int length);
  // UPDATE BINARY of one 16-byte block; false with the status text set.
  bool WriteBlock(BYTE high, BYTE block, const BYTE* data);
  // The three credential blocks from area, the head block zeroed first and written last.
  bool WriteBlocks(BYTE high, BYTE low, const BYTE* area);
};

// The 6-byte MIFARE key of a PIN: its bytes (at most 6), then zeros; an empty PIN gives
// FF 00 00 00 00 00.
void MakeMifarePinKey(const BYTE* pin, int length, BYTE key[6]);

}  // namespace vornik
