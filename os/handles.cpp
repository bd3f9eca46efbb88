// Owners of PC/SC and registry handles.
#include "os/handles.h"

namespace os {

PcscResult ScopedContext::Establish(DWORD scope, PcscLog log, std::source_location where) noexcept {
  const PcscSite site("SCardEstablishContext", log, where);
  reset();
  SCARDCONTEXT h = 0;
  PcscResult r = CallPcsc(*api_, site, &PcscApi::SCardEstablishContext, scope, nullptr, nullptr, &h);
  if (r) h_ = h;
  return r;
}

void ScopedContext::reset(SCARDCONTEXT h) noexcept {
  const SCARDCONTEXT old = h_;
  h_ = h;
  if (old != 0 && old != h) {
    CallPcsc(*api_, PcscSite("SCardReleaseContext"), &PcscApi::SCardReleaseContext, old);
  }
}

PcscResult ScopedCard::Connect(SCARDCONTEXT ctx, LPCWSTR reader, DWORD shareMode, DWORD protocols,
                               PcscLog log, std::source_location where) noexcept {
  const PcscSite site("SCardConnectW", log, where);
  reset();
  SCARDHANDLE h = 0;
  DWORD active = 0;
  PcscResult r = CallPcsc(*api_, site, &PcscApi::SCardConnectW, ctx, reader, shareMode, protocols,
                          &h, &active);
  if (r) {
    h_ = h;
    protocol_ = active;
  }
  return r;
}

void ScopedCard::reset(SCARDHANDLE h, DWORD protocol) noexcept {
  const SCARDHANDLE old = h_;
  h_ = h;
  protocol_ = protocol;
  if (old != 0 && old != h) {
    CallPcsc(*api_, PcscSite("SCardDisconnect"), &PcscApi::SCardDisconnect, old, disposition_);
  }
}

PcscResult ScopedTransaction::Begin(SCARDHANDLE card, PcscLog log,
                                    std::source_location where) noexcept {
  const PcscSite site("SCardBeginTransaction", log, where);
  reset();
  PcscResult r = CallPcsc(*api_, site, &PcscApi::SCardBeginTransaction, card);
  if (r) h_ = card;
  return r;
}

PcscResult ScopedTransaction::End(PcscLog log, std::source_location where) noexcept {
  const PcscSite site("SCardEndTransaction", log, where);
  const SCARDHANDLE h = release();
  if (h == 0) {
    PcscResult none;
    none.call = site.call;
    none.where = site.where;
    return none;
  }
  return CallPcsc(*api_, site, &PcscApi::SCardEndTransaction, h, disposition_);
}

void ScopedTransaction::reset(SCARDHANDLE h) noexcept {
  const SCARDHANDLE old = h_;
  h_ = h;
  if (old != 0 && old != h) {
    CallPcsc(*api_, PcscSite("SCardEndTransaction"), &PcscApi::SCardEndTransaction, old,
             disposition_);
  }
}

void ScopedKey::reset(HKEY h) noexcept {
  const HKEY old = h_;
  h_ = h;
  if (old != nullptr && old != h) {
    NoThrow<LSTATUS>(ERROR_OUTOFMEMORY, ERROR_INVALID_FUNCTION,
                     [&] { return Registry().RegCloseKey(old); });
  }
}

}  // namespace os
