#include "property_list_xml.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <expat.h>

#include "distinct_keys.hpp"
#include "zorvik/core/property_list.hpp"

namespace zorvik {

namespace {

using plist_value::Kind;
using plist_value::Value;

enum class Element : std::uint8_t { Plist, Array, Dict, Key, String, Integer, Real, True, False, Data, Date };

struct Name {
  std::string_view text;
  Element element;
};
constexpr Name kNames[] = {
    {"plist", Element::Plist},     {"array", Element::Array}, {"dict", Element::Dict}, {"key", Element::Key},
    {"string", Element::String},   {"integer", Element::Integer}, {"real", Element::Real},
    {"true", Element::True},       {"false", Element::False}, {"data", Element::Data}, {"date", Element::Date},
};

// The known element of a tag's name, or nothing: its first letter is looked
// at first, as a tag is reported for every value.
const Name* known_element(const char* name) {
  for (const Name& known : kNames) {
    if (known.text[0] == name[0] && std::strncmp(name, known.text.data(), known.text.size()) == 0 &&
        name[known.text.size()] == '\0') {
      return &known;
    }
  }
  return nullptr;
}

std::string_view name_of(Element element) {
  for (const Name& name : kNames) {
    if (name.element == element) return name.text;
  }
  return {};
}

bool is_container(Element e) { return e == Element::Array || e == Element::Dict; }
// Elements whose text is their value.
bool holds_text(Element e) {
  return e == Element::Key || e == Element::String || e == Element::Integer || e == Element::Real ||
         e == Element::Data || e == Element::Date;
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

using plist_value::shown;

// The two public identifiers of the property list's document type.
bool is_plist_public_id(std::string_view id) {
  return id == "-//Apple//DTD PLIST 1.0//EN" || id == "-//Apple Computer//DTD PLIST 1.0//EN";
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_xml_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_xml_space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a hex digit, or 16 for any other character.
unsigned hex_value(char c) {
  if (is_digit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 16;
}

// Decimal digits an integer may have: Python's int() refuses more (its
// guard against slow conversions), so plistlib reads no such list.
constexpr std::size_t kMostDecimalDigits = 4300;

struct Integer {
  std::string refused;     // why the text is no integer; empty for one
  bool fits = false;       // within -2^63 .. 2^64 - 1
  std::uint64_t bits = 0;  // a negative value as its two's complement
};

// An integer's text as Python's plistlib reads it: "0x" or "0X" first and
// then hex digits (white space may follow), or else decimal digits (a
// leading 0 too) after an optional sign, white space around. Python's int()
// takes more (underscores, digits of other scripts, Unicode white space),
// which is refused here, and so is any other text.
Integer integer_of(std::string_view text) {
  constexpr const char* kNotANumber = "that is not a number";
  unsigned base = 10;
  bool negative = false;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
    if (!text.empty() && is_xml_space(text.front())) return {kNotANumber};
    text = trimmed(text);
  } else {
    text = trimmed(text);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
  }
  if (text.empty()) return {kNotANumber};
  Integer out{{}, true, 0};
  for (const char c : text) {
    const unsigned digit = hex_value(c);
    if (digit >= base) return {kNotANumber};
    if (out.bits > (std::numeric_limits<std::uint64_t>::max() - digit) / base) out.fits = false;
    out.bits = out.bits * base + digit;
  }
  if (base == 10 && text.size() > kMostDecimalDigits) {
    return {"of more than " + std::to_string(kMostDecimalDigits) + " digits"};
  }
  if (negative && out.bits > std::uint64_t{1} << 63) out.fits = false;
  if (negative) out.bits = ~out.bits + 1;
  return out;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) { return (a | 0x20) == b; });
}

// A real's text as Python's float() reads it: white space around an
// optional sign and then "inf", "infinity" or "nan" in any case, or digits
// with an optional point (a digit on either side) and an optional exponent.
// Read to the nearest double, as Python does (not through the locale).
// Underscores and digits of other scripts, which Python also takes, and any
// other text give nothing.
std::optional<double> real_of(std::string_view text) {
  text = trimmed(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  double value = 0;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_case(text, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Digits, point, digits: where the first digit that is not 0 stands,
    // to tell an overflow from an underflow.
    std::size_t at = 0;
    const auto digits = [&] {
      const std::size_t from = at;
      while (at < text.size() && is_digit(text[at])) ++at;
      return at - from;
    };
    const std::size_t whole = digits();
    std::size_t fraction = 0;
    if (at < text.size() && text[at] == '.') {
      ++at;
      fraction = digits();
    }
    if (whole + fraction == 0) return std::nullopt;
    const std::size_t mantissa_end = at;
    long long exponent = 0;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
      ++at;
      bool below = false;
      if (at < text.size() && (text[at] == '+' || text[at] == '-')) below = text[at++] == '-';
      const std::size_t from = at;
      for (; at < text.size() && is_digit(text[at]); ++at) exponent = std::min(exponent * 10 + (text[at] - '0'), 1LL << 40);
      if (at == from) return std::nullopt;
      if (below) exponent = -exponent;
    }
    if (at != text.size()) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
      // Beyond a double's range: infinity when the number is at least 1,
      // else 0, as Python rounds it. The place of its first digit that is
      // not 0 (0 for units, -1 for tenths) tells which.
      const std::size_t first = text.substr(0, mantissa_end).find_first_of("123456789");
      if (first == std::string_view::npos) return std::nullopt;  // all zeros: always in range
      const auto signed_whole = static_cast<long long>(whole);
      const auto signed_first = static_cast<long long>(first);
      const long long place = (first < whole ? signed_whole - 1 - signed_first : signed_whole - signed_first) + exponent;
      value = place >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// A date as Python's plistlib reads one that it can make a date of:
// YYYY-MM-DD, then optionally THH, :MM and :SS, then Z, and nothing after
// (plistlib ignores what follows the Z; such a date is refused here); a
// real date of the years 1 to 9999 and a time of day. Its seconds since
// 2001-01-01 00:00:00, as a binary list holds a date.
std::optional<double> date_seconds(std::string_view text) {
  std::size_t at = 0;
  const auto number = [&](std::size_t digits, int& value) {
    if (text.size() - at < digits) return false;
    value = 0;
    for (std::size_t i = 0; i < digits; ++i, ++at) {
      if (!is_digit(text[at])) return false;
      value = value * 10 + (text[at] - '0');
    }
    return true;
  };
  const auto separator = [&](char c) {
    if (at == text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!number(4, year) || !separator('-') || !number(2, month) || !separator('-') || !number(2, day)) {
    return std::nullopt;
  }
  if (separator('T')) {
    if (!number(2, hour)) return std::nullopt;
    if (separator(':')) {
      if (!number(2, minute)) return std::nullopt;
      if (separator(':') && !number(2, second)) return std::nullopt;
    }
  }
  if (!separator('Z') || at != text.size()) return std::nullopt;
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12) return std::nullopt;
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > days || hour >= 24 || minute >= 60 || second >= 60) return std::nullopt;
  constexpr std::int64_t k2001 = 11323;  // days from 1970-01-01 to 2001-01-01
  const std::int64_t since = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - k2001;
  return static_cast<double>(since * 86400 + hour * 3600 + minute * 60 + second);
}

// Base64 with white space anywhere, as data is written. Padding ends it;
// a last group of two or three characters needs the '=' that make it four,
// and one of a single character is none, as Python's plistlib reads data.
std::optional<std::string> base64_decoded(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int bits = 0;
  std::size_t sixes = 0;
  std::size_t pads = 0;
  for (const char c : text) {
    int six;
    if (c >= 'A' && c <= 'Z') {
      six = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      six = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      six = c - '0' + 52;
    } else if (c == '+') {
      six = 62;
    } else if (c == '/') {
      six = 63;
    } else if (c == '=') {
      ++pads;
      continue;
    } else if (is_xml_space(c)) {
      continue;
    } else {
      return std::nullopt;
    }
    if (pads > 0) return std::nullopt;
    ++sixes;
    group = (group << 6) | static_cast<std::uint32_t>(six);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((group >> bits) & 0xFF));
    }
  }
  const std::size_t last_group = sixes % 4;
  if (last_group == 1 || (last_group > 0 && pads < 4 - last_group)) return std::nullopt;
  return out;
}

// What expat is given at once at most, and the longest markup (a tag, a
// comment, a declaration) it is left to finish: a few times what any writer
// puts in one, small enough that what expat does with it takes a few ms.
constexpr std::size_t kPiece = std::size_t{256} << 10;
constexpr std::size_t kLongestMarkup = std::size_t{256} << 10;

struct FreeParser {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using OwnedParser = std::unique_ptr<std::remove_pointer_t<XML_Parser>, FreeParser>;

// A parser for one document, with no handlers yet. It reads the encoding the
// document declares, or else UTF-8 (UTF-16 when it starts so); expat knows
// UTF-8, UTF-16, ISO-8859-1 and US-ASCII and refuses any other, and one that
// does not match the document's bytes. Handlers get UTF-8 whatever the
// document's encoding.
OwnedParser new_parser() {
  OwnedParser parser(XML_ParserCreate(nullptr));
  if (!parser) return parser;
  // Never read a document type's external definitions (expat's default,
  // said here): they would be fetched from wherever the list names.
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
#ifdef ZORVIK_EXPAT_REPARSE_DEFERRAL
  // Expat would otherwise put off reading unfinished markup until twice as
  // much has arrived, so markup within the limit could stay unread; what
  // feed() gives bounds that work already.
  XML_SetReparseDeferralEnabled(parser.get(), XML_FALSE);
#endif
  return parser;
}

// Gives `document` to `parser` in pieces: expat copies what it is given into
// a buffer of its own and reads whatever is complete. Markup (a tag,
// comment, declaration or reference) still unfinished stays in that buffer,
// and expat scans it again from its start as each piece arrives. So no piece
// runs more than kLongestMarkup bytes past the first byte expat has not
// read, and a list whose markup is not finished by then is refused: markup,
// from its first byte to its last ('<' to '>'), may be kLongestMarkup bytes
// long. (A CR or "]]" that expat keeps back at a piece's end is read with
// the next piece, and the markup after it then gets its room.) A piece is
// short only when unfinished markup takes most of that room, and then it
// ends that markup, which moves the unread start on as far, or the list is
// refused: the work stays in proportion to the list. Expat's status at the
// end, or nothing for markup longer than that.
std::optional<XML_Status> feed(XML_Parser parser, std::string_view document) {
  for (std::size_t fed = 0, unread = 0;;) {
    const std::size_t end = std::min({document.size(), fed + kPiece, unread + kLongestMarkup});
    if (end == fed && fed < document.size()) return std::nullopt;
    const bool last = end == document.size();
    const XML_Status status =
        XML_Parse(parser, document.data() + fed, static_cast<int>(end - fed), last ? XML_TRUE : XML_FALSE);
    fed = end;
    if (status != XML_STATUS_OK || last) return status;
    // Outside its handlers, expat's position is where what it has not read
    // yet starts.
    unread = static_cast<std::size_t>(std::max<XML_Index>(XML_GetCurrentByteIndex(parser), 0));
  }
}

class Reader {
 public:
  // With `build` false the document is only checked: nothing is kept but
  // the open elements, so a list refused for its size costs no memory.
  Reader(bool build, plist_keys::KeyWork* key_work) : build_(build), key_work_(key_work) {}

  IoResult<Value> read(std::string_view document) {
    const OwnedParser owned = new_parser();
    if (!owned) return IoError{IoErrorKind::InvalidData, "XML property list: no memory for the parser"};
    parser_ = owned.get();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Reader::on_start, &Reader::on_end);
    XML_SetCharacterDataHandler(parser_, &Reader::on_text);
    XML_SetStartDoctypeDeclHandler(parser_, &Reader::on_doctype);
    XML_SetEntityDeclHandler(parser_, &Reader::on_entity_declaration);
    XML_SetSkippedEntityHandler(parser_, &Reader::on_skipped_entity);
    XML_SetProcessingInstructionHandler(parser_, &Reader::on_instruction);
    const auto fed = feed(parser_, document);
    // A handler's refusal stops the parse before markup can run on.
    if (!fed) reason_ = "markup longer than " + std::to_string(kLongestMarkup) + " bytes";
    const XML_Status status = fed.value_or(XML_STATUS_ERROR);
    if (!reason_.empty()) return refuse(reason_);
    if (status != XML_STATUS_OK) {
      const XML_Error code = XML_GetErrorCode(parser_);
      return refuse(std::string(XML_ErrorString(code)) + " at line " +
                    std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
                    std::to_string(XML_GetCurrentColumnNumber(parser_)));
    }
    if (!build_) return Value();
    if (pending_.size() != 1) return refuse("no value");  // expat saw the root end: not reached
    return std::move(pending_.front());
  }

 private:
  struct Open {
    Element element;
    std::size_t first = 0;   // where its items start in pending_
    std::size_t values = 0;  // values inside it so far (keys not counted)
    std::size_t keys = 0;    // keys of a dictionary so far
  };

  static IoError refuse(const std::string& why) {
    return IoError{IoErrorKind::InvalidData, "XML property list: " + why};
  }

  // Stops the parse at the first breach; the first reason is kept.
  void fail(std::string why) {
    in_leaf_ = false;
    if (!reason_.empty()) return;
    reason_ = std::move(why);
    XML_StopParser(parser_, XML_FALSE);
  }
  bool stopped() const { return !reason_.empty(); }

  bool charge(std::uint64_t bytes) {
    cost_ += bytes;
    if (cost_ <= kPropertyListMaxValueBytes) [[likely]] return true;
    over_budget();
    return false;
  }
  // Out of line, as is every refusal on the way of text: the text handler
  // runs for every line break.
  [[gnu::noinline]] void over_budget() {
    fail("expands beyond " + std::to_string(kPropertyListMaxValueBytes) + " bytes");
  }
  [[gnu::noinline]] void text_out_of_place() {
    if (stopped() || open_.empty()) return;
    fail("text inside <" + std::string(name_of(open_.back().element)) + ">");
  }

  static Reader& self(void* data) { return *static_cast<Reader*>(data); }

  static void XMLCALL on_doctype(void* data, const XML_Char* name, const XML_Char* /*system_id*/,
                                 const XML_Char* public_id, int has_internal_subset) {
    Reader& r = self(data);
    if (has_internal_subset) return r.fail("internal subset in the document type");
    if (std::string_view(name) != "plist" || !public_id || !is_plist_public_id(public_id)) {
      r.fail("document type <!DOCTYPE " + shown(name) + "> is not the property list's");
    }
  }

  static void XMLCALL on_entity_declaration(void* data, const XML_Char* name, int, const XML_Char*, int,
                                            const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    self(data).fail("entity declaration " + shown(name));
  }

  // With an external definition named, expat skips an entity it does not
  // know instead of failing.
  static void XMLCALL on_skipped_entity(void* data, const XML_Char* name, int) {
    self(data).fail("undefined entity &" + shown(name) + ";");
  }

  // No writer of property lists puts any (the XML declaration is none).
  static void XMLCALL on_instruction(void* data, const XML_Char* target, const XML_Char*) {
    self(data).fail("processing instruction <?" + shown(target) + ">");
  }

  static void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    Reader& r = self(data);
    // A tag's attributes are read whole before it is reported: only the
    // plist element's (its version) are taken, and ignored.
    if (attributes[0] && std::string_view(name) != "plist") {
      return r.fail("attribute " + shown(attributes[0]) + " on <" + shown(name) + ">");
    }
    r.start(name);
  }
  static void XMLCALL on_end(void* data, const XML_Char* /*name*/) { self(data).end(); }
  // Called for every line break on its own, and for the text between two:
  // kept short, and a piece of one character (a line break) added without
  // a call.
  static void XMLCALL on_text(void* data, const XML_Char* text, int length) {
    Reader& r = self(data);
    const std::string_view piece(text, static_cast<std::size_t>(length));
    if (r.in_leaf_) {
      if (!r.charge(piece.size()) || !r.build_) return;
      if (piece.size() == 1) {
        r.text_.push_back(piece.front());
      } else {
        r.text_.append(piece);
      }
    } else if (!std::all_of(piece.begin(), piece.end(), is_xml_space)) {
      r.text_out_of_place();
    }
  }

  void start(const char* name) {
    if (stopped()) return;
    const Name* known = known_element(name);
    if (!known) return fail("unknown element <" + shown(name) + ">");
    const Element element = known->element;
    Open* parent = open_.empty() ? nullptr : &open_.back();
    if (parent && (element == Element::Plist || (!is_container(parent->element) && parent->element != Element::Plist))) {
      return fail("element <" + shown(name) + "> inside <" + std::string(name_of(parent->element)) + ">");
    }
    if (element == Element::Plist) {
      open_.push_back({element, pending_.size()});
      return;
    }
    if (element == Element::Key) {
      if (!parent || parent->element != Element::Dict) return fail("key outside a dictionary");
      if (parent->keys > parent->values) return fail("key without a value in a dictionary");
      if (parent->keys == kPropertyListMaxDictionaryKeys) {
        return fail("more than " + std::to_string(kPropertyListMaxDictionaryKeys) + " keys in one dictionary");
      }
    } else if (parent && parent->element == Element::Dict && parent->keys == parent->values) {
      return fail("value without a key in a dictionary");
    } else if (parent && parent->element == Element::Plist && parent->values > 0) {
      return fail("more than one value in <plist>");
    }
    if (!charge(kPropertyListNodeBytes)) return;
    if (is_container(element)) {
      if (containers_ == kPropertyListMaxNesting) {
        return fail("nested deeper than " + std::to_string(kPropertyListMaxNesting) + " levels");
      }
      ++containers_;
    }
    text_.clear();
    open_.push_back({element, pending_.size()});
    in_leaf_ = holds_text(element);
  }

  void end() {
    in_leaf_ = false;
    if (stopped()) return;
    const Open done = open_.back();
    open_.pop_back();
    if (done.element == Element::Plist) {
      if (done.values == 0) fail("no value in <plist>");
      return;
    }
    if (is_container(done.element)) {
      --containers_;
      if (done.keys > done.values) return fail("key without a value in a dictionary");
    }
    if (build_) {
      auto value = make(done);
      if (!value) return;
      pending_.push_back(std::move(*value));
    }
    if (open_.empty()) return;
    Open& parent = open_.back();
    if (done.element == Element::Key) {
      ++parent.keys;
    } else {
      ++parent.values;
    }
  }

  // The value of an element that just ended, from its text or its items.
  std::optional<Value> make(const Open& done) {
    switch (done.element) {
      case Element::Array:
      case Element::Dict: {
        Value* items = pending_.data() + done.first;
        const std::size_t count = pending_.size() - done.first;
        if (done.element == Element::Dict && !unique_keys(items, count)) return std::nullopt;
        Value value =
            Value::container(done.element == Element::Dict ? Kind::Dictionary : Kind::Array, items, count);
        pending_.resize(done.first);
        return value;
      }
      case Element::Key:
      case Element::String:
        return Value::with_text(Kind::String, text_);
      case Element::Integer: {
        const Integer integer = integer_of(text_);
        if (!integer.refused.empty()) {
          fail("<integer> " + integer.refused + ": \"" + shown(text_) + "\"");
          return std::nullopt;
        }
        // One beyond 64 bits is kept as no integer at all, never clamped.
        return integer.fits ? Value::scalar(Kind::Integer, integer.bits) : Value::scalar(Kind::WideInteger, 0);
      }
      case Element::Real: {
        const auto real = real_of(text_);
        if (!real) {
          fail("<real> that is not a number: \"" + shown(text_) + "\"");
          return std::nullopt;
        }
        std::uint64_t bits = 0;
        std::memcpy(&bits, &*real, sizeof bits);
        return Value::scalar(Kind::Real, bits);
      }
      case Element::True:
        return Value::scalar(Kind::Boolean, 1);
      case Element::False:
        return Value::scalar(Kind::Boolean, 0);
      case Element::Data: {
        const auto bytes = base64_decoded(text_);
        if (!bytes) {
          fail("<data> that is not base64");
          return std::nullopt;
        }
        return Value::with_text(Kind::Data, *bytes);
      }
      case Element::Date: {
        const auto seconds = date_seconds(text_);
        if (!seconds) {
          fail("<date> that is not a date: \"" + shown(text_) + "\"");
          return std::nullopt;
        }
        std::uint64_t bits = 0;
        std::memcpy(&bits, &*seconds, sizeof bits);
        return Value::scalar(Kind::Date, bits);
      }
      case Element::Plist:
        break;
    }
    return std::nullopt;
  }

  // Whether the dictionary's keys (every other item, from the first) are all
  // different, in work in proportion to their bytes.
  bool unique_keys(const Value* items, std::size_t count) {
    keys_.clear();
    for (std::size_t i = 0; i < count; i += 2) {
      const std::string_view text = items[i].text();
      const plist_keys::KeyText key{reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), false};
      keys_.push_back({key, plist_keys::key_hash(key, key_work_)});
    }
    const auto twice = plist_keys::key_held_twice(keys_, key_work_);
    if (!twice) return true;
    fail("key \"" + twice->shown() + "\" twice in one dictionary");
    return false;
  }

  const bool build_;
  plist_keys::KeyWork* const key_work_;  // tests' count of the key check's work, or nothing
  XML_Parser parser_ = nullptr;
  std::string reason_;
  std::uint64_t cost_ = 0;
  std::size_t containers_ = 0;
  std::vector<Open> open_;      // at most the nesting limit and two more
  std::vector<Value> pending_;  // finished items of the open containers, then the root
  std::string text_;            // the text of the open leaf so far
  std::vector<plist_keys::HashedKey> keys_;  // of the dictionary being checked
  bool in_leaf_ = false;        // the open element holds text, and nothing failed
};

// How many start tags a document of 8-bit characters (UTF-8, ISO-8859-1 or
// US-ASCII: the markup is ASCII in each) may hold: every '<' but those of
// end tags and declarations, and none inside comments, CDATA sections,
// processing instructions and quoted literals (in tags and declarations).
// Each of these is skipped only where expat reads one too, or where it finds
// the document malformed and stops before any later tag: the count is never
// below what expat reports. (Inside a document type's internal subset the
// first '>' ends the scan's idea of markup early; counting on from there
// can only count more.)
std::size_t start_tags(std::string_view document) {
  constexpr auto npos = std::string_view::npos;
  const auto is_markup_stop = [](char c) { return c == '<' || c == '>' || c == '"' || c == '\''; };
  const auto past = [&](std::string_view end, std::size_t from) {
    const std::size_t at = document.find(end, from);
    return at == npos ? document.size() : at + end.size();
  };
  std::size_t count = 0;
  bool in_markup = false;  // after a tag's or declaration's '<', before its '>'
  for (std::size_t at = 0; at < document.size();) {
    if (in_markup) {
      while (at < document.size() && !is_markup_stop(document[at])) ++at;
      if (at == document.size()) break;
    } else if ((at = document.find('<', at)) == npos) {
      break;
    }
    const std::string_view rest = document.substr(at);
    if (rest[0] == '>') {
      in_markup = false;
      ++at;
    } else if (rest[0] != '<') {
      at = past(rest.substr(0, 1), at + 1);  // a quoted literal
    } else if (rest.starts_with("<!--")) {
      at = past("-->", at + 4);
    } else if (rest.starts_with("<?")) {
      at = past("?>", at + 2);
    } else if (rest.starts_with("<![CDATA[")) {
      at = past("]]>", at + 9);
    } else {
      count += !rest.starts_with("</") && !rest.starts_with("<!");
      in_markup = true;
      ++at;
    }
  }
  return count;
}

// The most that reading `document` can charge: a node for each start tag,
// and its text as UTF-8.
std::uint64_t most_charged(std::string_view document) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(document[i]); };
  // Expat reads a document as UTF-16 only when it starts with a byte order
  // mark for it or has a NUL among its first two bytes; a NUL is no
  // character in any 8-bit encoding.
  const bool eight_bit = document.find('\0') == std::string_view::npos &&
                         !(document.size() >= 2 && ((byte(0) == 0xFE && byte(1) == 0xFF) ||
                                                    (byte(0) == 0xFF && byte(1) == 0xFE)));
  if (!eight_bit) {
    // Any byte '<' may be part of one; no character of two bytes takes
    // more than three of UTF-8, nor one of one byte more than two.
    const auto starts = static_cast<std::uint64_t>(std::count(document.begin(), document.end(), '<'));
    return starts * kPropertyListNodeBytes + 2 * std::uint64_t{document.size()};
  }
  // Text takes no more than the document holds, but for characters of
  // ISO-8859-1 beyond ASCII, two bytes each in UTF-8. A start tag is a '<'
  // before a character that can start a name (a letter, '_', ':' or one
  // beyond ASCII): counting those is one pass that the compiler vectorizes,
  // and where that count may reach the limit, the scan that passes over
  // comments and the like counts closer.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(document.data());
  std::uint64_t beyond_ascii = 0;
  std::uint64_t openings = 0;
  constexpr std::size_t kBlock = 4096;  // counted in 16 bits, which the compiler vectorizes well
  for (std::size_t at = 0; at < document.size(); at += kBlock) {
    // The last byte is no tag's start.
    const std::size_t count = std::min(kBlock, document.size() - at);
    const std::size_t pairs = std::min(count, document.size() - at - 1);
    const std::uint8_t* block = bytes + at;
    std::uint16_t high = 0;
    std::uint16_t opening = 0;
    for (std::size_t i = 0; i < pairs; ++i) {
      const std::uint8_t next = block[i + 1];
      const std::uint8_t letter = static_cast<std::uint8_t>((next | 0x20) - 'a');
      high += block[i] >> 7;
      opening += (block[i] == '<') & ((letter < 26) | (next == '_') | (next == ':') | (next >= 0x80));
    }
    if (pairs < count) high += block[count - 1] >> 7;
    beyond_ascii += high;
    openings += opening;
  }
  const std::uint64_t text = document.size() + beyond_ascii;
  const std::uint64_t most = openings * kPropertyListNodeBytes + text;
  if (most <= kPropertyListMaxValueBytes) return most;
  return std::min(most, std::uint64_t{start_tags(document)} * kPropertyListNodeBytes + text);
}

}  // namespace

bool parse_with_expat_alone(std::string_view document) {
  const OwnedParser parser = new_parser();
  if (!parser) return false;
  return feed(parser.get(), document) == XML_STATUS_OK;
}

IoResult<Value> read_xml_property_list(std::string_view document, plist_keys::KeyWork* key_work) {
  // Only a list that could take more than the limit is first checked
  // without keeping anything, so that one that does is refused before its
  // tree is built.
  if (most_charged(document) > kPropertyListMaxValueBytes) {
    auto checked = Reader(false, key_work).read(document);
    if (!checked) return checked;
  }
  return Reader(true, key_work).read(document);
}

}  // namespace zorvik
