// The service's configuration: the record and how it is read from the installation home.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"

namespace config {

struct BrokerConfig {
  std::string Address;            // listener's TCP address, "host:port"; empty means ":80"
  std::int64_t ReadTimeout = 0;   // read but unused: the listener's timeouts are fixed
  std::int64_t WriteTimeout = 0;  // read but unused: the listener's timeouts are fixed
  std::string Uri;                // route pattern of the reload handler
  std::string ZoneName;           // zone named to "nsd-control reload"; may be empty

  bool operator==(const BrokerConfig&) const = default;
};

// A configuration as read, with what the operator should hear about it.
struct LoadedConfig {
  BrokerConfig Config;
  // Whole log messages, none of them fatal: one for each distinct member name that sets nothing
  // but resembles a setting's name (see NearestSetting), in document order.
  std::vector<std::string> Warnings;
};

// Reads $QUELTO_HOME/etc/zorvik-broker.json (home from util::FindHome) into a fresh record, with
// the warnings of its decoding (see DecodeBrokerConfig). Never blocks on the file, whatever stands
// at the path, and reads at most one byte more than budget::kConfigFileLimit. Errors read
// "zorvik-broker: " followed by the home error; "zorvik-broker: unable to read configuration
// file: " followed by the open error, "open PATH: not a regular file (a FIFO)" for what is neither
// a regular file nor a directory, or "PATH: larger than 64 KiB" for a file whose size is over the
// limit; or "zorvik-broker: parse error reading configuration file: " followed by the read error
// ("read PATH: is a directory"), "PATH: larger than 64 KiB" for a file that held more than its
// size said, or the decode error. Each keeps its cause.
std::expected<LoadedConfig, errors::Error> ReadBrokerConfig();

// Decodes the first JSON value of text into a zeroed record; whatever follows that value is never
// examined. A top-level null sets nothing; an object's members set the field of the same name
// (exact match first, else ignoring letter case) in document order, so the last of repeated names
// wins; null values leave fields unchanged; unknown members are skipped whole, whatever bytes
// their names and values hold. Address, Uri and ZoneName must be UTF-8 text without NUL
// characters. Errors name the line and column of the byte that showed the fault, and what was
// wrong. The warnings: for each top-level member whose name selects no field but has a
// NearestSetting, "zorvik-broker: warning: ignoring unknown configuration member NAME; did you
// mean SETTING?", both quoted by text::Quote; a name that repeats is warned about once.
std::expected<LoadedConfig, errors::Error> DecodeBrokerConfig(std::string_view text);

// The setting a member name that selects no field most likely meant, or empty when it is like
// none. Letter case is ignored, and the distance counts the single-byte insertions, deletions,
// substitutions and swaps of two neighbours that turn one name into the other (optimal string
// alignment): at most 1 from "Uri", at most 2 from the longer names. The nearest wins, the first
// in the order Address, ReadTimeout, WriteTimeout, Uri, ZoneName on a tie. Empty for a name that
// selects a field.
std::string_view NearestSetting(std::string_view name);

}  // namespace config
