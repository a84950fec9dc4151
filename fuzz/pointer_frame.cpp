// decode_pointer_frame over any payload: a frame is dropped exactly when it
// is short or its action unknown, and a decoded one is always in range and
// reads back unchanged once written again.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "zorvik/core/pointer.hpp"

using namespace zorvik;

namespace {

bool in_unit_range(float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = decode_pointer_frame(data, size);
  const bool decodable = size >= kPointerFrameSize && data[0] >= 1 && data[0] <= 5;
  ZORVIK_FUZZ_CHECK(input.has_value() == decodable);
  if (!input) return 0;

  const auto action = static_cast<std::uint8_t>(input->action);
  ZORVIK_FUZZ_CHECK(action == data[0]);
  ZORVIK_FUZZ_CHECK(input->button == ((data[1] == 1 || data[1] == 2) ? data[1] : 0));
  ZORVIK_FUZZ_CHECK(in_unit_range(input->x));
  ZORVIK_FUZZ_CHECK(in_unit_range(input->y));
  ZORVIK_FUZZ_CHECK(in_unit_range(input->pressure));
  if (input->action == PointerAction::Up || input->action == PointerAction::Hover ||
      input->action == PointerAction::Leave) {
    ZORVIK_FUZZ_CHECK(input->pressure == 0.0f);
  }
  ZORVIK_FUZZ_CHECK(input->tilt_x >= -90 && input->tilt_x <= 90);
  ZORVIK_FUZZ_CHECK(input->tilt_y >= -90 && input->tilt_y <= 90);
  ZORVIK_FUZZ_CHECK(input->twist >= 0 && input->twist <= 359);

  // Only the first 24 bytes count.
  if (size > kPointerFrameSize) ZORVIK_FUZZ_CHECK(decode_pointer_frame(data, kPointerFrameSize) == input);

  // A normalised event is a fixed point: written as a frame, it decodes to itself.
  const PointerFrame frame{action, input->button, input->x, input->y, input->pressure,
                           input->tilt_x, input->tilt_y, input->twist};
  std::uint8_t bytes[kPointerFrameSize];
  encode_pointer_frame(frame, bytes);
  ZORVIK_FUZZ_CHECK(decode_pointer_frame(bytes, sizeof bytes) == input);
  return 0;
}
