// CMifare: a MIFARE Classic card behind the storage-card commands of a PC/SC contactless
// reader (PC/SC part 3: LOAD KEYS, GENERAL AUTHENTICATE, READ and UPDATE BINARY, GET DATA).
//
// Use: LoadKey into the reader, Authenticate a sector, then ReadBinary / UpdateBinary act
// on that sector's blocks. Sectors 0-31 have 4 blocks (the last the sector trailer),
// sectors 32-39 of a 4K card 16 blocks from block 128 on; higher sectors are refused.
// A failed authentication leaves no sector authenticated (m_nAuthSector 0xFF).
//
// The virtual operations are in slot order (see cardlib/cards/smart_card.h).
#pragma once

#include <string>

#include "cardlib/brisco_api.h"
#include "cardlib/cards/tag_wrapper.h"
#include "base/wintypes.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace brisco {

class BRISCO_API CMifare : public CTagWrapper {
 public:
  static constexpr BYTE kNoSector = 0xFF;
  static constexpr BYTE kSectors = 40;  // of a 4K card; a 1K card has 16
  static constexpr BYTE kKeyA = 0x60;   // key types of GENERAL AUTHENTICATE
  static constexpr BYTE kKeyB = 0x61;

  CMifare();

  // FF CA 00 00 00: the UID into ucSerialNumber and, as upper-case hex, into serial.
  bool GetSerialNumber(std::wstring& serial) override;  // slot 0
  bool ReadTagData(BYTE* data, int* length) override;    // slot 3: false
  bool WriteTagData(BYTE* data, int* length) override;   // slot 4: false

  // The three data blocks of the authenticated sector; *length must be 48 (out holds 48).
  virtual bool ReadBinary(BYTE* out, int* length);  // slot 6
  // *length bytes (a multiple of 16, at most 64) into the sector's blocks from its first
  // on; 64 bytes of a 4-block sector include its trailer, whose access bits must match
  // their inverted copy (inconsistent ones would lock the sector for good).
  virtual bool UpdateBinary(BYTE* data, int* length);  // slot 7

  // FF 82 structure keyNumber 06 key: a 6-byte key into a reader key slot.
  bool LoadKey(BYTE keyNumber, BYTE* key, BYTE keyStructure);
  // FF 86 00 00 05 01 hi lo keyType keyNumber for the sector's first block.
  bool Authenticate(BYTE sector, BYTE keyType, BYTE keyNumber);

  // The first block and the number of blocks of a sector; false above sector 39.
  static bool SectorBlocks(BYTE sector, int* first, int* blocks);
  // Whether a sector trailer's access bytes 6-8 hold each condition bit and its inverse.
  static bool AccessBitsConsistent(const BYTE* trailer);

  BYTE m_nAuthSector;
};

}  // namespace brisco

#pragma GCC diagnostic pop
