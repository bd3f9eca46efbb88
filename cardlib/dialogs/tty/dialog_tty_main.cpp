// brisco-dialog: runs one of brisco's dialogs on the terminal, as a client program would,
// and prints how it ended (the result of DoModal; for PIN and key dialogs the number of
// characters taken, never the texts).
//   brisco-dialog verify|change|reset|key|mtk|insert [--card NAME] [--reader NAME]
//                 [--last-warning]
#include <cstdio>
#include <cstring>
#include <string>

#include "cardlib/dialogs/insert_card_dialog.h"
#include "cardlib/dialogs/pin_dialogs.h"
#include "os/codepage.h"
#include "os/core_dump.h"
#include "project_version.h"

namespace {

std::wstring Wide(const char* s) { return os::MultiByteToWide(CP_UTF8, s); }

void Report(INT_PTR result, std::initializer_list<std::pair<const char*, size_t>> lengths) {
  std::printf("result=%lld", static_cast<long long>(result));
  for (const auto& [name, n] : lengths) std::printf(" %s=%zu", name, n);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brisco;
  os::DisableCoreDumps();  // the PINs and keys typed into the dialogs pass through its memory
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s verify|change|reset|key|mtk|insert [options]\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("brisco-dialog " VORNIK_PROJECT_VERSION "\n");
    return 0;
  }
  if (std::strcmp(argv[1], "--help") == 0) {
    std::printf("usage: brisco-dialog verify|change|reset|key|mtk [--last-warning]\n"
                "       brisco-dialog insert [--card NAME] [--reader NAME]\n"
                "Shows the dialog on the terminal and prints its result (never the texts typed).\n");
    return 0;
  }
  std::wstring card, reader;
  bool lastWarning = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--card") == 0 && i + 1 < argc) card = Wide(argv[++i]);
    else if (std::strcmp(argv[i], "--reader") == 0 && i + 1 < argc) reader = Wide(argv[++i]);
    else if (std::strcmp(argv[i], "--last-warning") == 0) lastWarning = true;
  }
  const std::string which = argv[1];
  if (which == "verify") {
    CDlgVerifyPIN d;
    const INT_PTR r = d.DoModal();
    Report(r, {{"pin", d.m_sPIN.size()}});
  } else if (which == "change") {
    CDlgChangePIN d;
    const INT_PTR r = d.DoModal();
    Report(r, {{"old", d.m_sOldPIN.size()}, {"new", d.m_sNewPIN.size()}});
  } else if (which == "reset") {
    CDlgResetPIN d;
    const INT_PTR r = d.DoModal();
    Report(r, {{"admin", d.m_sAdminPIN.size()}, {"new", d.m_sNewPIN.size()}});
  } else if (which == "key") {
    CDlgEnterKey d;
    const INT_PTR r = d.DoModal();
    Report(r, {{"key", d.m_sKey.size()}});
  } else if (which == "mtk") {
    CDlgEnterMTK d;
    d.m_bLastWarning = lastWarning ? TRUE : FALSE;
    const INT_PTR r = d.DoModal();
    Report(r, {{"value", d.m_sValue.size()}});
  } else if (which == "insert") {
    CDlgInsertCard d;
    d.m_sCardName = card;
    d.sReaderName = reader;
    const INT_PTR r = d.DoModal();
    std::printf("result=%lld found=%d reader=%s\n", static_cast<long long>(r),
                d.m_bCardFound ? 1 : 0, os::WideToMultiByte(CP_UTF8, d.sReaderName).c_str());
  } else {
    std::fprintf(stderr, "unknown dialog: %s\n", which.c_str());
    return 2;
  }
  return 0;
}
