// The places nvml.dll is looked for. The system directory of the machine that runs the
// tests is left alone; the other place follows %ProgramFiles%, which a test can point
// at a folder of its own.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "collect/gpu_nvml.h"

namespace velmora::collect {
namespace {

namespace fs = std::filesystem;

TEST(GpuWindows, MissingLibrary) {
  Opened o = OpenGPUsFrom("velmora_no_such_nvml.dll");
  ASSERT_NE(o.reader, nullptr);
  EXPECT_EQ(o.err.Text(), "no NVIDIA driver (nvml.dll not found)");
  EXPECT_TRUE(o.reader->Read().empty());
  o.reader->Close();
}

TEST(GpuWindows, MissingEntryPointKeepsTheLookupErrorAsTheCause) {
  Opened o = OpenGPUsFrom(FAKE_NVML_NOFAN_PATH);
  ASSERT_NE(o.reader, nullptr);
  ASSERT_FALSE(o.err.Cause().Ok());
  EXPECT_FALSE(o.err.Cause().Text().empty());
  EXPECT_EQ(o.err.Text(), "nvml.dll has no nvmlDeviceGetFanSpeed: " + o.err.Cause().Text());
}

// Sets an environment variable, current directory and the like for one test, and
// puts the old value back.
class ProgramFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HMODULE system = LoadLibraryExW(L"nvml.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (system != nullptr) {
      FreeLibrary(system);
      GTEST_SKIP() << "this machine has an NVIDIA driver, whose nvml.dll comes first";
    }
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(L"ProgramFiles", buf, 32768);
    if (n > 0 && n < 32768) saved_ = std::wstring(buf, n);
    dir_ = fs::temp_directory_path() / ("velmora-nvml-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir_ / "NVIDIA Corporation" / "NVSMI");
    cwd_ = fs::current_path();
  }
  void TearDown() override {
    if (dir_.empty()) return;
    SetEnvironmentVariableW(L"ProgramFiles", saved_ ? saved_->c_str() : nullptr);
    fs::current_path(cwd_);
    // The reader never unloads what it loaded; the test does, to clean up.
    if (HMODULE m = GetModuleHandleW((dir_ / "NVIDIA Corporation" / "NVSMI" / "nvml.dll").c_str()))
      FreeLibrary(m);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void PlantFake(const fs::path& where) {
    fs::create_directories(where.parent_path());
    fs::copy_file(FAKE_NVML_PATH, where, fs::copy_options::overwrite_existing);
  }
  std::optional<std::wstring> saved_;
  fs::path dir_;
  fs::path cwd_;
};

TEST_F(ProgramFilesTest, FoundUnderNvsmi) {
  PlantFake(dir_ / "NVIDIA Corporation" / "NVSMI" / "nvml.dll");
  ASSERT_TRUE(SetEnvironmentVariableW(L"ProgramFiles", dir_.c_str()));
  Opened o = OpenGPUs();
  ASSERT_NE(o.reader, nullptr);
  EXPECT_TRUE(o.err.Ok()) << o.err.Text();
  o.reader->Close();
}

// An empty variable must not make the path relative to the current directory.
TEST_F(ProgramFilesTest, EmptyVariableIsNotARelativePath) {
  PlantFake(dir_ / "cwd" / "NVIDIA Corporation" / "NVSMI" / "nvml.dll");
  fs::current_path(dir_ / "cwd");
  ASSERT_TRUE(SetEnvironmentVariableW(L"ProgramFiles", L""));
  Opened o = OpenGPUs();
  EXPECT_EQ(o.err.Text(), "no NVIDIA driver (nvml.dll not found)");
  fs::current_path(cwd_);
}

}  // namespace
}  // namespace velmora::collect
