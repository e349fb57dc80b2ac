/*
 * Turns sample formats into text and checks that a data callback takes the format a stream is
 * asked for; a refusal names the format through the same naming function.
 */
#include "platform/audio/input_device.h"

#include <fmt/format.h>

namespace hesk::platform {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "unknown";
}

support::Result<void> check_stream_callback(SampleFormat format, const InputDataCallback& on_data) {
  std::size_t wanted = std::variant_npos;
  switch (format) {
    // The numbers are positions in the callback variant, so they must follow the order of its
    // alternatives.
    case SampleFormat::F32: wanted = 0; break;
    case SampleFormat::I16: wanted = 1; break;
    case SampleFormat::U16: wanted = 2; break;
    default:
      // Returning here keeps variant_npos from being compared with the index of a callback variant
      // that holds no value.
      return std::unexpected(
          fmt::format("sample format {} is not supported by input streams", sample_format_name(format)));
  }
  if (on_data.index() != wanted) {
    return std::unexpected(fmt::format("the data callback does not take {} samples", sample_format_name(format)));
  }
  return {};
}

}  // namespace hesk::platform
