/* A PC/SC client that knows nothing but pcsc-lite: connects to the named reader and sends
 * the APDUs given in hex, printing each response in hex on a line of its own.
 *
 *   pcsclite_client READER APDU...      e.g. pcsclite_client "X 00 00" 00A4080C020003
 *
 * Exit status: 0 when every APDU was exchanged, 1 on a PC/SC failure (the call and its
 * code on standard error), 2 on bad arguments. */
#include <PCSC/winscard.h>
#include <stdio.h>
#include <string.h>

static int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static long parse(const char* text, unsigned char* out, size_t room) {
  size_t n = 0;
  int high = -1;
  for (; *text != '\0'; ++text) {
    int v = hexval(*text);
    if (*text == ' ') continue;
    if (v < 0) return -1;
    if (high < 0) {
      high = v;
    } else {
      if (n == room) return -1;
      out[n++] = (unsigned char)(high << 4 | v);
      high = -1;
    }
  }
  return high < 0 ? (long)n : -1;
}

int main(int argc, char** argv) {
  SCARDCONTEXT ctx;
  SCARDHANDLE card;
  DWORD protocol = 0;
  LONG rv;
  int i;
  if (argc < 3) {
    fprintf(stderr, "usage: %s READER APDU...\n", argv[0]);
    return 2;
  }
  rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &ctx);
  if (rv != SCARD_S_SUCCESS) {
    fprintf(stderr, "SCardEstablishContext: 0x%08lX\n", (unsigned long)rv);
    return 1;
  }
  rv = SCardConnect(ctx, argv[1], SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                    &card, &protocol);
  if (rv != SCARD_S_SUCCESS) {
    fprintf(stderr, "SCardConnect: 0x%08lX\n", (unsigned long)rv);
    SCardReleaseContext(ctx);
    return 1;
  }
  for (i = 2; i < argc; ++i) {
    unsigned char send[300], recv[300];
    DWORD recvLen = sizeof(recv);
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    long sendLen = parse(argv[i], send, sizeof(send));
    DWORD k;
    if (sendLen < 0) {
      fprintf(stderr, "bad APDU \"%s\"\n", argv[i]);
      return 2;
    }
    rv = SCardTransmit(card, pci, send, (DWORD)sendLen, NULL, recv, &recvLen);
    if (rv != SCARD_S_SUCCESS) {
      fprintf(stderr, "SCardTransmit: 0x%08lX\n", (unsigned long)rv);
      return 1;
    }
    for (k = 0; k < recvLen; ++k) printf("%02X", recv[k]);
    printf("\n");
  }
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(ctx);
  return 0;
}
