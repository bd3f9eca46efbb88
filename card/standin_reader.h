// TEMPORARY stand-in for the reader context of platform/, until it lands.
#pragma once
#include "os/pcsc.h"
namespace vornik {
class CReader {
 public:
  SCARDCONTEXT hScContext = 0;
  int iKeyLen = 0;
  BYTE ucKey[32] = {};
  LONG lLastError = 0;
};
}  // namespace vornik
