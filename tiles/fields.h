// The field tables of the five tiles, the result texts of ReportResult and the machinery
// that every tile shares (TileFields): the copied descriptors and states, the field texts,
// the event sink, and the way texts are shown and wiped.
//
// Field texts are task-allocator strings owned by the tile. Every text is overwritten
// with zeros before it is released, whatever its length and whichever way it goes
// (replaced, reset, wiped, destroyed): typed PINs and passwords never linger in freed
// memory.
#pragma once

#include <string>

#include "os/credprov.h"
#include "os/protect.h"

namespace vornik {

struct FIELD_STATE_PAIR {
  CREDENTIAL_PROVIDER_FIELD_STATE cpfs;
  CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE cpfis;
};

// PIN logon tile.
enum VERIFY_PIN_FIELD_ID : DWORD {
  SFI_IMAGE = 0,
  SFI_PASSWORD = 1,
  SFI_SUBMIT = 2,
  SFI_USERNAME = 3,
  SFI_DOMAINNAME = 4,
  SFI_STATUSTEXT = 5,
  SFI_HEXINPUT = 6,
  SFI_CHANGEPIN_LINK = 7,
  SFI_RESET_LINK = 8,
  SFI_NUM_FIELDS = 9,
};
// Message tile.
enum MESSAGE_FIELD_ID : DWORD {
  SFI_MSG_TEXT = 0,
  SFI_MSG_IMAGE = 1,
  SFI_MSG_DETAIL = 2,
  SFI_MSG_NUM_FIELDS = 3,
};
// Change-PIN tile.
enum CHANGE_PIN_FIELD_ID : DWORD {
  SFI_CPIN_IMAGE = 0,
  SFI_CPIN_TITLE = 1,
  SFI_CPIN_OLDPIN = 2,
  SFI_CPIN_NEWPIN = 3,
  SFI_CPIN_CONFIRM = 4,
  SFI_CPIN_SUBMIT = 5,
  SFI_CPIN_HEXINPUT = 6,
  SFI_CPIN_NUM_FIELDS = 7,
};
// Change-password tile.
enum CHANGE_PWD_FIELD_ID : DWORD {
  SFI_CPWD_IMAGE = 0,
  SFI_CPWD_TITLE = 1,
  SFI_CPWD_OLDPWD = 2,
  SFI_CPWD_NEWPWD = 3,
  SFI_CPWD_CONFIRM = 4,
  SFI_CPWD_SUBMIT = 5,
  SFI_CPWD_NUM_FIELDS = 6,
};
// Enrollment tile.
enum ENROLL_FIELD_ID : DWORD {
  SFI_ENR_IMAGE = 0,
  SFI_ENR_TITLE = 1,
  SFI_ENR_USERNAME = 2,
  SFI_ENR_DOMAIN = 3,
  SFI_ENR_PASSWORD = 4,
  SFI_ENR_SUBMIT = 5,
  SFI_ENR_NUM_FIELDS = 6,
};

// The constant tables (labels are the texts shown; all field-type GUIDs are zero).
extern const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR s_rgCredProvFieldDescriptors[SFI_NUM_FIELDS];
extern const FIELD_STATE_PAIR s_rgFieldStatePairs[SFI_NUM_FIELDS];
extern const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR s_rgMessageFieldDescriptors[SFI_MSG_NUM_FIELDS];
extern const FIELD_STATE_PAIR s_rgMessageFieldStatePairs[SFI_MSG_NUM_FIELDS];
extern const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR s_rgChangePINFieldDescriptors[SFI_CPIN_NUM_FIELDS];
extern const FIELD_STATE_PAIR s_rgChangePINFieldStatePairs[SFI_CPIN_NUM_FIELDS];
extern const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR s_rgChangePwdFieldDescriptors[SFI_CPWD_NUM_FIELDS];
extern const FIELD_STATE_PAIR s_rgChangePwdFieldStatePairs[SFI_CPWD_NUM_FIELDS];
extern const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR s_rgEnrollFieldDescriptors[SFI_ENR_NUM_FIELDS];
extern const FIELD_STATE_PAIR s_rgEnrollFieldStatePairs[SFI_ENR_NUM_FIELDS];

// Bitmap resources of the module: the message tile's image and the other tiles'.
inline constexpr WORD IDB_MESSAGE_TILE = 101;
inline constexpr WORD IDB_CARD_TILE = 102;

// Logon and change results (NTSTATUS).
inline constexpr NTSTATUS kStatusLogonFailure = static_cast<NTSTATUS>(0xC000006D);
inline constexpr NTSTATUS kStatusAccountRestriction = static_cast<NTSTATUS>(0xC000006E);
inline constexpr NTSTATUS kStatusAccountDisabled = static_cast<NTSTATUS>(0xC0000072);
inline constexpr NTSTATUS kStatusSmartcardWrongPin = static_cast<NTSTATUS>(0xC036000A);
inline constexpr NTSTATUS kStatusSmartcardCardBlocked = static_cast<NTSTATUS>(0xC036000B);

// One row of a result-text table.
struct REPORT_RESULT_STATUS_INFO {
  NTSTATUS ntsStatus;
  NTSTATUS ntsSubstatus;
  const wchar_t* pwzMessage;
  CREDENTIAL_PROVIDER_STATUS_ICON cpsi;
};

// Which table a tile looks its results up in.
enum class ResultTable { kVerifyPin, kChangePin, kChangePwd, kEnroll };

// The first row matching status and substatus: *text = a task-allocator duplicate of its
// text and *icon its icon. Leaves both as they are (null, CPSI_NONE) when no row matches.
void LookUpResult(ResultTable table, NTSTATUS status, NTSTATUS substatus, LPWSTR* text,
                  CREDENTIAL_PROVIDER_STATUS_ICON* icon);

// Fills target with a copy of source: id, type, a duplicate of the label (null when the
// label is null), a zero field-type GUID. A failed duplication leaves target untouched.
HRESULT CopyFieldDescriptor(const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR& source,
                            CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* target);
// A task-allocator copy of source (id, type, label duplicate, source's GUID); *out null on
// failure.
HRESULT DupFieldDescriptor(const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR& source,
                           CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** out);

// Overwrites a task-allocator wide string with zeros (its whole length) and frees it.
void WipeAndFree(LPWSTR text);

// A wide string that is wiped when it goes, and whose storage is wiped whenever it is
// given back (growth included): a secret text lives in it from its first character.
class SecretWString {
 public:
  using String = os::WipedString<wchar_t>;
  SecretWString() = default;
  explicit SecretWString(const wchar_t* text) : s_(text == nullptr ? L"" : text) {}
  SecretWString(const wchar_t* text, size_t length) : s_(text, length) {}
  SecretWString(const SecretWString& o) : s_(o.s_) {}
  SecretWString& operator=(const SecretWString&) = delete;
  void Clear() { s_.Wipe(); }
  const wchar_t* c_str() const { return s_.c_str(); }
  String& str() { return s_; }

 private:
  String s_;
};

// The shared part of a tile: the arrays indexed by field id, the event sink and the
// operations of ICredentialProviderCredential that behave alike in all tiles.
template <DWORD N>
class TileFields {
 public:
  TileFields() = default;
  ~TileFields() { Release(); }
  TileFields(const TileFields&) = delete;
  TileFields& operator=(const TileFields&) = delete;

  // Copies count entries of the tables (count <= N); stops at the first failure and
  // returns it. Positions after it stay zero (CPFT_INVALID, hidden).
  HRESULT CopyTables(const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptors,
                     const FIELD_STATE_PAIR* states, DWORD count);
  // Releases the texts (wiped) and the labels.
  void Release();

  // The stored text of a field (null when none or id out of range).
  const wchar_t* Text(DWORD id) const { return id < N ? strings[id] : nullptr; }
  // Replaces the stored text by a duplicate of text (the old one wiped). The duplicator's
  // result; the old text stays when it fails.
  HRESULT SetText(DWORD id, const wchar_t* text);
  // Shows text in field id through the sink (after the card section ends).
  void Show(ICredentialProviderCredential* tile, DWORD id, const wchar_t* text) const;
  // Shows the stored text of field id (or "" when none).
  void ShowStored(ICredentialProviderCredential* tile, DWORD id) const;
  // Wipes a field's text, whatever its length, and replaces it by an empty text; shows the
  // empty text when show is set and a sink is there. Returns E_INVALIDARG for a text of
  // 128 characters or more (still wiped), the duplicator's failure, else S_OK. A field
  // without text gets the empty text (and is shown empty) all the same.
  HRESULT WipeFieldString(ICredentialProviderCredential* tile, DWORD id, bool show);

  // Shared operations.
  HRESULT GetFieldState(DWORD id, CREDENTIAL_PROVIDER_FIELD_STATE* state,
                        CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) const;
  // out = a duplicate of the field's text ("" for a field without text).
  HRESULT GetStringValue(DWORD id, LPWSTR* out) const;
  // The descriptor at id is of type type (false for id out of range).
  bool IsType(DWORD id, CREDENTIAL_PROVIDER_FIELD_TYPE type) const {
    return id < N && descriptors[id].cpft == type;
  }
  bool IsEditable(DWORD id) const {
    return IsType(id, CPFT_EDIT_TEXT) || IsType(id, CPFT_PASSWORD_TEXT);
  }
  // Stores and AddRefs events (releasing a held sink).
  void Advise(ICredentialProviderCredentialEvents* events);
  void UnAdvise();

  CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR descriptors[N] = {};
  FIELD_STATE_PAIR states[N] = {};
  LPWSTR strings[N] = {};
  ICredentialProviderCredentialEvents* sink = nullptr;
};

// The bitmap resource id of this module into *out; HRESULT_FROM_WIN32 of the last error
// when it cannot be loaded.
HRESULT LoadTileBitmap(WORD resource, HBITMAP* out);

// Length of text counted among the first limit characters; limit when no terminator is
// there; 0 for null.
size_t BoundedLength(const wchar_t* text, size_t limit);

}  // namespace vornik
