#include "receiver/output_devices.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace quorvel {
namespace {

std::u16string to_utf16(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), length, &length, text.data(), static_cast<int32_t>(text.size()),
                       0xFFFD, nullptr, &status);
  return U_SUCCESS(status) ? out : std::u16string();
}

std::string to_utf8(const std::u16string& text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                     nullptr, &status);
  std::string out(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), length, &length, text.data(), static_cast<int32_t>(text.size()),
                     0xFFFD, nullptr, &status);
  return U_SUCCESS(status) ? out : std::string();
}

}  // namespace

std::string unicode_lower(const std::string& text) {
  const std::u16string wide = to_utf16(text);
  UErrorCode status = U_ZERO_ERROR;
  // The root locale gives the language-neutral full mapping (final sigma,
  // U+0130 to "i" + combining dot), not the Turkish or Lithuanian tailoring.
  int32_t length =
      u_strToLower(nullptr, 0, wide.data(), static_cast<int32_t>(wide.size()), "", &status);
  std::u16string lower(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strToLower(lower.data(), length, wide.data(), static_cast<int32_t>(wide.size()), "", &status);
  return to_utf8(U_SUCCESS(status) ? lower : wide);
}

std::vector<std::string> list_output_devices(AudioHost& host) {
  std::vector<std::string> names;
  auto devices = host.output_devices();
  if (!devices) return names;
  for (const AudioDevice& device : *devices) {
    if (auto name = host.device_name(device)) names.push_back(std::move(*name));
  }
  return names;
}

Result<AudioDevice> find_output_device(AudioHost& host, const std::optional<std::string>& wanted) {
  if (!wanted || wanted->empty()) {
    if (auto device = host.default_output_device()) return *device;
    // Without a default the server may be out of reach; its text says so.
    if (auto devices = host.output_devices(); !devices) return std::move(devices).take_error();
    return make_error("no default output device");
  }
  const std::string needle = unicode_lower(*wanted);
  auto devices = host.output_devices();
  if (!devices) return std::move(devices).take_error();
  for (const AudioDevice& device : *devices) {
    auto name = host.device_name(device);
    if (!name) continue;
    if (unicode_lower(*name).find(needle) != std::string::npos) return device;
  }
  return make_error("no output device matching '" + *wanted + "'");
}

Result<OutputConfig> output_stream_config(AudioHost& host, const AudioDevice& device) {
  auto config = host.default_output_config(device);
  if (!config) return std::move(config).take_error();
  return OutputConfig{StreamConfig{config->channels, config->sample_rate}, config->format};
}

}  // namespace quorvel
