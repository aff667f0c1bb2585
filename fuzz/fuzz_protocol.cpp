// The frame reader and the control-message reader never crash on a peer's bytes, and what they
// accept survives a round trip: a decoded message encodes to text that decodes to the same
// message, and so do the request and result records read from it. The first input byte chooses
// how the transport splits the rest into reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/conn.hpp"
#include "protocol/rpc.hpp"

namespace {

using namespace zurno::protocol;

class Chunks final : public ReadHalf {
 public:
  Chunks(std::string_view bytes, size_t step) : bytes_(bytes), step_(step) {}
  asio::awaitable<zurno::Result<void>> wait_readable() override { co_return zurno::Result<void>{}; }
  zurno::Result<std::optional<size_t>> try_read(std::span<char> into) override {
    size_t n = std::min({into.size(), bytes_.size(), step_});
    bytes_.copy(into.data(), n);
    bytes_.remove_prefix(n);
    return std::optional<size_t>(n);
  }

 private:
  std::string_view bytes_;
  size_t step_;
};

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void round_trip_record(const Json& value) {
  auto first = T::from_value(value);
  if (!first) return;
  auto again = T::from_value(Json::parse(first->to_json().dump()));
  check(again && *again == *first);
}

void round_trip(const CtlMsg& message) {
  auto text = encode_ctl(message);
  if (!text) return;  // text that is not UTF-8 inside a value the peer sent cannot be written back
  auto again = decode_ctl_payload(*text);
  check(again && *again && **again == message);

  if (const auto* request = std::get_if<Request>(&message)) {
    auto rpc = parse_request(request->method, request->params);
    if (!rpc) return;
    Request sent = Request::from_rpc(*rpc);
    auto back = parse_request(sent.method, sent.params);
    check(back && *back == *rpc);
  }
  if (const auto* response = std::get_if<Response>(&message); response && response->result) {
    round_trip_record<ActResult>(*response->result);
    round_trip_record<QuitResult>(*response->result);
    round_trip_record<TaskListResult>(*response->result);
    round_trip_record<RpcWhy>(*response->result);
    round_trip_record<ScreenResult>(*response->result);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t step = data[0] == 0 ? bytes.size() + 1 : data[0];
  FrameReader reader(std::make_unique<Chunks>(bytes, step), {});
  for (;;) {
    auto polled = reader.poll_frame();
    if (!polled || polled->kind != FramePoll::Kind::Frame) break;
    if (polled->frame.kind == FrameKind::Ctl) round_trip(polled->frame.ctl);
  }
  // The same bytes as one control payload.
  if (auto message = decode_ctl_payload(bytes); message && *message) round_trip(**message);
  return 0;
}
