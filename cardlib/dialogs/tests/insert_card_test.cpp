// The insert-card dialog on the in-process resource manager: the check at opening, the
// timer poll, and the results DoModal gives.
#include "cardlib/dialogs/insert_card_dialog.h"

#include <gtest/gtest.h>

#include "cardlib/dialogs/tests/dialog_test_support.h"
#include "cardlib/reader/tests/brisco_test_support.h"
#include "sim/card.h"

namespace {

using namespace brisco;
using brisco_test::RecordingSite;

const std::wstring kSicrypt = L"Infineon SICRYPT CardModule";
const std::wstring kReaders[] = {L"Reader A 00 00", L"Reader B 00 00", L"Reader C 00 00"};

class InsertCard : public brisco_test::SimPcsc {
 protected:
  void SetUp() override {
    SimPcsc::SetUp();
    for (const auto& r : kReaders) rm.AddReader(r);
  }
  void Insert(int reader, const char* family = "sicrypt") {
    ASSERT_TRUE(rm.InsertCard(kReaders[reader], sim::MakeCard(family)));
  }
  // Opens the dialog; the dialog language is English.
  std::unique_ptr<CDlgInsertCard> Open(const std::wstring& card, const std::wstring& reader) {
    auto dlg = std::make_unique<CDlgInsertCard>(nullptr);
    dlg->SetDialogLanguage(Language::English);
    dlg->m_sCardName = card;
    dlg->sReaderName = reader;
    dlg->Open(&site);
    return dlg;
  }
  RecordingSite site;
};

TEST_F(InsertCard, ConstructedAsDocumented) {
  CDlgInsertCard dlg(nullptr);
  EXPECT_EQ(dlg.iSelectedReaderCRD, -1);
  EXPECT_FALSE(dlg.m_bCardFound);
  EXPECT_TRUE(dlg.m_sCardName.empty());
  EXPECT_NE(dlg.m_Reader.hScContext, 0u);
  EXPECT_EQ(dlg.TemplateId(), 12000u);
}

// Found at opening: the result depends on whether a reader was named.
TEST_F(InsertCard, CardAlreadyThere) {
  struct Case {
    const char* what;
    int cardIn;
    std::wstring reader;
    INT_PTR result;
    int selected;
    const wchar_t* trace;
  };
  const Case cases[] = {
      {"AnyReader", 1, L"", kIdOk, 1,
       L"ATR Match (all readers) - the correct card [Infineon SICRYPT CardModule] was found in "
       L"reader [Reader B 00 00]\n"},
      {"NamedReader", 2, kReaders[2], kIdCancel, 2,
       L"ATR Match - the correct card [Infineon SICRYPT CardModule] was found in reader "
       L"[Reader C 00 00]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Insert(c.cardIn);
    debug.Clear();
    auto dlg = Open(kSicrypt, c.reader);
    EXPECT_TRUE(dlg->Ended());
    EXPECT_EQ(dlg->Result(), c.result);
    EXPECT_TRUE(dlg->m_bCardFound);
    EXPECT_EQ(dlg->iSelectedReaderCRD, c.selected);
    EXPECT_EQ(dlg->sReaderName, kReaders[c.cardIn]);
    EXPECT_EQ(dlg->TimerElapse(), 0u);
    EXPECT_TRUE(Wrote(c.trace)) << Output();
    rm.RemoveCard(kReaders[c.cardIn]);
  }
}

TEST_F(InsertCard, UnknownCardNameEndsAtOnce) {
  Insert(0);
  auto dlg = Open(L"No Such Card", L"");
  EXPECT_TRUE(dlg->Ended());
  EXPECT_EQ(dlg->Result(), kIdCancel);
  EXPECT_FALSE(dlg->m_bCardFound);
  EXPECT_TRUE(Wrote(L"The specified smart card does not exist in the Calais database!\n"))
      << Output();
  EXPECT_TRUE(Wrote(L"Failed SCardLocateCards, error code: 0x8010000d\n")) << Output();
}

// Waiting: the request text, then the card arrives and a tick ends the dialog with 0.
TEST_F(InsertCard, WaitsAndEndsWhenTheCardArrives) {
  struct Case {
    const char* what;
    std::wstring card;
    std::wstring reader;
    const wchar_t* request;
    const wchar_t* trace;  // written at opening
    int insertInto;
  };
  const Case cases[] = {
      {"NamedCardAnyReader", kSicrypt, L"",
       L"Please insert a \"Infineon SICRYPT CardModule\" card ...",
       L"Checking for Infineon SICRYPT CardModule in all readers ...\n", 2},
      {"NamedCardNamedReader", kSicrypt, kReaders[1],
       L"Please insert a \"Infineon SICRYPT CardModule\" card into reader Reader B 00 00 ...",
       L"sReaderName is not empty [Reader B 00 00] -> iSelectedReaderCRD = 1   \n", 1},
      {"AnyCardNamedReader", L"", kReaders[2],
       L"Please insert a card into reader Reader C 00 00 ...", nullptr, 2},
      {"NothingNamed", L"", L"", L"Please insert a card into reader  ...",
       L"DlgInsertCard: no card AND no reader specified!\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    debug.Clear();
    auto dlg = Open(c.card, c.reader);
    ASSERT_FALSE(dlg->Ended());
    EXPECT_EQ(dlg->GetItemText(kIdcRequestText), c.request);
    EXPECT_EQ(dlg->TimerElapse(), kInsertCardPollMs);
    if (c.trace != nullptr) {
      EXPECT_TRUE(Wrote(c.trace)) << Output();
    }
    dlg->TimerTick(kInsertCardTimer);
    EXPECT_FALSE(dlg->Ended());  // nothing there yet
    Insert(c.insertInto);
    dlg->TimerTick(kInsertCardTimer);
    EXPECT_TRUE(dlg->Ended());
    EXPECT_EQ(dlg->Result(), 0);
    EXPECT_TRUE(dlg->m_bCardFound);
    EXPECT_EQ(dlg->sReaderName, kReaders[c.insertInto]);
    EXPECT_EQ(dlg->iSelectedReaderCRD, c.insertInto);
    EXPECT_EQ(dlg->TimerElapse(), 0u);  // stopped
    rm.RemoveCard(kReaders[c.insertInto]);
  }
}

// The same dialog object opened again starts afresh: neither the found flag nor the
// reader index of the first run carries over, even when the reader of the first find has
// gone since (its record still held the ATR match).
TEST_F(InsertCard, OpenedAgainForgetsTheFirstFind) {
  Insert(2);
  auto dlg = Open(kSicrypt, L"");
  ASSERT_TRUE(dlg->m_bCardFound);
  ASSERT_EQ(dlg->iSelectedReaderCRD, 2);
  ASSERT_EQ(dlg->sReaderName, kReaders[2]);

  // The reader of the find is unplugged; the caller opens the dialog again as it is.
  ASSERT_TRUE(rm.RemoveReader(kReaders[2]));
  dlg->Open(&site);
  EXPECT_FALSE(dlg->Ended()) << "nothing is there to find";
  EXPECT_FALSE(dlg->m_bCardFound);
  EXPECT_EQ(dlg->iSelectedReaderCRD, -1) << "the named reader is not listed";
  dlg->TimerTick(kInsertCardTimer);
  EXPECT_FALSE(dlg->Ended());
  dlg->UserCommand(kIdCancel);
  EXPECT_EQ(dlg->Result(), kIdCancel);
  EXPECT_FALSE(dlg->m_bCardFound) << "a cancelled second run found nothing";

  // With all readers watched again: a cancelled run reports nothing either.
  dlg->sReaderName.clear();
  dlg->Open(&site);
  EXPECT_FALSE(dlg->Ended());
  EXPECT_EQ(dlg->iSelectedReaderCRD, -1);
  dlg->UserCommand(kIdCancel);
  EXPECT_FALSE(dlg->m_bCardFound);
}

TEST_F(InsertCard, OtherCardsDoNotEndTheWait) {
  auto named = Open(kSicrypt, kReaders[1]);
  Insert(1, "desfire");  // a card, but not the one named
  Insert(0);             // the named card, but in another reader
  for (int i = 0; i < 3; ++i) named->TimerTick(kInsertCardTimer);
  EXPECT_FALSE(named->Ended());
  EXPECT_FALSE(named->m_bCardFound);
  rm.RemoveCard(kReaders[1]);
  Insert(1);
  named->TimerTick(kInsertCardTimer);
  EXPECT_EQ(named->Result(), 0);
  EXPECT_TRUE(named->m_bCardFound);
}

TEST_F(InsertCard, CancelWhileWaiting) {
  auto dlg = Open(kSicrypt, L"");
  dlg->TimerTick(kInsertCardTimer);
  dlg->UserCommand(kIdCancel);
  EXPECT_TRUE(dlg->Ended());
  EXPECT_EQ(dlg->Result(), kIdCancel);
  EXPECT_FALSE(dlg->m_bCardFound);
}

TEST_F(InsertCard, SpanishRequestAndStatusFailures) {
  CDlgInsertCard dlg(nullptr);
  dlg.SetDialogLanguage(Language::Spanish);
  dlg.m_sCardName = kSicrypt;
  dlg.sReaderName = kReaders[0];
  dlg.Open(&site);
  EXPECT_EQ(dlg.Caption(), L"Insertar tarjeta");
  EXPECT_EQ(dlg.GetItemText(kIdcRequestText),
            L"Por favor inserte una tarjeta \"Infineon SICRYPT CardModule\" en el lector "
            L"Reader A 00 00 ...");
  rm.InjectFailure(sim::Call::GetStatusChange, SCARD_E_NO_SERVICE);
  debug.Clear();
  dlg.TimerTick(kInsertCardTimer);
  EXPECT_FALSE(dlg.Ended());
  EXPECT_TRUE(Wrote(L"There is a problem with SCardGetStatusChange: 0x8010001d\n")) << Output();
  rm.InjectFailure(sim::Call::GetStatusChange, SCARD_E_TIMEOUT);
  debug.Clear();
  dlg.TimerTick(kInsertCardTimer);
  EXPECT_EQ(Output(), L"");  // a timeout is no problem
}

}  // namespace
