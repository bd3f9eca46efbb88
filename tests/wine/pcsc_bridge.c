/* A test-only PC/SC bridge for Wine, whose own winscard.dll has only stubs: a Winelib DLL
 * (built with winegcc) that exports WinSCard's wide calls and passes them to the system's
 * libpcsclite, so a Windows program under Wine reaches pcscd (PCSCLITE_CSOCK_NAME is
 * honoured, Wine passes the environment through). Loaded through the forwarding
 * winscard.dll beside the test program (WINEDLLOVERRIDES=winscard=n).
 *
 * Where pcsc-lite differs from Windows, the bridge gives Windows' behaviour:
 *   - the plug-and-play entry "\\?PnP?\Notification" carries the reader count in the high
 *     word of its event state, and a wait returns as soon as that count differs from the
 *     caller's (pcsc-lite 1.9 does not compare it: the wait is cut into 500 ms slices and
 *     the readers counted after each);
 *   - SCARD_ATTR_ATR_STRING is answered from the card's status when the driver lacks it;
 *   - SCardListCardsW and SCardLocateCardsW answer from the registry keys Windows keeps for
 *     introduced card types (HKLM\SOFTWARE\Microsoft\Cryptography\Calais\SmartCards\NAME,
 *     values ATR and ATRMask), which the test fills from data/carddb.txt.
 * Never part of a deliverable. */
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

#include <windef.h>
#include <winbase.h>
#include <winnls.h>
#include <winreg.h>
#include <winscard.h>

/* pcsc-lite's own types (64-bit Linux: DWORD and LONG are long). */
typedef long PL_LONG;
typedef unsigned long PL_DWORD;
typedef struct {
  const char *szReader;
  void *pvUserData;
  PL_DWORD dwCurrentState;
  PL_DWORD dwEventState;
  PL_DWORD cbAtr;
  unsigned char rgbAtr[33];
} PL_READERSTATE;
typedef struct {
  PL_DWORD dwProtocol;
  PL_DWORD cbPciLength;
} PL_IO_REQUEST;

#define PL_ATR_MAX 33
/* SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0303) */
#define ATTR_ATR_STRING 0x00090303u
#define MAX_STATES 16

const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

static struct {
  int loaded;
  PL_LONG (*EstablishContext)(PL_DWORD, const void *, const void *, PL_LONG *);
  PL_LONG (*ReleaseContext)(PL_LONG);
  PL_LONG (*Cancel)(PL_LONG);
  PL_LONG (*ListReaders)(PL_LONG, const char *, char *, PL_DWORD *);
  PL_LONG (*GetStatusChange)(PL_LONG, PL_DWORD, PL_READERSTATE *, PL_DWORD);
  PL_LONG (*Connect)(PL_LONG, const char *, PL_DWORD, PL_DWORD, PL_LONG *, PL_DWORD *);
  PL_LONG (*Reconnect)(PL_LONG, PL_DWORD, PL_DWORD, PL_DWORD, PL_DWORD *);
  PL_LONG (*Disconnect)(PL_LONG, PL_DWORD);
  PL_LONG (*BeginTransaction)(PL_LONG);
  PL_LONG (*EndTransaction)(PL_LONG, PL_DWORD);
  PL_LONG (*Status)(PL_LONG, char *, PL_DWORD *, PL_DWORD *, PL_DWORD *, unsigned char *,
                    PL_DWORD *);
  PL_LONG (*Transmit)(PL_LONG, const PL_IO_REQUEST *, const unsigned char *, PL_DWORD,
                      PL_IO_REQUEST *, unsigned char *, PL_DWORD *);
  PL_LONG (*GetAttrib)(PL_LONG, PL_DWORD, unsigned char *, PL_DWORD *);
  PL_LONG (*Control)(PL_LONG, PL_DWORD, const void *, PL_DWORD, void *, PL_DWORD, PL_DWORD *);
} pl;

static int Load(void) {
  static const char *const names[] = {
      "SCardEstablishContext", "SCardReleaseContext", "SCardCancel", "SCardListReaders",
      "SCardGetStatusChange", "SCardConnect", "SCardReconnect", "SCardDisconnect",
      "SCardBeginTransaction", "SCardEndTransaction", "SCardStatus", "SCardTransmit",
      "SCardGetAttrib", "SCardControl"};
  void **slots[] = {(void **)&pl.EstablishContext, (void **)&pl.ReleaseContext,
                    (void **)&pl.Cancel, (void **)&pl.ListReaders,
                    (void **)&pl.GetStatusChange, (void **)&pl.Connect,
                    (void **)&pl.Reconnect, (void **)&pl.Disconnect,
                    (void **)&pl.BeginTransaction, (void **)&pl.EndTransaction,
                    (void **)&pl.Status, (void **)&pl.Transmit, (void **)&pl.GetAttrib,
                    (void **)&pl.Control};
  void *lib;
  unsigned i;
  if (pl.loaded) return pl.loaded > 0;
  lib = dlopen("libpcsclite.so.1", RTLD_NOW);
  pl.loaded = -1;
  if (lib == NULL) return 0;
  for (i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
    *slots[i] = dlsym(lib, names[i]);
    if (*slots[i] == NULL) return 0;
  }
  pl.loaded = 1;
  return 1;
}

/* pcsc-lite's codes are Windows' numbers held in a long. */
static LONG Code(PL_LONG r) { return (LONG)(uint32_t)r; }

/* UTF-8 multi-string (double zero) <-> UTF-16 multi-string. chars counts the final zero. */
static int Utf8ToWide(const char *in, int bytes, WCHAR *out, int chars) {
  return MultiByteToWideChar(CP_UTF8, 0, in, bytes, out, chars);
}
static int WideToUtf8(const WCHAR *in, int chars, char *out, int bytes) {
  return WideCharToMultiByte(CP_UTF8, 0, in, chars, out, bytes, NULL, NULL);
}

/* Copies a wide multi-string result to the caller's buffer by Windows' rules. */
static LONG GiveWide(const WCHAR *text, DWORD chars, LPWSTR out, LPDWORD pchars) {
  if (pchars == NULL) return SCARD_E_INVALID_PARAMETER;
  if (*pchars == SCARD_AUTOALLOCATE) return SCARD_E_INVALID_PARAMETER; /* not needed here */
  if (out != NULL && *pchars < chars) {
    *pchars = chars;
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  if (out != NULL) memcpy(out, text, chars * sizeof(WCHAR));
  *pchars = chars;
  return SCARD_S_SUCCESS;
}

LONG WINAPI SCardEstablishContext(DWORD scope, LPCVOID r1, LPCVOID r2, LPSCARDCONTEXT ctx) {
  PL_LONG c = 0;
  PL_LONG r;
  if (ctx == NULL) return SCARD_E_INVALID_PARAMETER;
  if (!Load()) return SCARD_E_NO_SERVICE;
  r = pl.EstablishContext(scope, r1, r2, &c);
  *ctx = (SCARDCONTEXT)c;
  return Code(r);
}

LONG WINAPI SCardReleaseContext(SCARDCONTEXT ctx) {
  return Load() ? Code(pl.ReleaseContext((PL_LONG)ctx)) : SCARD_E_NO_SERVICE;
}

LONG WINAPI SCardCancel(SCARDCONTEXT ctx) {
  return Load() ? Code(pl.Cancel((PL_LONG)ctx)) : SCARD_E_NO_SERVICE;
}

LONG WINAPI SCardFreeMemory(SCARDCONTEXT ctx, LPCVOID mem) {
  (void)ctx;
  (void)mem;
  return SCARD_S_SUCCESS;
}

static LONG ListReadersUtf8(SCARDCONTEXT ctx, char *buf, PL_DWORD *len) {
  *len = 0;
  PL_LONG r = pl.ListReaders((PL_LONG)ctx, NULL, NULL, len);
  if (r != 0) return Code(r);
  if (*len > 8192) return SCARD_E_INSUFFICIENT_BUFFER;
  return Code(pl.ListReaders((PL_LONG)ctx, NULL, buf, len));
}

LONG WINAPI SCardListReadersW(SCARDCONTEXT ctx, LPCWSTR groups, LPWSTR readers, LPDWORD chars) {
  char buf[8192];
  WCHAR wide[8192];
  PL_DWORD len = 0;
  LONG r;
  int n;
  (void)groups;
  if (!Load()) return SCARD_E_NO_SERVICE;
  r = ListReadersUtf8(ctx, buf, &len);
  if (r != SCARD_S_SUCCESS) return r;
  n = Utf8ToWide(buf, (int)len, wide, 8192);
  if (n <= 0) return SCARD_F_INTERNAL_ERROR;
  return GiveWide(wide, (DWORD)n, readers, chars);
}

static DWORD CountReaders(SCARDCONTEXT ctx) {
  char buf[8192];
  PL_DWORD len = 0;
  DWORD count = 0;
  const char *p;
  if (ListReadersUtf8(ctx, buf, &len) != SCARD_S_SUCCESS) return 0;
  for (p = buf; p < buf + len && *p != '\0'; p += strlen(p) + 1) ++count;
  return count;
}

static int IsPnP(LPCWSTR name) {
  static const WCHAR pnp[] = {'\\', '\\', '?', 'P', 'n', 'P', '?', '\\', 'N', 'o', 't',
                              'i', 'f', 'i', 'c', 'a', 't', 'i', 'o', 'n', 0};
  return name != NULL && lstrcmpW(name, pnp) == 0;
}

LONG WINAPI SCardGetStatusChangeW(SCARDCONTEXT ctx, DWORD timeout, LPSCARD_READERSTATEW states,
                                  DWORD n) {
  PL_READERSTATE pls[MAX_STATES];
  char names[MAX_STATES][256];
  DWORD i;
  int pnp = -1;
  PL_LONG r;
  if (!Load()) return SCARD_E_NO_SERVICE;
  if (n > MAX_STATES || (n > 0 && states == NULL)) return SCARD_E_INVALID_PARAMETER;
  for (i = 0; i < n; ++i) {
    if (states[i].szReader == NULL ||
        WideToUtf8(states[i].szReader, -1, names[i], sizeof names[i]) <= 0)
      return SCARD_E_INVALID_PARAMETER;
    if (IsPnP(states[i].szReader)) pnp = (int)i;
    pls[i].szReader = names[i];
    pls[i].pvUserData = states[i].pvUserData;
    pls[i].dwCurrentState = states[i].dwCurrentState;
    pls[i].dwEventState = 0;
    pls[i].cbAtr = 0;
  }
  for (;;) {
    DWORD slice = timeout;
    if (pnp >= 0) {
      const DWORD count = CountReaders(ctx);
      if (count != (states[pnp].dwCurrentState >> 16)) {
        /* Windows answers at once when the caller's reader count is out of date. */
        for (i = 0; i < n; ++i) states[i].dwEventState = states[i].dwCurrentState & 0xFFFF;
        states[pnp].dwEventState = (count << 16) | SCARD_STATE_CHANGED;
        return SCARD_S_SUCCESS;
      }
      if (timeout == INFINITE || timeout > 500) slice = 500;
    }
    r = pl.GetStatusChange((PL_LONG)ctx, slice, pls, n);
    if (Code(r) == SCARD_E_TIMEOUT && slice != timeout) {
      if (timeout != INFINITE) timeout -= slice;
      continue;
    }
    break;
  }
  for (i = 0; i < n; ++i) {
    states[i].dwEventState = (DWORD)pls[i].dwEventState;
    states[i].cbAtr = (DWORD)(pls[i].cbAtr <= 36 ? pls[i].cbAtr : 0);
    memcpy(states[i].rgbAtr, pls[i].rgbAtr, pls[i].cbAtr <= PL_ATR_MAX ? pls[i].cbAtr : 0);
  }
  if (pnp >= 0)
    states[pnp].dwEventState = (states[pnp].dwEventState & 0xFFFF) | (CountReaders(ctx) << 16);
  return Code(r);
}

LONG WINAPI SCardConnectW(SCARDCONTEXT ctx, LPCWSTR reader, DWORD share, DWORD protocols,
                          LPSCARDHANDLE card, LPDWORD active) {
  char name[256];
  PL_LONG h = 0;
  PL_DWORD proto = 0;
  PL_LONG r;
  if (!Load()) return SCARD_E_NO_SERVICE;
  if (reader == NULL || card == NULL || WideToUtf8(reader, -1, name, sizeof name) <= 0)
    return SCARD_E_INVALID_PARAMETER;
  r = pl.Connect((PL_LONG)ctx, name, share, protocols, &h, &proto);
  *card = (SCARDHANDLE)h;
  if (active != NULL) *active = (DWORD)proto;
  return Code(r);
}

LONG WINAPI SCardReconnect(SCARDHANDLE card, DWORD share, DWORD protocols, DWORD init,
                           LPDWORD active) {
  PL_DWORD proto = 0;
  PL_LONG r;
  if (!Load()) return SCARD_E_NO_SERVICE;
  r = pl.Reconnect((PL_LONG)card, share, protocols, init, &proto);
  if (active != NULL) *active = (DWORD)proto;
  return Code(r);
}

LONG WINAPI SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
  return Load() ? Code(pl.Disconnect((PL_LONG)card, disposition)) : SCARD_E_NO_SERVICE;
}

LONG WINAPI SCardBeginTransaction(SCARDHANDLE card) {
  return Load() ? Code(pl.BeginTransaction((PL_LONG)card)) : SCARD_E_NO_SERVICE;
}

LONG WINAPI SCardEndTransaction(SCARDHANDLE card, DWORD disposition) {
  return Load() ? Code(pl.EndTransaction((PL_LONG)card, disposition)) : SCARD_E_NO_SERVICE;
}

LONG WINAPI SCardStatusW(SCARDHANDLE card, LPWSTR names, LPDWORD chars, LPDWORD state,
                         LPDWORD protocol, LPBYTE atr, LPDWORD atrLen) {
  char buf[1024];
  WCHAR wide[1024];
  unsigned char a[PL_ATR_MAX];
  PL_DWORD len = sizeof buf, st = 0, proto = 0, alen = sizeof a;
  PL_LONG r;
  LONG given = SCARD_S_SUCCESS;
  if (!Load()) return SCARD_E_NO_SERVICE;
  r = pl.Status((PL_LONG)card, buf, &len, &st, &proto, a, &alen);
  if (r != 0) return Code(r);
  if (chars != NULL) {
    const int n = Utf8ToWide(buf, (int)len, wide, 1024);
    if (n <= 0) return SCARD_F_INTERNAL_ERROR;
    given = GiveWide(wide, (DWORD)n, names, chars);
  }
  if (state != NULL) *state = (DWORD)st;
  if (protocol != NULL) *protocol = (DWORD)proto;
  if (atrLen != NULL) {
    if (atr != NULL && *atrLen < alen) {
      *atrLen = (DWORD)alen;
      return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (atr != NULL) memcpy(atr, a, alen);
    *atrLen = (DWORD)alen;
  }
  return given;
}

LONG WINAPI SCardTransmit(SCARDHANDLE card, LPCSCARD_IO_REQUEST send, LPCBYTE in, DWORD inLen,
                          LPSCARD_IO_REQUEST recv, LPBYTE out, LPDWORD outLen) {
  PL_IO_REQUEST pci;
  PL_DWORD len;
  PL_LONG r;
  if (!Load()) return SCARD_E_NO_SERVICE;
  if (send == NULL || outLen == NULL) return SCARD_E_INVALID_PARAMETER;
  pci.dwProtocol = send->dwProtocol;
  pci.cbPciLength = sizeof pci;
  len = *outLen;
  (void)recv;
  r = pl.Transmit((PL_LONG)card, &pci, in, inLen, NULL, out, &len);
  *outLen = (DWORD)len;
  return Code(r);
}

LONG WINAPI SCardGetAttrib(SCARDHANDLE card, DWORD id, LPBYTE attr, LPDWORD len) {
  unsigned char buf[264];
  PL_DWORD n = sizeof buf;
  PL_LONG r;
  if (!Load()) return SCARD_E_NO_SERVICE;
  if (len == NULL) return SCARD_E_INVALID_PARAMETER;
  r = pl.GetAttrib((PL_LONG)card, id, buf, &n);
  if (r != 0 && id == ATTR_ATR_STRING) {
    /* A driver without the attribute: the ATR of the card's status, as Windows gives it. */
    char names[1024];
    PL_DWORD nl = sizeof names, st = 0, proto = 0;
    n = PL_ATR_MAX;
    r = pl.Status((PL_LONG)card, names, &nl, &st, &proto, buf, &n);
  }
  if (r != 0) return Code(r);
  if (attr != NULL && *len < n) {
    *len = (DWORD)n;
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  if (attr != NULL) memcpy(attr, buf, n);
  *len = (DWORD)n;
  return SCARD_S_SUCCESS;
}

LONG WINAPI SCardControl(SCARDHANDLE card, DWORD code, LPCVOID in, DWORD inLen, LPVOID out,
                         DWORD outLen, LPDWORD returned) {
  PL_DWORD got = 0;
  PL_LONG r;
  if (!Load()) return SCARD_E_NO_SERVICE;
  /* Windows' SCARD_CTL_CODE(n) is (0x31 << 16) | (n << 2); pcsc-lite's is 0x42000000 + n. */
  if ((code & 0xFFFF0000u) == 0x00310000u) code = 0x42000000u + ((code & 0xFFFFu) >> 2);
  r = pl.Control((PL_LONG)card, code, in, inLen, out, outLen, &got);
  if (returned != NULL) *returned = (DWORD)got;
  return Code(r);
}

/* The introduced card types: name, ATR and mask from the registry. */
#define MAX_CARDS 64
struct CardType {
  WCHAR name[128];
  BYTE atr[36];
  BYTE mask[36];
  DWORD atrLen;
};

static DWORD ReadCardTypes(struct CardType *types) {
  static const WCHAR path[] = {'S', 'O', 'F', 'T', 'W', 'A', 'R', 'E', '\\', 'M', 'i', 'c',
                               'r', 'o', 's', 'o', 'f', 't', '\\', 'C', 'r', 'y', 'p', 't',
                               'o', 'g', 'r', 'a', 'p', 'h', 'y', '\\', 'C', 'a', 'l', 'a',
                               'i', 's', '\\', 'S', 'm', 'a', 'r', 't', 'C', 'a', 'r', 'd',
                               's', 0};
  static const WCHAR atrName[] = {'A', 'T', 'R', 0};
  static const WCHAR maskName[] = {'A', 'T', 'R', 'M', 'a', 's', 'k', 0};
  HKEY root, key;
  DWORD count = 0, index;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &root) != ERROR_SUCCESS) return 0;
  for (index = 0; count < MAX_CARDS; ++index) {
    struct CardType *t = &types[count];
    DWORD nameLen = 128, atrLen = 36, maskLen = 36, type = 0;
    if (RegEnumKeyExW(root, index, t->name, &nameLen, NULL, NULL, NULL, NULL) != ERROR_SUCCESS)
      break;
    if (RegOpenKeyExW(root, t->name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    if (RegQueryValueExW(key, atrName, NULL, &type, t->atr, &atrLen) == ERROR_SUCCESS &&
        type == REG_BINARY) {
      if (RegQueryValueExW(key, maskName, NULL, &type, t->mask, &maskLen) != ERROR_SUCCESS ||
          maskLen != atrLen)
        memset(t->mask, 0xFF, sizeof t->mask);
      t->atrLen = atrLen;
      ++count;
    }
    RegCloseKey(key);
  }
  RegCloseKey(root);
  return count;
}

static int Matches(const struct CardType *t, const BYTE *atr, DWORD len) {
  DWORD i;
  if (len != t->atrLen) return 0;
  for (i = 0; i < len; ++i)
    if ((atr[i] & t->mask[i]) != (t->atr[i] & t->mask[i])) return 0;
  return 1;
}

LONG WINAPI SCardListCardsW(SCARDCONTEXT ctx, LPCBYTE atr, LPCGUID ifaces, DWORD nIfaces,
                            LPWSTR cards, LPDWORD chars) {
  static struct CardType types[MAX_CARDS];
  WCHAR out[4096];
  DWORD count, i, used = 0;
  (void)ctx;
  (void)ifaces;
  (void)nIfaces;
  count = ReadCardTypes(types);
  for (i = 0; i < count; ++i) {
    DWORD len;
    if (atr != NULL) {
      /* An ATR's length is read from the ATR itself by Windows; the lengths listed are
       * tried in turn. */
      if (!Matches(&types[i], atr, types[i].atrLen)) continue;
    }
    len = (DWORD)lstrlenW(types[i].name) + 1;
    if (used + len + 1 > 4096) break;
    memcpy(out + used, types[i].name, len * sizeof(WCHAR));
    used += len;
  }
  out[used++] = 0;
  if (used == 1) out[used++] = 0;
  return GiveWide(out, used, cards, chars);
}

LONG WINAPI SCardLocateCardsW(SCARDCONTEXT ctx, LPCWSTR cards, LPSCARD_READERSTATEW states,
                              DWORD n) {
  static struct CardType types[MAX_CARDS];
  DWORD count, i, k;
  LONG r;
  const WCHAR *c;
  if (cards == NULL) return SCARD_E_INVALID_PARAMETER;
  for (i = 0; i < n; ++i) states[i].dwCurrentState = SCARD_STATE_UNAWARE;
  r = SCardGetStatusChangeW(ctx, 0, states, n);
  if (r != SCARD_S_SUCCESS) return r;
  count = ReadCardTypes(types);
  for (c = cards; *c != 0; c += lstrlenW(c) + 1) {
    for (k = 0; k < count && lstrcmpiW(types[k].name, c) != 0; ++k) {
    }
    if (k == count) return SCARD_E_UNKNOWN_CARD;
    for (i = 0; i < n; ++i)
      if (Matches(&types[k], states[i].rgbAtr, states[i].cbAtr))
        states[i].dwEventState |= SCARD_STATE_ATRMATCH;
  }
  return SCARD_S_SUCCESS;
}
