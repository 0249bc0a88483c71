// The configuration decoder, on Boost.JSON's event parser: the file's rules depend on member order
// and repeated names, which a parsed document would lose.
#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <optional>
#include <set>
#include <variant>

#include "config.hpp"
#include "text.hpp"

namespace config {
namespace {

// A setting's kind is the type of the field it sets, and says what its value must be.
using TextField = std::string BrokerConfig::*;     // UTF-8 text without NUL
using NumberField = std::int64_t BrokerConfig::*;  // a number written without fraction or exponent

struct Setting {
  std::string_view name;
  std::variant<TextField, NumberField> field;
};

// Every member of the file that sets a field. NearestSetting names the first of equally near
// settings, so the order is the one its contract gives.
constexpr Setting kSettings[] = {
    {.name = "Address", .field = &BrokerConfig::Address},
    {.name = "ReadTimeout", .field = &BrokerConfig::ReadTimeout},
    {.name = "WriteTimeout", .field = &BrokerConfig::WriteTimeout},
    {.name = "Uri", .field = &BrokerConfig::Uri},
    {.name = "ZoneName", .field = &BrokerConfig::ZoneName},
};

// No two settings' names differ only in letter case, so the exact match that the file's rules
// prefer is the only match that ignores case.
const Setting* SettingNamed(std::string_view key) {
  for (const Setting& setting : kSettings) {
    if (text::EqualIgnoringCase(setting.name, key)) return &setting;
  }
  return nullptr;
}

// What a value must be to set a field of the kind, as an error message says it.
std::string_view Expected(TextField) { return "a string"; }
std::string_view Expected(NumberField) { return "a whole number that fits in 64 bits"; }

// The optimal string alignment distance between a and b, ignoring letter case, or more than
// limit when it is more than limit.
std::size_t Distance(std::string_view a, std::string_view b, std::size_t limit) {
  if (std::max(a.size(), b.size()) - std::min(a.size(), b.size()) > limit) return limit + 1;
  const auto same = [&a, &b](std::size_t i, std::size_t j) {
    return text::ToLower(a[i]) == text::ToLower(b[j]);
  };
  // Three rows of the table: the swap of two neighbours looks two rows back.
  std::vector<std::size_t> twoBack(b.size() + 1), back(b.size() + 1), row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) back[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      row[j] = std::min({back[j] + 1, row[j - 1] + 1, back[j - 1] + (same(i - 1, j - 1) ? 0 : 1)});
      if (i > 1 && j > 1 && same(i - 1, j - 2) && same(i - 2, j - 1)) {
        row[j] = std::min(row[j], twoBack[j - 2] + 1);
      }
    }
    std::swap(twoBack, back);
    std::swap(back, row);
  }
  return back[b.size()];
}

std::string Warning(std::string_view member, std::string_view setting) {
  return "zorvik-broker: warning: ignoring unknown configuration member " + text::Quote(member) +
         "; did you mean " + text::Quote(setting) + "?";
}

// Shortens a value quoted in an error message, so one bad member cannot flood the log. The cut
// falls between characters.
std::string Excerpt(std::string_view text) {
  constexpr std::size_t kLimit = 40;
  if (text.size() <= kLimit) return std::string(text);
  std::size_t cut = kLimit;
  while (cut > kLimit - 3 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// Receives the parser's events. Depth 0 is outside any value, 1 inside the top-level object;
// only members at depth 1 set fields, and everything deeper belongs to an ignored member.
class Handler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  BrokerConfig record;
  std::vector<std::string> warnings;
  std::optional<std::string> failure;  // why the handler stopped the parser

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code& ec) {
    if (depth_ == 0 || !SetsField()) {
      ++depth_;
      return true;
    }
    return FailType(ec, "an object");
  }
  bool on_object_end(std::size_t, boost::json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(boost::json::error_code& ec) {
    if (depth_ == 0) return FailTop(ec, "an array");
    if (SetsField()) return FailType(ec, "an array");
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, boost::json::error_code&) {
    --depth_;
    return true;
  }

  // Keys and strings arrive in pieces where they hold an escape, and any token does while a fault
  // is placed (see Locate), as the parser is then fed a byte at a time.
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (depth_ == 1) {
      key_.append(s.data(), s.size());
      setting_ = SettingNamed(key_);
      if (setting_ == nullptr) {
        const std::string_view nearest = NearestSetting(key_);
        if (!nearest.empty() && warned_.insert(key_).second) {
          warnings.push_back(Warning(key_, nearest));
        }
      }
      key_.clear();
    }
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (SetsField()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    if (depth_ == 0) return FailTop(ec, "a string");
    if (!SetsField()) return true;
    text_.append(s.data(), s.size());
    std::string value = std::move(text_);
    text_.clear();
    const TextField* field = std::get_if<TextField>(&setting_->field);
    if (field == nullptr) return FailType(ec, "the string " + text::Quote(Excerpt(value)));
    // Checked here, as the parser is told to let any byte through: members that set nothing may
    // hold text of any encoding.
    if (std::size_t bad = text::FirstNonUtf8(value); bad != std::string_view::npos) {
      return Fail(ec, "a string of UTF-8 text",
                  "the byte 0x" + text::Hex(value[bad]) + " in " + text::Quote(Excerpt(value)));
    }
    // A NUL would end the text early wherever it is passed on as a C string: the command line,
    // the route, the address lookup.
    if (value.find('\0') != std::string::npos) {
      return Fail(ec, "a string without NUL characters", text::Quote(Excerpt(value)));
    }
    record.*(*field) = std::move(value);
    return true;
  }

  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    if (SetsField()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, boost::json::string_view s, boost::json::error_code& ec) {
    return OnNumber(s, ec);
  }
  bool on_uint64(std::uint64_t, boost::json::string_view s, boost::json::error_code& ec) {
    return OnNumber(s, ec);
  }
  bool on_double(double, boost::json::string_view s, boost::json::error_code& ec) {
    return OnNumber(s, ec);
  }

  bool on_bool(bool b, boost::json::error_code& ec) {
    if (depth_ == 0) return FailTop(ec, b ? "true" : "false");
    return SetsField() ? FailType(ec, b ? "true" : "false") : true;
  }
  bool on_null(boost::json::error_code&) { return true; }  // leaves its field, or the record, as is

  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  bool SetsField() const { return depth_ == 1 && setting_ != nullptr; }

  // Whole numbers only, judged by how they are written: "5.0" and "1e3" are refused although
  // their values are whole, "-0" is taken as 0.
  bool OnNumber(boost::json::string_view s, boost::json::error_code& ec) {
    if (depth_ == 0) return FailTop(ec, "a number");
    if (!SetsField()) return true;
    text_.append(s.data(), s.size());
    std::string written = std::move(text_);
    text_.clear();
    const NumberField* field = std::get_if<NumberField>(&setting_->field);
    if (field == nullptr) return FailType(ec, "the number " + Excerpt(written));
    std::int64_t value = 0;
    const char* end = written.data() + written.size();
    auto [ptr, err] = std::from_chars(written.data(), end, value);
    if (err != std::errc() || ptr != end) return FailType(ec, Excerpt(written));
    record.*(*field) = value;
    return true;
  }

  bool Fail(boost::json::error_code& ec, std::string_view expected, std::string_view got) {
    failure = std::string(setting_->name) + ": expected " + std::string(expected) + ", got " +
              std::string(got);
    ec = boost::json::error::syntax;
    return false;
  }
  bool FailType(boost::json::error_code& ec, std::string_view got) {
    return Fail(ec, std::visit([](auto field) { return Expected(field); }, setting_->field), got);
  }
  bool FailTop(boost::json::error_code& ec, std::string_view got) {
    failure = "expected a JSON object, got " + std::string(got);
    ec = boost::json::error::syntax;
    return false;
  }

  int depth_ = 0;
  const Setting* setting_ = nullptr;  // what the current top-level member sets, if anything
  std::string key_;
  std::set<std::string> warned_;  // member names already in warnings
  std::string text_;
};

boost::json::parse_options Options() {
  boost::json::parse_options options;
  // Members that set nothing are ignored whatever their value, so a comment saved in Latin-1
  // must not stop the file; text that sets a field is checked by the handler.
  options.allow_invalid_utf8 = true;
  // Ignored members may nest deeply; the parser keeps its own stack, not the thread's.
  options.max_depth = 10000;
  return options;
}

// "line L, column C" of the byte at offset `at`; both count from 1, and a column counts bytes.
std::string Place(std::string_view input, std::size_t at) {
  const std::string_view before = input.substr(0, at);
  const std::size_t newline = before.rfind('\n');
  const std::size_t line = 1 + std::count(before.begin(), before.end(), '\n');
  const std::size_t column = newline == std::string_view::npos ? at + 1 : at - newline;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The parser's own words, made specific where they can be: "syntax error" says nothing of what
// was found at the byte that stopped the parser, the first of rest.
std::string SyntaxText(const boost::json::error_code& ec, std::string_view rest) {
  if (ec == boost::json::error::incomplete) return "unexpected end of JSON input";
  if (ec == boost::json::error::syntax && !rest.empty()) {
    const unsigned char c = static_cast<unsigned char>(rest.front());
    if (c >= 0x20 && c < 0x7f) return std::string("unexpected character '") + rest.front() + "'";
    return "unexpected byte 0x" + text::Hex(rest.front());
  }
  return ec.message();
}

// The fault that the parser, given input whole, reported at offset `reported`, named by the byte
// that shows it: the byte at which a parser fed one byte at a time stops, wherever the input is
// split. Given the input whole, the parser reports some faults a few bytes off that byte: before
// it at the first letter of a literal ("true" for a number, a misspelt "tru}"), before or after
// it inside a \u escape. So the stretch around the report is parsed again a byte at a time, after
// the input up to it whole.
errors::Error Locate(std::string_view input, std::size_t reported) {
  // Far more than the parser reports past the byte, which is two bytes at most (inside a \u
  // escape). Were it ever further, the parse up to start would fail, and its report would stand.
  constexpr std::size_t kBefore = 64;
  const std::size_t start = reported > kBefore ? reported - kBefore : 0;
  boost::json::basic_parser<Handler> parser(Options());
  boost::json::error_code ec;
  std::size_t at = parser.write_some(true, input.data(), start, ec);
  while (!ec && at < input.size()) {
    parser.write_some(true, input.data() + at, 1, ec);
    if (!ec) ++at;
  }
  if (!ec) parser.write_some(false, nullptr, 0, ec);
  const std::optional<std::string>& failure = parser.handler().failure;
  return errors::Error(Place(input, at) + ": " +
                       (failure ? *failure : SyntaxText(ec, input.substr(at))));
}

}  // namespace

std::expected<LoadedConfig, errors::Error> DecodeBrokerConfig(std::string_view text) {
  boost::json::basic_parser<Handler> parser(Options());
  boost::json::error_code ec;
  // In one call: the parser unwinds and rebuilds its stack of open objects and arrays on every
  // call, so feeding it less at a time costs time in proportion to the nesting depth for each
  // call. It stops after the first value.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return std::unexpected(Locate(text, used));
  Handler& handler = parser.handler();
  return LoadedConfig{std::move(handler.record), std::move(handler.warnings)};
}

std::string_view NearestSetting(std::string_view name) {
  if (SettingNamed(name) != nullptr) return {};
  std::string_view nearest;
  std::size_t nearestDistance = std::size_t(-1);
  for (const Setting& setting : kSettings) {
    // Two edits from "Uri" reach too many short names ("api", "dir", "uid"); the longer names are
    // still far from ordinary words at two.
    const std::size_t limit = setting.name.size() <= 3 ? 1 : 2;
    const std::size_t distance = Distance(name, setting.name, limit);
    if (distance <= limit && distance < nearestDistance) {
      nearest = setting.name;
      nearestDistance = distance;
    }
  }
  return nearest;
}

}  // namespace config
