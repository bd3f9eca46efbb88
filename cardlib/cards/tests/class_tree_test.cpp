// The card class tree: bases and virtual slots in the library's order. A client compiled
// against the library calls virtual operations by slot, so a slot that moves breaks it.
// The slot of a virtual member function is read from its pointer-to-member (Itanium C++
// ABI: 1 + the byte offset of its vtable entry).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "cardlib/cards/desfire_card.h"
#include "cardlib/cards/easysam.h"
#include "cardlib/cards/idcos.h"
#include "cardlib/cards/jcop.h"
#include "cardlib/cards/mifare.h"
#include "cardlib/cards/protos.h"
#include "cardlib/cards/security_module.h"
#include "cardlib/cards/sicrypt_user_card.h"
#include "cardlib/cards/smart_card.h"
#include "cardlib/cards/tag_wrapper.h"

namespace brisco_test {
namespace {

using namespace brisco;

#if defined(__x86_64__) && defined(__GNUC__)

template <typename F>
long Slot(F f) {
  struct Representation {
    uintptr_t ptr;
    ptrdiff_t adj;
  } r;
  static_assert(sizeof(F) == sizeof(Representation));
  std::memcpy(&r, &f, sizeof(r));
  if ((r.ptr & 1) == 0 || r.adj != 0) return -1;  // not virtual
  return static_cast<long>((r.ptr - 1) / sizeof(void*));
}

using Text = std::wstring;

TEST(CardClassTree, VirtualSlotsInOrder) {
  struct Case {
    const char* what;
    long slot;
    long expected;
  } cases[] = {
      {"CSmartCard::GetSerialNumber", Slot(&CSmartCard::GetSerialNumber), 0},
      {"CSmartCard::VerifyPIN", Slot(&CSmartCard::VerifyPIN), 1},
      {"CSmartCard::GenerateRandom", Slot(&CSmartCard::GenerateRandom), 2},
      {"CTagWrapper::ReadTagData", Slot(&CTagWrapper::ReadTagData), 3},
      {"CTagWrapper::WriteTagData", Slot(&CTagWrapper::WriteTagData), 4},
      {"CTagWrapper::SetSAM", Slot(&CTagWrapper::SetSAM), 5},
      {"CDESfireCard::GetSerialNumber", Slot(&CDESfireCard::GetSerialNumber), 0},
      {"CDESfireCard::SetSAM", Slot(&CDESfireCard::SetSAM), 5},
      {"CDESfireCard::SelectFile", Slot(&CDESfireCard::SelectFile), 6},
      {"CMifare::ReadTagData", Slot(&CMifare::ReadTagData), 3},
      {"CMifare::WriteTagData", Slot(&CMifare::WriteTagData), 4},
      {"CMifare::ReadBinary", Slot(&CMifare::ReadBinary), 6},
      {"CMifare::UpdateBinary", Slot(&CMifare::UpdateBinary), 7},
      {"CJCOP::VerifyPIN", Slot(&CJCOP::VerifyPIN), 1},
      {"CJCOP::GenerateRandom", Slot(&CJCOP::GenerateRandom), 2},
      {"CJCOP::SelectFile", Slot(&CJCOP::SelectFile), 3},
      {"CJCOP::ChangePIN", Slot(&CJCOP::ChangePIN), 4},
      {"CProtos::GenerateRandom(text)",
       Slot(static_cast<bool (CProtos::*)(Text&, BYTE)>(&CProtos::GenerateRandom)), 2},
      {"CProtos::SelectFile", Slot(&CProtos::SelectFile), 3},
      {"CSICRYPTUserCard::GenerateRandom(text)",
       Slot(static_cast<bool (CSICRYPTUserCard::*)(Text&, BYTE)>(&CSICRYPTUserCard::GenerateRandom)), 2},
      {"CSICRYPTUserCard::ChangePIN", Slot(&CSICRYPTUserCard::ChangePIN), 3},
      {"CSICRYPTUserCard::GenerateRandom(bytes)",
       Slot(static_cast<bool (CSICRYPTUserCard::*)(BYTE*, BYTE)>(&CSICRYPTUserCard::GenerateRandom)), 4},
      {"CSICRYPTUserCard::SelectFile", Slot(&CSICRYPTUserCard::SelectFile), 5},
      {"CSICRYPTUserCard::ReadBinary", Slot(&CSICRYPTUserCard::ReadBinary), 6},
      {"CSICRYPTUserCard::UpdateBinary", Slot(&CSICRYPTUserCard::UpdateBinary), 7},
      {"CSecurityModule::GetSerialNumber", Slot(&CSecurityModule::GetSerialNumber), 0},
      {"CEasySAM::SelectFile", Slot(&CEasySAM::SelectFile), 5},
      {"CEasySAM::ExternalAuthenticate", Slot(&CEasySAM::ExternalAuthenticate), 8},
      {"CEasySAM::InternalAuthenticate", Slot(&CEasySAM::InternalAuthenticate), 9},
      {"CEasySAM::LoadKeyFile", Slot(&CEasySAM::LoadKeyFile), 10},
      {"CEasySAM::GetKVV", Slot(&CEasySAM::GetKVV), 11},
      {"CEasySAM::ResetSAM", Slot(&CEasySAM::ResetSAM), 12},
      {"CidCOS::ExternalAuthenticate", Slot(&CidCOS::ExternalAuthenticate), 8},
      {"CidCOS::ResetSAM", Slot(&CidCOS::ResetSAM), 12},
  };
  for (const Case& c : cases) EXPECT_EQ(c.slot, c.expected) << c.what;
}

#endif

TEST(CardClassTree, SinglePublicInheritanceWithoutVirtualDestructors) {
  static_assert(std::is_base_of_v<CSmartCard, CTagWrapper>);
  static_assert(std::is_base_of_v<CTagWrapper, CDESfireCard>);
  static_assert(std::is_base_of_v<CTagWrapper, CMifare>);
  static_assert(std::is_base_of_v<CSmartCard, CJCOP>);
  static_assert(std::is_base_of_v<CSmartCard, CProtos>);
  static_assert(std::is_base_of_v<CSmartCard, CSICRYPTUserCard>);
  static_assert(std::is_base_of_v<CSICRYPTUserCard, CSecurityModule>);
  static_assert(std::is_base_of_v<CSecurityModule, CEasySAM>);
  static_assert(std::is_base_of_v<CSecurityModule, CidCOS>);
  static_assert(!std::is_base_of_v<CTagWrapper, CSICRYPTUserCard>);
  static_assert(!std::has_virtual_destructor_v<CSmartCard>);
  static_assert(!std::has_virtual_destructor_v<CEasySAM>);
  // The DATAFIELD record: a 32-bit length, then the data pointer.
  static_assert(std::is_standard_layout_v<DATAFIELD>);
  static_assert(sizeof(DATAFIELD::length) == 4);
  static_assert(offsetof(DATAFIELD, data) == sizeof(void*));
  SUCCEED();
}

}  // namespace
}  // namespace brisco_test
