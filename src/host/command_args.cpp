#include "host/command_args.h"

#include <cmath>
#include <limits>

namespace quorvel {
namespace {

// Static, so that find can hand out its address after the call has returned.
const nlohmann::json& null_value() {
  static const nlohmann::json null = nullptr;
  return null;
}

std::string integer_range(std::uint64_t min, std::uint64_t max) {
  return "expected an integer from " + std::to_string(min) + " to " + std::to_string(max);
}

}  // namespace

std::string describe_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::string:
      // Dumping adds the quotes and escapes; invalid UTF-8 is replaced, because the default
      // handler would throw while the rejection is being built.
      return "the string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "an object";
    default:
      return value.dump();  // numbers print as they were sent
  }
}

Error CommandArgs::invalid(std::string_view key, const std::string& reason) const {
  return make_error("invalid args `" + std::string(key) + "` for command `" +
                    std::string(command_) + "`: " + reason);
}

// On success the pointer is never null: an absent key gives the address of the shared JSON null.
// Callers therefore dereference twice, once for the Result and once for the pointer.
Result<const nlohmann::json*> CommandArgs::find(std::string_view key) const {
  if (args_.is_null()) return &null_value();
  if (!args_.is_object()) {
    return invalid(key, "expected the arguments as an object, got " + describe_json(args_));
  }
  const auto it = args_.find(key);
  return it == args_.end() ? &null_value() : &*it;
}

Result<std::optional<std::string>> CommandArgs::optional_string(std::string_view key) const {
  auto found = find(key);
  if (!found) return found.take_error();
  const nlohmann::json& value = **found;
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) {
    return invalid(key, "expected a string or null, got " + describe_json(value));
  }
  return std::optional<std::string>(value.get<std::string>());
}

Result<std::uint64_t> CommandArgs::unsigned_integer(std::string_view key, std::uint64_t min,
                                                    std::uint64_t max) const {
  auto found = find(key);
  if (!found) return found.take_error();
  const nlohmann::json& value = **found;
  const auto wrong = [&] {
    return invalid(key, integer_range(min, max) + ", got " + describe_json(value));
  };
  if (value.is_number_integer()) {
    // Parsed JSON keeps non-negative integers unsigned, built JSON signed.
    if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) return wrong();
    const auto n = value.get<std::uint64_t>();
    if (n < min || n > max) return wrong();
    return n;
  }
  if (value.is_number_float()) {
    // JavaScript has one number type: 47801.0 arrives as a float.
    const double d = value.get<double>();
    if (!std::isfinite(d) || d < static_cast<double>(min) || d > static_cast<double>(max) ||
        d != std::floor(d)) {
      return wrong();
    }
    return static_cast<std::uint64_t>(d);
  }
  return wrong();
}

Result<std::uint16_t> CommandArgs::u16(std::string_view key, std::uint16_t min,
                                       std::uint16_t max) const {
  auto n = unsigned_integer(key, min, max);
  if (!n) return n.take_error();
  return static_cast<std::uint16_t>(*n);
}

Result<std::uint32_t> CommandArgs::u32(std::string_view key, std::uint32_t min,
                                       std::uint32_t max) const {
  auto n = unsigned_integer(key, min, max);
  if (!n) return n.take_error();
  return static_cast<std::uint32_t>(*n);
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
  auto found = find(key);
  if (!found) return found.take_error();
  const nlohmann::json& value = **found;
  // A null fails here too, so a boolean key must be present; 0 and 1 are numbers and are refused.
  if (!value.is_boolean()) return invalid(key, "expected a boolean, got " + describe_json(value));
  return value.get<bool>();
}

Result<bool> CommandArgs::optional_boolean(std::string_view key) const {
  auto found = find(key);
  if (!found) return found.take_error();
  const nlohmann::json& value = **found;
  if (value.is_null()) return false;
  if (!value.is_boolean()) {
    return invalid(key, "expected a boolean or null, got " + describe_json(value));
  }
  return value.get<bool>();
}

}  // namespace quorvel
