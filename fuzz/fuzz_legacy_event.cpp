// A remote-control peer's bytes never crash the legacy event reader, and an event it accepts is
// written back to text that reads as the same event and maps to the same console action.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "legacy/app_event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto event = zurno::legacy::AppEvent::from_yaml_text(text);
  if (!event) return 0;
  auto action = zurno::legacy::app_event_to_action(*event);
  auto written = event->serialize();
  auto again = zurno::legacy::AppEvent::from_yaml_text(written);
  if (!again || *again != *event) std::abort();
  if (zurno::legacy::app_event_to_action(*again) != action) std::abort();
  return 0;
}
