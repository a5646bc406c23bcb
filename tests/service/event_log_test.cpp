/*
 * Checks what EventLog passes to the callback it is built with, which stands in for the real event
 * sink. A level method turns its message into one call carrying a type, an id and the cleaned
 * text, or into no call when the message holds a zero character.
 */
#include "service/event_log.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace velmora::service {
namespace {

using Written = std::tuple<std::uint16_t, std::uint32_t, std::string>;

TEST(EventLog, EachLevelHasItsTypeAndId) {
  std::vector<Written> got;
  EventLog log([&](std::uint16_t type, std::uint32_t id, std::string_view m) {
    // The text arrives as a view, so it is copied to stay valid for the comparison at the end.
    got.emplace_back(type, id, std::string(m));
  });
  log.Info("Velmora agent 0.1.0 reporting to https://velmora.example.com as \"pc\".");
  log.Warning("No GPU readings: no NVIDIA driver (nvml.dll not found)");
  log.Error("Can't start: this PC isn't paired yet");
  // An empty message is still written, unlike one with a zero character.
  log.Info("");
  EXPECT_EQ(got, (std::vector<Written>{
                     {kEventInformation, 1,
                      "Velmora agent 0.1.0 reporting to https://velmora.example.com as \"pc\"."},
                     {kEventWarning, 2, "No GPU readings: no NVIDIA driver (nvml.dll not found)"},
                     {kEventError, 3, "Can't start: this PC isn't paired yet"},
                     {kEventInformation, 1, ""},
                 }));
  // The bare numbers catch a changed constant, which the comparison above would miss because it
  // uses the same names on both sides.
  EXPECT_EQ(kEventError, 0x1);
  EXPECT_EQ(kEventWarning, 0x2);
  EXPECT_EQ(kEventInformation, 0x4);
}

TEST(EventLog, MessageWithAZeroCharacterWritesNothing) {
  int written = 0;
  EventLog log([&](std::uint16_t, std::uint32_t, std::string_view) { ++written; });
  using namespace std::string_view_literals;
  // The sv suffix keeps the length at 9; as a plain C string the message would end at "cut" and
  // hold no zero.
  log.Info("cut\0short"sv);
  log.Warning("\0"sv);
  log.Error("end\0"sv);
  EXPECT_EQ(written, 0);
}

TEST(EventLog, ControlCharactersAreWrittenOut) {
  std::vector<Written> got;
  EventLog log([&](std::uint16_t type, std::uint32_t id, std::string_view m) {
    got.emplace_back(type, id, std::string(m));
  });
  // Carriage return and line feed become letter escapes, while other control characters become a
  // backslash, x and two hex digits, so byte 7 ends up as the four characters \x07.
  log.Warning("the dashboard answered 400: bad\r\n12:00:00 Stopped.\x1b]0;owned\x07");
  EXPECT_EQ(got, (std::vector<Written>{
                     {kEventWarning, 2,
                      "the dashboard answered 400: bad\\r\\n12:00:00 Stopped.\\x1b]0;owned\\x07"},
                 }));
}

}  // namespace
}  // namespace velmora::service
