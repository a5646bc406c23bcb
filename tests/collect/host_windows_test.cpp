// The registry reads of the Windows host system, against values this test stores.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "collect/host_system.h"

namespace velmora::collect {
namespace {

// OpenKey takes the same path as narrow text and without the root, so the literals in the test
// below have to match this one.
constexpr wchar_t kTestKey[] = L"SOFTWARE\\VelmoraAgentHostTest";

// Creates a scratch key under HKEY_LOCAL_MACHINE, which needs administrator rights; without them
// the tests are skipped, not failed.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                        nullptr) != ERROR_SUCCESS) {
      GTEST_SKIP() << "HKEY_LOCAL_MACHINE is not writable here (needs an administrator)";
    }
  }
  void TearDown() override {
    // TearDown runs after a skip as well, and then there is no key to close or delete.
    if (key_ == nullptr) return;
    RegCloseKey(key_);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kTestKey);
  }
  // The size is in bytes and is stored as given, which lets a test leave out the terminator or cut
  // a character in half.
  void put(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
    ASSERT_EQ(RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), bytes),
              ERROR_SUCCESS);
  }
  HKEY key_ = nullptr;
};

TEST_F(RegistryTest, TextValuesAsStored) {
  const wchar_t text[] = L"Windows 10 Pro";
  put(L"terminated", REG_SZ, text, sizeof(text));
  // Registry strings need not end in a null, so the reader has to go by the stored size.
  put(L"unterminated", REG_SZ, text, sizeof(text) - sizeof(wchar_t));
  put(L"odd", REG_SZ, L"abcd", 7);  // three whole units and half of one
  put(L"embedded", REG_SZ, L"ab\0cd", 6 * sizeof(wchar_t));
  put(L"expand", REG_EXPAND_SZ, L"%SystemRoot%\\x", 15 * sizeof(wchar_t));
  put(L"empty", REG_SZ, L"", 0);
  put(L"unicode", REG_SZ, L"Intel\u00AE Core\u2122 \U0001F680", 16 * sizeof(wchar_t));
  DWORD number = 22631;
  put(L"dword", REG_DWORD, &number, sizeof(number));
  put(L"multi", REG_MULTI_SZ, L"a\0b\0", 5 * sizeof(wchar_t));
  std::wstring long_text(5000, L'x');
  put(L"long", REG_SZ, long_text.c_str(),
      static_cast<DWORD>((long_text.size() + 1) * sizeof(wchar_t)));

  auto sys = NewHostSystem();
  std::unique_ptr<HostKey> k = sys->OpenKey("SOFTWARE\\VelmoraAgentHostTest");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->Text("terminated"), "Windows 10 Pro");
  EXPECT_EQ(k->Text("unterminated"), "Windows 10 Pro");
  // Seven bytes hold three UTF-16 units and a stray byte, which is dropped.
  EXPECT_EQ(k->Text("odd"), "abc");
  // The text ends at the first null, even though more was stored.
  EXPECT_EQ(k->Text("embedded"), "ab");
  // The variable is not expanded.
  EXPECT_EQ(k->Text("expand"), "%SystemRoot%\\x");
  EXPECT_EQ(k->Text("empty"), "");
  EXPECT_EQ(k->Text("unicode"), "Intel\u00AE Core\u2122 \U0001F680");
  // Types other than REG_SZ and REG_EXPAND_SZ count as no text, even REG_MULTI_SZ.
  EXPECT_EQ(k->Text("dword"), std::nullopt);
  EXPECT_EQ(k->Text("multi"), std::nullopt);
  EXPECT_EQ(k->Text("missing"), std::nullopt);
  EXPECT_EQ(k->Text("long"), std::string(5000, 'x'));
  EXPECT_EQ(sys->OpenKey("SOFTWARE\\VelmoraAgentHostTest\\missing"), nullptr);
}

// Reads the real version key, which needs no administrator rights.
TEST(HostWindows, TheRealKeysOpen) {
  auto sys = NewHostSystem();
  std::unique_ptr<HostKey> k = sys->OpenKey(kVersionKey);
  ASSERT_NE(k, nullptr);
  std::optional<std::string> product = k->Text(kProductName);
  ASSERT_TRUE(product.has_value());
  EXPECT_NE(product->find("Windows"), std::string::npos) << *product;
}

}  // namespace
}  // namespace velmora::collect
