// Typed decoding of a command's JSON arguments by name.
//
// The page sends one JSON object per call. Each decoder reads one key and
// either gives the typed value or the rejection text the page will see:
//
//   invalid args `port` for command `start_receiver`: expected an integer
//   from 0 to 65535, got 70000
//
// An absent key reads as null, so it is accepted only where null is. Numbers
// must be whole and in range (the type's, or the narrower one a caller
// names, which the text then gives: "expected an integer from 10 to 2000,
// got 0"): 47801.0 is a whole number (JSON does not tell
// it from 47801), 1.5, -1 and "47801" are not accepted. Booleans must be JSON
// booleans. Anything but an object (or null, read as an empty object) for
// the arguments fails every key.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quorvel {

class CommandArgs {
 public:
  CommandArgs(std::string_view command, const nlohmann::json& args)
      : command_(command), args_(args) {}

  // A string, or nothing for null or an absent key.
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  // An integer from `min` to `max`, within the type's range.
  Result<std::uint16_t> u16(std::string_view key, std::uint16_t min = 0,
                            std::uint16_t max = std::numeric_limits<std::uint16_t>::max()) const;
  Result<std::uint32_t> u32(std::string_view key, std::uint32_t min = 0,
                            std::uint32_t max = std::numeric_limits<std::uint32_t>::max()) const;
  Result<bool> boolean(std::string_view key) const;
  // A boolean, or false for null or an absent key.
  Result<bool> optional_boolean(std::string_view key) const;

 private:
  Error invalid(std::string_view key, const std::string& reason) const;
  // The value under `key`; null when absent. Fails when the arguments are
  // not an object.
  Result<const nlohmann::json*> find(std::string_view key) const;
  Result<std::uint64_t> unsigned_integer(std::string_view key, std::uint64_t min,
                                         std::uint64_t max) const;

  std::string_view command_;
  const nlohmann::json& args_;
};

// How a value looks in a rejection text: `null`, `70000`, `1.5`, `true`,
// `the string "47801"`, `an array`, `an object`.
std::string describe_json(const nlohmann::json& value);

}  // namespace quorvel
