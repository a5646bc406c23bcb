/*
 * Checks that OpenGPUsFrom, given a library that is missing or lacks an entry point, explains the
 * error and still hands out a reader.
 */
#include <gtest/gtest.h>

#include "collect/gpu_nvml.h"

namespace velmora::collect {
namespace {

TEST(GpuLinux, MissingLibrary) {
  Opened o = OpenGPUsFrom("/nonexistent/libnvidia-ml.so.1");
  ASSERT_NE(o.reader, nullptr);
  EXPECT_EQ(o.err.Text(), "no NVIDIA driver (libnvidia-ml.so.1 not found)");
  EXPECT_TRUE(o.reader->Read().empty());
  o.reader->Close();
}

TEST(GpuLinux, MissingEntryPointNamesItWithDlerrorAsTheCause) {
  Opened o = OpenGPUsFrom(FAKE_NVML_NOFAN_PATH);
  ASSERT_NE(o.reader, nullptr);
  EXPECT_EQ(o.err.Text(),
            "libnvidia-ml.so.1 has no nvmlDeviceGetFanSpeed: " + o.err.Cause().Text());
  // The dynamic loader's own message holds the full path, while the outer text gives the plain
  // library name.
  EXPECT_EQ(o.err.Cause().Text(),
            std::string(FAKE_NVML_NOFAN_PATH) + ": undefined symbol: nvmlDeviceGetFanSpeed");
}

}  // namespace
}  // namespace velmora::collect
