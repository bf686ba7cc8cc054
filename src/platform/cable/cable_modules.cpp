#include "platform/cable/cable_modules.h"

namespace quorvel::cable {
namespace {

std::string quoted_description(std::string_view description) {
  // The outer single quotes belong to the module argument syntax, the inner
  // double quotes to the property list inside it; both servers read it so.
  return "'device.description=\"" + std::string(description) + "\"'";
}

// The first key=value word of an argument text (the device name).
std::string_view first_word(std::string_view argument) {
  const auto begin = argument.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const auto end = argument.find_first_of(" \t", begin);
  return argument.substr(begin, end == std::string_view::npos ? end : end - begin);
}

bool has_word(std::string_view argument, std::string_view word) {
  while (!argument.empty()) {
    const std::string_view next = first_word(argument);
    if (next.empty()) return false;
    if (next == word) return true;
    argument.remove_prefix(static_cast<std::size_t>(next.data() - argument.data()) + next.size());
  }
  return false;
}

}  // namespace

std::array<CableModule, 2> cable_modules() {
  const std::string rate = std::to_string(kRateHz);
  return {
      CableModule{"module-null-sink", "sink_name=" + std::string(kSinkName) + " rate=" + rate +
                                          " channels=2 format=float32le sink_properties=" +
                                          quoted_description(kSinkDescription)},
      CableModule{"module-remap-source",
                  "source_name=" + std::string(kSourceName) + " master=" + std::string(kSinkName) +
                      ".monitor rate=" + rate +
                      " channels=2 source_properties=" + quoted_description(kSourceDescription)},
  };
}

bool is_module(const CableModule& wanted, std::string_view name, std::string_view argument) {
  return name == wanted.name && has_word(argument, first_word(wanted.argument));
}

}  // namespace quorvel::cable
