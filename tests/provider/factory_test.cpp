// The COM side of the DLL: DllGetClassObject, the class factory, DllCanUnloadNow, server
// locks and the provider filter.
#include "project_version.h"
#include "tests/provider/session.h"

namespace {

using host::ProviderEnv;

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ProviderEnv::Get().Defaults(false); }
  void TearDown() override { EXPECT_EQ(DllCanUnloadNow(), S_OK); }
};

TEST_F(FactoryTest, ClassObjectByIdentifierAndInterface) {
  struct Case {
    const char* name;
    CLSID clsid;
    IID iid;
    HRESULT hr;
  } cases[] = {
      {"class factory", vornik::CLSID_CSample, IID_IClassFactory, S_OK},
      {"IUnknown", vornik::CLSID_CSample, IID_IUnknown, S_OK},
      {"other interface", vornik::CLSID_CSample, IID_ICredentialProvider, E_NOINTERFACE},
      {"identifier ending in 16",
       {0x75A22DF0, 0xB81D, 0x46ED, {0xB1, 0x19, 0xCD, 0x30, 0x50, 0x7B, 0xD6, 0x16}},
       IID_IClassFactory,
       CLASS_E_CLASSNOTAVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(DllGetClassObject(c.clsid, c.iid, &out), c.hr);
    if (c.hr == S_OK) {
      ASSERT_NE(out, nullptr);
      auto* unknown = static_cast<IUnknown*>(out);
      // The caller holds the only reference: AddRef gives 2, two Releases end it.
      EXPECT_EQ(unknown->AddRef(), 2u);
      EXPECT_EQ(unknown->Release(), 1u);
      EXPECT_EQ(unknown->Release(), 0u);
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
}

TEST_F(FactoryTest, FactoryQueryInterfaceCreateInstanceAndLockServer) {
  IClassFactory* factory = host::Factory();
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->QueryInterface(IID_ICredentialProviderFilter, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);

  // Aggregation is refused even for the provider; an unknown interface the same way.
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(factory, IID_ICredentialProvider, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_ICredentialProviderCredential, &out),
            CLASS_E_NOAGGREGATION);

  // The factory itself holds no module count; a server lock does.
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  factory->Release();
}

TEST_F(FactoryTest, ProviderAndFilterHoldTheModuleUntilReleased) {
  ICredentialProvider* provider = host::CreateProvider();
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(provider->QueryInterface(IID_ICredentialProviderFilter, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(provider->Release(), 0u);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);

  IClassFactory* factory = host::Factory();
  ICredentialProviderFilter* filter = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_ICredentialProviderFilter,
                                    reinterpret_cast<void**>(&filter)),
            S_OK);
  factory->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  EXPECT_EQ(filter->Release(), 0u);
}

// The watch thread's first scan is held, so that the start wait gives up, and the thread
// is still inside it when the last provider goes and its end gives up too: the module is
// not free until the thread has returned.
TEST_F(FactoryTest, ModuleStaysLoadedUntilTheWatchThreadHasReturned) {
  ProviderEnv::Get().SetValue(L"StartWaitMs", REG_DWORD, {1, 0, 0, 0});
  ProviderEnv::Get().ClearLog();
  host::HeldCall firstScan(sim::Call::ListReaders);
  {
    host::Session s(CPUS_LOGON);  // the start wait ends without the first scan
    ASSERT_TRUE(firstScan.Entered());
    EXPECT_EQ(host::DescriptorCount(s.Provider()), 3u);  // the message tile meanwhile
  }
  EXPECT_NE(ProviderEnv::Get().LogText().find(
                "SetUsageScenario: the watch thread has not finished its first scan; going on"),
            std::string::npos);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  firstScan.Open();
  EXPECT_TRUE(host::WaitFor([] { return DllCanUnloadNow() == S_OK; }));
}

// The banner names the project's version, the one of the DLL's version resource.
TEST_F(FactoryTest, BannerCarriesTheProjectVersion) {
  ProviderEnv::Get().ClearLog();
  { host::Session s(CPUS_LOGON); }
  const std::string log = ProviderEnv::Get().LogText();
  EXPECT_NE(log.find(" : vornik version " VORNIK_PROJECT_VERSION " with Debug Option"), std::string::npos)
      << log;
}

TEST_F(FactoryTest, FilterAdmitsThisProviderOnly) {
  IClassFactory* factory = host::Factory();
  ICredentialProviderFilter* filter = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_ICredentialProviderFilter,
                                    reinterpret_cast<void**>(&filter)),
            S_OK);
  factory->Release();

  // The system's password provider, ours, and the identifier one byte off ours.
  GUID providers[3] = {
      {0x60B78E88, 0xEAD8, 0x445C, {0x9C, 0xFD, 0x0B, 0x87, 0xF7, 0x4E, 0xA6, 0xCD}},
      vornik::CLSID_CSample,
      {0x75A22DF0, 0xB81D, 0x46ED, {0xB1, 0x19, 0xCD, 0x30, 0x50, 0x7B, 0xD6, 0x16}},
  };
  for (CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario : {CPUS_LOGON, CPUS_UNLOCK_WORKSTATION, CPUS_CREDUI}) {
    BOOL allow[3] = {7, 7, 7};
    EXPECT_EQ(filter->Filter(scenario, 0, providers, allow, 3), S_OK);
    EXPECT_EQ(allow[0], FALSE);
    EXPECT_EQ(allow[1], TRUE);
    EXPECT_EQ(allow[2], FALSE);
  }
  BOOL untouched = 7;
  EXPECT_EQ(filter->Filter(CPUS_LOGON, 0, providers, &untouched, 0), S_OK);
  EXPECT_EQ(untouched, 7);
  filter->Release();
}

TEST_F(FactoryTest, RemoteCredentialGetsABufferOfItsOwn) {
  IClassFactory* factory = host::Factory();
  ICredentialProviderFilter* filter = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_ICredentialProviderFilter,
                                    reinterpret_cast<void**>(&filter)),
            S_OK);
  factory->Release();

  BYTE payload[5] = {1, 2, 3, 4, 5};
  auto* inBuffer = static_cast<BYTE*>(CoTaskMemAlloc(sizeof payload));
  std::memcpy(inBuffer, payload, sizeof payload);
  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION in{};
  in.ulAuthenticationPackage = 42;
  in.clsidCredentialProvider = {0x60B78E88, 0xEAD8, 0x445C, {0x9C, 0xFD, 0x0B, 0x87, 0xF7, 0x4E, 0xA6, 0xCD}};
  in.cbSerialization = sizeof payload;
  in.rgbSerialization = inBuffer;
  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION out{};
  ASSERT_EQ(filter->UpdateRemoteCredential(&in, &out), S_OK);
  EXPECT_EQ(out.ulAuthenticationPackage, 42u);
  EXPECT_EQ(out.clsidCredentialProvider, vornik::CLSID_CSample);
  ASSERT_EQ(out.cbSerialization, sizeof payload);
  ASSERT_NE(out.rgbSerialization, nullptr);
  EXPECT_NE(out.rgbSerialization, in.rgbSerialization);
  EXPECT_EQ(std::memcmp(out.rgbSerialization, payload, sizeof payload), 0);
  // Both owners free their own buffer (ASan reports a double free otherwise).
  CoTaskMemFree(in.rgbSerialization);
  CoTaskMemFree(out.rgbSerialization);

  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION empty{};
  EXPECT_EQ(filter->UpdateRemoteCredential(&empty, &out), S_OK);
  EXPECT_EQ(out.rgbSerialization, nullptr);
  EXPECT_EQ(filter->UpdateRemoteCredential(nullptr, &out), E_INVALIDARG);
  filter->Release();
}

}  // namespace
