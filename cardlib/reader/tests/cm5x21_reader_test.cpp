// CCM5x21Reader against the emulated CM5x21 reader: the exact control frames, the serial
// number, the memory, and the two ciphers.
#include "cardlib/reader/cm5x21_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "cardlib/reader/tests/brisco_test_support.h"
#include "sim/cm5x21_reader.h"

namespace brisco_test {
namespace {

using brisco::CCM5x21Reader;
using sim::Bytes;
using sim::Hex;

// Runs a CCM5x21Reader against an emulated device inside the in-process resource manager and
// compares the bytes on both sides. The fixture attaches the device and points the object at it by
// name; a write or serial read then opens a direct connection, sends its control requests and
// closes the connection. The device records the requests and holds a 256-byte memory, so a test
// can look at frames, memory and open handles after a call. The cipher tests need no device data
// and work on buffers and m_SBox alone.
constexpr const wchar_t* kReader = L"CM5x21 Reader 0";

class Cm5x21Test : public SimPcsc {
 protected:
  // The order matters: the simulator is installed first, then the device is attached, and only
  // then is the object built, so PC/SC calls made by its constructor reach rm.
  void SetUp() override {
    SimPcsc::SetUp();
    ASSERT_TRUE(rm.AddReader(kReader));
    device = sim::Cm5x21Reader::Attach(rm, kReader);
    reader = std::make_unique<CCM5x21Reader>();
    reader->m_sCMReaderName = kReader;
  }
  void TearDown() override {
    // The object goes while rm is still installed, so any PC/SC call of its destructor reaches the
    // manager it was built on.
    reader.reset();
    SimPcsc::TearDown();
  }

  // The I2C frames sent, in hex.
  std::vector<std::string> Frames() const {
    std::vector<std::string> frames;
    for (const auto& r : device->Requests()) {
      // Serial-number requests carry another code and are left out here.
      if (r.code == sim::Cm5x21Reader::kI2cCode) frames.push_back(sim::ToHex(r.input));
    }
    return frames;
  }

  // The bytes count up from 0x41 and wrap past 0xFF, so Data(246) ends in 0x36. No value repeats
  // within 256 bytes, which makes a misplaced byte visible.
  static Bytes Data(int n) {
    Bytes data(static_cast<size_t>(n));
    std::iota(data.begin(), data.end(), uint8_t{0x41});
    return data;
  }

  std::shared_ptr<sim::Cm5x21Reader> device;
  std::unique_ptr<CCM5x21Reader> reader;
};

// Windows builds such a code from device type 0x31 in the high word and the function number
// shifted left by two: 3206 gives 0x313218 and 3106 gives 0x313088. Frames() filters by the
// emulator's constant, so both sides must agree.
TEST_F(Cm5x21Test, ControlCodesAreTheWindowsSmartCardCodes) {
  EXPECT_EQ(CCM5x21Reader::kCtlReadSerial, 0x313218u);
  EXPECT_EQ(CCM5x21Reader::kCtlI2C, 0x313088u);
  EXPECT_EQ(CCM5x21Reader::kCtlReadSerial, sim::Cm5x21Reader::kReadSerialCode);
  EXPECT_EQ(CCM5x21Reader::kCtlI2C, sim::Cm5x21Reader::kI2cCode);
}

// Writes start at address 0x0A, so the first frame takes 6 bytes up to the page border at 0x10 and
// later ones take up to 16. The fourth byte is the count, the seventh the address. 22 bytes split
// into 6 + 16 + 0: ending on a later border adds an empty frame at 0x20, while exactly 6 bytes
// send one frame. Lengths 4 and 247 send nothing.
TEST_F(Cm5x21Test, WriteI2CSplitsIntoPageFrames) {
  struct Case {
    int length;
    std::vector<std::string> frames;
  } cases[] = {
      {4, {}},
      {247, {}},
      {7, {"00 10 02 06 00 AE 0A 00 41 42 43 44 45 46", "00 10 02 01 00 AE 10 00 47"}},
      {22,
       {"00 10 02 06 00 AE 0A 00 41 42 43 44 45 46",
        "00 10 02 10 00 AE 10 00 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54 55 56",
        "00 10 02 00 00 AE 20 00"}},
      {6, {"00 10 02 06 00 AE 0A 00 41 42 43 44 45 46"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // A newly attached device has no recorded requests, so each case sees only its own frames.
    device = sim::Cm5x21Reader::Attach(rm, kReader);
    Bytes data = Data(c.length);
    reader->WriteI2C(data.data(), c.length);
    std::vector<std::string> expected;
    for (const auto& f : c.frames) expected.push_back(sim::ToHex(Hex(f)));
    EXPECT_EQ(Frames(), expected);
    const Bytes memory = device->Memory();
    if (!c.frames.empty()) {
      EXPECT_EQ(Bytes(memory.begin() + 0x0A, memory.begin() + 0x0A + c.length), data);
    }
    EXPECT_EQ(rm.HandleCount(), 0u) << "the direct connection is closed";
  }
}

// Behind 0x0A there is room for 246 bytes. They go out as 6 bytes, fifteen pages of 16 and the
// closing empty frame: 1 + 15 + 1 = 17.
TEST_F(Cm5x21Test, WriteI2CFillsTheMemoryUpToItsLastByte) {
  Bytes data = Data(CCM5x21Reader::kMaxI2CWrite);
  reader->WriteI2C(data.data(), static_cast<int>(data.size()));
  const Bytes memory = device->Memory();
  EXPECT_EQ(Bytes(memory.begin() + 0x0A, memory.end()), data);
  EXPECT_EQ(Bytes(memory.begin(), memory.begin() + 0x0A), Bytes(0x0A, 0xFF)) << "nothing wrapped";
  EXPECT_EQ(Frames().size(), 17u);
}

TEST_F(Cm5x21Test, AFailingFrameEndsTheWriteAndKeepsEarlierFrames) {
  // The counter lives in the handler and is kept between requests. The second request fails before
  // it reaches the device, which therefore neither stores nor records it.
  rm.SetControlHandler(kReader, [this, calls = 0](DWORD code, const Bytes& in, Bytes& out) mutable -> LONG {
    if (++calls == 2) return SCARD_E_COMM_DATA_LOST;
    return device->Control(code, in, out);
  });
  Bytes data = Data(22);
  reader->WriteI2C(data.data(), 22);
  const Bytes memory = device->Memory();
  EXPECT_EQ(Bytes(memory.begin() + 0x0A, memory.begin() + 0x10), Bytes(data.begin(), data.begin() + 6));
  EXPECT_EQ(memory[0x10], 0xFF);
  EXPECT_EQ(device->Requests().size(), 1u) << "nothing after the failed frame";
  EXPECT_EQ(rm.HandleCount(), 0u);
}

TEST_F(Cm5x21Test, ReadI2CMemSendsTheReadFrameAndTakesEightBytes) {
  Bytes memory(256, 0);
  // Each cell holds its own address, so the returned bytes show where the read began.
  for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i);
  device->SetMemory(memory);
  BYTE out[10];
  std::memset(out, 0xEE, sizeof(out));
  reader->ReadI2CMem(out);
  EXPECT_EQ(Bytes(out, out + 8), Hex("0A 0B 0C 0D 0E 0F 10 11"));
  EXPECT_EQ(out[8], 0xEE);
  // The request is 8 header bytes, 16 bytes of 0xFF and zeros up to 100 bytes.
  Bytes frame = Hex("00 10 02 08 00 AF 0A 00");
  frame.insert(frame.end(), 16, 0xFF);
  frame.resize(100, 0x00);
  EXPECT_EQ(Frames(), std::vector<std::string>{sim::ToHex(frame)});

  // A reader that answers too little leaves out as it was.
  rm.SetControlHandler(kReader, [](DWORD, const Bytes&, Bytes& o) -> LONG {
    // The call succeeds but brings only 2 data bytes after the 8 header bytes, so the refusal has
    // to come from the answer's length, not from the result code.
    o = Hex("00 10 02 08 00 AF 0A 00 01 02");
    return SCARD_S_SUCCESS;
  });
  std::memset(out, 0xEE, sizeof(out));
  reader->ReadI2CMem(out);
  EXPECT_EQ(Bytes(out, out + 8), Bytes(8, 0xEE));
}

TEST_F(Cm5x21Test, SerialNumberOfEightBytesOnly) {
  struct Case {
    Bytes serial;
    bool ok;
    const wchar_t* text;
  } cases[] = {
      {Hex("01 02 03 04 05 06 07 08"), true, nullptr},
      {Hex("01 02 03 04 05 06"), false, L"Length problem!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::ToHex(c.serial));
    // The 0x5A marker shows whether a refused serial touched the field, and whether an accepted
    // one wrote past its eighth byte.
    std::memset(reader->m_ReaderSerial, 0x5A, sizeof(reader->m_ReaderSerial));
    device->SetSerial(c.serial);
    debug.Clear();
    EXPECT_EQ(reader->ReadCM5321SerNum(), c.ok);
    const Bytes expected = c.ok ? c.serial : Bytes(8, 0x5A);
    EXPECT_EQ(Bytes(reader->m_ReaderSerial, reader->m_ReaderSerial + 8), expected);
    EXPECT_EQ(reader->m_ReaderSerial[8], 0x5A);
    if (c.text != nullptr) {
      EXPECT_TRUE(Wrote(c.text));
    }
  }
  const auto requests = device->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().code, CCM5x21Reader::kCtlReadSerial);
  EXPECT_EQ(requests.back().input, Bytes(100, 0x00));
  EXPECT_EQ(rm.HandleCount(), 0u);
}

TEST_F(Cm5x21Test, SerialNumberFailures) {
  // The connection opens and only the control call fails, so the handle count covers this way out
  // as well.
  rm.InjectFailure(sim::Call::Control, SCARD_E_COMM_DATA_LOST);
  EXPECT_FALSE(reader->ReadCM5321SerNum());
  EXPECT_TRUE(Wrote(L"Error: ReadCM5321SerNum @ SCardControl()!\n"));
  EXPECT_EQ(rm.HandleCount(), 0u);
  reader->m_sCMReaderName = L"No Such Reader";
  EXPECT_FALSE(reader->ReadCM5321SerNum());
  EXPECT_TRUE(Wrote(L"Error: SCardConnect()!"));
}

TEST_F(Cm5x21Test, StreamCipherRoundTripsAndSetsKeyParity) {
  BYTE key[16];
  // Multiplying by 17 doubles the hex digit (0x00, 0x11 up to 0xFF), so each byte starts with an
  // even number of set bits.
  for (int i = 0; i < 16; ++i) key[i] = static_cast<BYTE>(i * 17);
  key[0] = 0x00;
  Bytes data = Data(40);
  Bytes enciphered(40);
  Bytes deciphered(40);
  EXPECT_EQ(reader->encryptBuffer(key, data.data(), 40, enciphered.data(), nullptr), 1);
  EXPECT_EQ(key[0], 0x01) << "odd parity, in the caller's buffer";
  EXPECT_NE(enciphered, data);
  EXPECT_EQ(reader->decryptBuffer(key, enciphered.data(), 40, deciphered.data(), nullptr), 1);
  EXPECT_EQ(deciphered, data);

  // All key bytes 0x01: the state never changes and every byte is XORed with 0x01.
  BYTE ones[16];
  std::memset(ones, 0x01, sizeof(ones));
  Bytes out(3);
  const Bytes in = Hex("00 41 FF");
  reader->encryptBuffer(ones, const_cast<BYTE*>(in.data()), 3, out.data(), nullptr);
  EXPECT_EQ(out, Hex("01 40 FE"));
}

// initializeSBox is protected: the tests reach it through a class of their own.
class SBoxReader : public CCM5x21Reader {
 public:
  using CCM5x21Reader::initializeSBox;
};

TEST_F(Cm5x21Test, SBoxIsTheRc4KeySchedule) {
  SBoxReader r;
  // RC4 with the key "Key": the published key stream begins EB 9F 77 81 B7 34 CA 72 A7 19.
  const BYTE key[] = "Key";
  // No length is passed: the key ends at the literal's zero byte, leaving three letters for the
  // schedule.
  ASSERT_EQ(r.initializeSBox(key), 0);
  BYTE s[256];
  std::memcpy(s, r.m_SBox, sizeof(s));
  Bytes stream;
  unsigned i = 0, j = 0;
  // The generator half of RC4 runs on the copy s because it swaps entries as it goes, and m_SBox
  // must stay as the schedule left it.
  for (int k = 0; k < 10; ++k) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    stream.push_back(s[(s[i] + s[j]) & 0xFF]);
  }
  EXPECT_EQ(stream, Hex("EB 9F 77 81 B7 34 CA 72 A7 19"));

  // The generator has shuffled s, so the table is copied again before the refused keys are tried.
  std::memcpy(s, r.m_SBox, sizeof(s));
  const BYTE empty[] = "";
  EXPECT_EQ(r.initializeSBox(empty), -1);
  EXPECT_EQ(r.initializeSBox(nullptr), -1);
  EXPECT_EQ(std::memcmp(s, r.m_SBox, sizeof(s)), 0) << "a refused key changes nothing";

  SBoxReader copy;
  // The cast selects the assignment of CCM5x21Reader itself, which has to carry m_SBox over.
  static_cast<CCM5x21Reader&>(copy) = r;
  EXPECT_EQ(std::memcmp(copy.m_SBox, r.m_SBox, sizeof(s)), 0);
}

}  // namespace
}  // namespace brisco_test
