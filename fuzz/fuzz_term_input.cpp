// The user's terminal input and key texts never crash their readers: the input decoder takes the
// bytes in chunks cut where the data says, with time passing between them; key names and key
// events are read from the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "term/event.hpp"
#include "term/key.hpp"
#include "term_driver/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  (void)zurno::term::parse_key(bytes);
  if (auto j = zurno::json::parse_strict(bytes)) (void)zurno::term::term_event_from_json(*j);

  zurno::term_driver::InputDecoder decoder;
  std::vector<zurno::term_driver::InputEvent> out;
  zurno::rt::Instant now{};
  size_t i = 0;
  while (i < bytes.size()) {
    // The first byte of each step says how long the chunk is and how much time passes after it.
    auto step = static_cast<uint8_t>(bytes[i++]);
    size_t len = std::min<size_t>(step % 32 + 1, bytes.size() - i);
    decoder.feed(bytes.substr(i, len), now, out);
    i += len;
    now += std::chrono::milliseconds(step / 8);
    decoder.expire_escape(now, out);
    out.clear();
  }
  return 0;
}
