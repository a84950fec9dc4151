#pragma once
// Property lists a hostile usbmuxd could send, each a shape that once took
// the server down, slowed it for minutes or fooled it: markup that two XML
// readers see differently, entities and comments by the million, keys that
// share one hash bucket, references by the hundred thousand, a trailer that
// declares millions of objects, text in millions of short pieces. Shared by
// the unit tests, the program test, the benchmark and the fuzz seeds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plist_bytes.hpp"

namespace zorvik::usbtest {

// The largest payload a usbmuxd packet carries: the packet's length field
// counts its 16-byte header too, and may be at most 10 MiB.
inline constexpr std::size_t kLargestPacketPayload = 10485760 - 16;

inline std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The XML declaration: a list must open with it (or with <plist>) to be
// read as XML at all, so the shapes below that hide something in markup
// before the root start with it, to reach the reader's own defences.
inline constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\"?>";

// The device a hostile daemon tries to have the program connect to behind a
// list that two readers see differently.
inline constexpr std::uint32_t kHiddenDevice = 999;

// An "Attached" event for a device, as the daemon writes one.
inline std::string attached_dictionary(std::uint32_t device_id) {
  const std::string id = "<integer>" + std::to_string(device_id) + "</integer>";
  return "<plist version=\"1.0\"><dict><key>MessageType</key><string>Attached</string><key>DeviceID</key>" + id +
         "<key>Properties</key><dict><key>ConnectionType</key><string>USB</string><key>DeviceID</key>" + id +
         "</dict></dict></plist>";
}

// An "Attached" event for `device_id` that opens otherwise than the standard
// reader requires of XML ("<?xml" or "<plist" first, after a byte order mark
// or not), so that it takes the list for none: after white space, after its
// document type or a comment, as a bare <dict>, or in UTF-16 without a byte
// order mark. A reader that took it would attach the device.
inline std::string attached_after(const std::string& opening, std::uint32_t device_id = kHiddenDevice) {
  return opening + attached_dictionary(device_id);
}
inline std::string attached_as_a_bare_dict(std::uint32_t device_id = kHiddenDevice) {
  const std::string event = attached_dictionary(device_id);
  const std::size_t from = event.find("<dict>");
  return event.substr(from, event.rfind("</plist>") - from);
}
inline std::string attached_in_utf16_without_a_mark(std::uint32_t device_id = kHiddenDevice) {
  const std::string event = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + attached_dictionary(device_id);
  std::string out;
  for (const char c : event) out += {c, '\0'};  // little-endian
  return out;
}

// `levels` unclosed arrays behind a document type whose internal subset
// ends where one reader thinks and not where the other does.
inline std::string doctype_hiding_arrays(std::size_t levels = 200000) {
  return kXmlDeclaration + ("<!DOCTYPE a [[]>" + repeated("<array>", levels)) + "]><plist><true/></plist>";
}
// The same behind a processing instruction with a quote in it, and a comment.
inline std::string instruction_hiding_arrays(std::size_t levels = 200000) {
  return kXmlDeclaration + ("<? \" ?><!-- \" ?>" + repeated("<array>", levels)) + "--><plist><true/></plist>";
}
// The same behind "] >", which only one reader takes for the subset's end.
inline std::string spaced_subset_end_hiding_arrays(std::size_t levels = 200000) {
  return kXmlDeclaration + ("<!DOCTYPE a [ ] ><!-- ]>" + repeated("<array>", levels)) + "--><plist><true/></plist>";
}
// A decoy: an "Attached" event for device 555 inside a document type that a
// reader of its own way could take for the document.
inline std::string doctype_hiding_attached(std::uint32_t device_id = 555) {
  return kXmlDeclaration + ("<!DOCTYPE a [[]>" + attached_dictionary(device_id)) + "]><plist><true/></plist>";
}
// The same decoy as a ListDevices reply.
inline std::string doctype_hiding_device_list(std::uint32_t device_id = 555) {
  const std::string id = "<integer>" + std::to_string(device_id) + "</integer>";
  return kXmlDeclaration + ("<!DOCTYPE a [[]><plist version=\"1.0\"><dict><key>DeviceList</key><array><dict><key>DeviceID</key>" + id) +
         "<key>Properties</key><dict><key>ConnectionType</key><string>USB</string><key>DeviceID</key>" + id +
         "</dict></dict></array></dict></plist>]><plist><true/></plist>";
}

// A string of `entities` escaped ampersands (10 MB at 2,000,000).
inline std::string entity_string(std::size_t entities = 2000000) {
  return "<plist><string>" + repeated("&amp;", entities) + "</string></plist>";
}

// libplist's hash of a dictionary key (djb2), and the bucket of the 4,096
// it puts keys in once a dictionary holds more than 500 nodes.
inline std::uint32_t djb2(const std::string& key) {
  std::uint32_t hash = 5381;
  for (const unsigned char c : key) hash = hash * 33 + c;
  return hash;
}
inline constexpr std::uint32_t kDjb2Buckets = 0xFFF;

// A dictionary of `keys` distinct keys that all fall in one hash bucket
// (1.7 MB at 60,000), each holding true.
inline std::string colliding_keys_dictionary(std::size_t keys = 60000, std::uint32_t bucket = 7) {
  static const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Which letter, if any, gives each residue as the last step of the hash.
  std::vector<int> last_letter(kDjb2Buckets + 1, -1);
  for (std::size_t i = 0; i < letters.size(); ++i) {
    last_letter[static_cast<unsigned char>(letters[i]) & kDjb2Buckets] = static_cast<int>(i);
  }
  std::string out = "<plist><dict>";
  out.reserve(keys * 30 + 32);
  for (std::size_t n = 0; n < keys; ++n) {
    const std::string prefix = "k" + std::to_string(n) + "_";
    bool found = false;
    for (const char a : letters) {
      for (const char b : letters) {
        const std::uint32_t before = djb2(prefix + a + b) * 33;
        const int last = last_letter[(bucket - before) & kDjb2Buckets];
        if (last < 0) continue;
        out += "<key>" + prefix + a + b + letters[static_cast<std::size_t>(last)] + "</key><true/>";
        found = true;
        break;
      }
      if (found) break;
    }
  }
  return out + "</dict></plist>";
}

// A binary ListDevices reply whose "DeviceList" holds `references` 4-byte
// references to one integer (2 MB at 520,000).
inline std::string shared_device_list(std::size_t references = 520000) {
  std::string list = bplist_marker(0xA, references);
  list.reserve(list.size() + references * 4);
  for (std::size_t i = 0; i < references; ++i) list += bplist_ref(3);
  return binary_plist({bplist_dict({{1, 2}}), bplist_ascii("DeviceList"), list, bplist_int(5)});
}

// A string whose text is split by `comments` empty comments (10 MB at
// 1,450,000).
inline std::string comment_split_string(std::size_t comments = 1450000) {
  return "<plist><string>" + repeated("<!---->", comments) + "</string></plist>";
}

// An array holding two comments of `brackets` '<' each, then carriage
// returns up to `size` bytes (the largest payload by default): a reader
// that took every '<' for a tag would count a node for each, and each line
// break reaches the reader as a piece of text of its own.
inline std::string bracket_comments_then_returns(std::size_t brackets = 250000,
                                                 std::size_t size = kLargestPacketPayload) {
  const std::string comment = "<!--" + std::string(brackets, '<') + "-->";
  std::string out = "<plist><array>" + comment + comment;
  const std::string end = "</array></plist>";
  out.append(size - out.size() - end.size(), '\r');
  return out + end;
}

// A string of `piece` written again and again, up to `size` bytes: text
// that reaches the reader in pieces of a few bytes.
inline std::string string_of_pieces(const std::string& piece, std::size_t size = kLargestPacketPayload) {
  const std::string start = "<plist><string>";
  const std::string end = "</string></plist>";
  return start + repeated(piece, (size - start.size() - end.size()) / piece.size()) + end;
}

// An array of `dictionaries` dictionaries of `keys` keys each (4.8 MB at
// 950 by 251: just over the 500 nodes from which libplist hashes a
// dictionary's keys).
inline std::string many_keyed_dictionaries(std::size_t dictionaries = 950, std::size_t keys = 251) {
  std::string dict = "<dict>";
  for (std::size_t k = 0; k < keys; ++k) dict += "<key>k" + std::to_string(k) + "</key><true/>";
  dict += "</dict>";
  return "<plist><array>" + repeated(dict, dictionaries) + "</array></plist>";
}

// A binary list of `size` bytes (the largest payload by default) whose
// trailer declares as many objects as its offset table can hold, every
// offset pointing at the one object, false.
inline std::string declared_objects_list(std::size_t size = kLargestPacketPayload) {
  constexpr std::size_t kHeaderAndObject = 9;
  constexpr std::size_t kTrailer = 32;
  const std::size_t objects = size - kHeaderAndObject - kTrailer;
  std::string out = "bplist00";
  out.reserve(size);
  out.push_back('\x08');                     // false, at offset 8
  out.append(objects, '\x08');               // 1-byte offsets, all to it
  out += std::string(6, '\0');
  out.push_back('\x01');                     // offset size
  out.push_back('\x04');                     // reference size
  out += big_endian(objects, 8);
  out += big_endian(0, 8);                   // the top object
  out += big_endian(kHeaderAndObject, 8);    // the offset table
  return out;
}

// A binary list of objects laid out by hand: `body` follows the header, and
// the offset table (4-byte offsets, from the start of the list) may point
// anywhere in it, so that objects can share bytes.
inline std::string binary_plist_at(const std::string& body, const std::vector<std::uint64_t>& offsets,
                                   std::uint8_t ref_size) {
  std::string out = "bplist00" + body;
  const std::uint64_t table = out.size();
  for (const auto offset : offsets) out += big_endian(offset, 4);
  out += std::string(6, '\0');
  out.push_back('\x04');
  out.push_back(static_cast<char>(ref_size));
  out += big_endian(offsets.size(), 8);
  out += big_endian(0, 8);  // the top object
  out += big_endian(table, 8);
  return out;
}


// An "Attached" event for device 1 with one more value, "Extra": a 128-bit
// integer beyond the 64-bit range whose object starts on the low byte of
// the reference to the event's DeviceID (object 20). A reader that rewrote
// that marker in place (0x14 to 0x23) took the reference for one to object
// 35, which no reader of the list as written reaches: `hidden` holds
// objects 35 on, with references of `ref_size` bytes.
inline std::string wide_integer_on_a_reference(const std::vector<std::string>& hidden, std::uint8_t ref_size = 1) {
  const auto ref = [&](std::uint64_t index) { return big_endian(index, ref_size); };
  std::string body(1, '\x08');  // false: what the unused objects point at
  std::vector<std::uint64_t> offsets(35 + hidden.size(), 8);
  const auto place = [&](std::uint64_t index, const std::string& bytes) {
    offsets[index] = 8 + body.size();
    body += bytes;
  };
  place(0, "\xd4" + ref(1) + ref(2) + ref(3) + ref(4) + ref(5) + ref(20) + ref(6) + ref(7));
  offsets[7] = offsets[0] + 6 * ref_size;  // the low byte of ref(20)
  const char* const texts[] = {"MessageType", "DeviceID", "Properties", "Extra", "Attached"};
  for (std::uint64_t i = 0; i < 5; ++i) place(1 + i, bplist_ascii(texts[i]));
  place(6, "\xd1" + ref(8) + ref(9));
  place(8, bplist_ascii("ConnectionType"));
  place(9, bplist_ascii("USB"));
  place(20, bplist_int(1));
  for (std::size_t i = 0; i < hidden.size(); ++i) place(35 + i, hidden[i]);
  return binary_plist_at(body, offsets, ref_size);
}

// The hidden objects: device 999 as an integer.
inline std::string wide_integer_hiding_device() {
  return wide_integer_on_a_reference({std::string("\x11\x03\xe7", 3)});
}
// A dictionary whose UTF-16 key is U+0000.
inline std::string wide_integer_hiding_nul_key() {
  return wide_integer_on_a_reference({"\xd1" + std::string(1, '\x24') + std::string(1, '\x14'),
                                      std::string("\x61\x00\x00", 3)});
}
// `levels` arrays inside one another (800 KB at 100,000).
inline std::string wide_integer_hiding_nested_arrays(std::size_t levels = 100000) {
  std::vector<std::string> hidden;
  hidden.reserve(levels);
  for (std::size_t i = 0; i + 1 < levels; ++i) hidden.push_back("\xa1" + big_endian(36 + i, 3));
  hidden.emplace_back("\xa0");
  return wide_integer_on_a_reference(hidden, 3);
}
// `levels` arrays each holding the next one twice: 2^levels leaves.
inline std::string wide_integer_hiding_doubling_arrays(std::size_t levels = 21) {
  std::vector<std::string> hidden;
  for (std::size_t i = 0; i < levels; ++i) {
    hidden.push_back("\xa2" + big_endian(36 + i, 1) + big_endian(36 + i, 1));
  }
  hidden.emplace_back("\xa0");
  return wide_integer_on_a_reference(hidden);
}

// `levels` arrays each holding the next one twice, over one data object of
// `bytes` bytes: 2^levels copies of it for a reader that copies a shared
// object for every reference (65 KB at 10 levels and 65,000 bytes, a tree
// just within the value limit).
inline std::string doubling_arrays_over_data(std::size_t levels = 10, std::size_t bytes = 65000) {
  std::vector<std::string> objects;
  for (std::uint64_t i = 0; i < levels; ++i) objects.push_back(bplist_array({i + 1, i + 1}));
  objects.push_back(bplist_data(std::string(bytes, 'D')));
  return binary_plist(objects);
}

// An "Attached" event for device 999, its DeviceID key written twice, the
// first time holding a string.
inline std::string device_id_twice() {
  return binary_plist({bplist_dict({{1, 3}, {2, 4}, {2, 5}, {6, 7}}), bplist_ascii("MessageType"),
                       bplist_ascii("DeviceID"), bplist_ascii("Attached"), bplist_ascii("bogus"),
                       std::string("\x11\x03\xe7", 3), bplist_ascii("Properties"), bplist_dict({{8, 9}}),
                       bplist_ascii("ConnectionType"), bplist_ascii("USB")});
}

// An "Attached" event for device 999 whose connection type is "usb", a NUL,
// then "Network": no USB device.
inline std::string connection_type_with_a_nul() {
  return binary_plist({bplist_dict({{1, 3}, {2, 4}, {5, 6}}), bplist_ascii("MessageType"), bplist_ascii("DeviceID"),
                       bplist_ascii("Attached"), std::string("\x11\x03\xe7", 3), bplist_ascii("Properties"),
                       bplist_dict({{7, 8}, {2, 4}}), bplist_ascii("ConnectionType"),
                       bplist_ascii(std::string("usb\0Network", 11))});
}

// An "Attached" event for device 999 under the UTF-16 key "Device", a lone
// surrogate (U+D800), "ID".
inline std::string key_with_a_lone_surrogate() {
  std::string key = bplist_marker(0x6, 9);
  for (const char c : std::string("Device")) key += big_endian(static_cast<unsigned char>(c), 2);
  key += big_endian(0xD800, 2);
  for (const char c : std::string("ID")) key += big_endian(static_cast<unsigned char>(c), 2);
  return binary_plist({bplist_dict({{1, 3}, {2, 4}, {5, 6}}), bplist_ascii("MessageType"), key,
                       bplist_ascii("Attached"), std::string("\x11\x03\xe7", 3), bplist_ascii("Properties"),
                       bplist_dict({{7, 8}}), bplist_ascii("ConnectionType"), bplist_ascii("USB")});
}

// A ListDevices reply whose "DeviceList" writes its element count as a
// 16-byte integer, 1 (an entry for device 999): a count is at most 8 bytes,
// and readers disagree on what such a field holds.
inline std::string element_count_of_16_bytes() {
  const std::string list = std::string("\xaf\x14", 2) + big_endian(0, 8) + big_endian(1, 8) + bplist_ref(3);
  return binary_plist({bplist_dict({{1, 2}}), bplist_ascii("DeviceList"), list, bplist_dict({{4, 5}, {6, 7}}),
                       bplist_ascii("DeviceID"), std::string("\x11\x03\xe7", 3), bplist_ascii("Properties"),
                       bplist_dict({{8, 9}}), bplist_ascii("ConnectionType"), bplist_ascii("USB")});
}

// The most work a binary list can ask for within the limits, each shape
// near them: distinct values by the half million, one text re-read for
// every reference, keys alike but for their ends, one large dictionary
// shared by many entries (its keys checked again each time).
inline std::string distinct_integers(std::size_t count = 524000) {
  std::vector<std::string> objects;
  objects.reserve(count + 1);
  std::string array = bplist_marker(0xA, count);
  array.reserve(array.size() + count * 3);
  for (std::size_t i = 1; i <= count; ++i) array += big_endian(i, 3);
  objects.push_back(std::move(array));
  for (std::size_t i = 0; i < count; ++i) objects.push_back("\x12" + big_endian(i, 4));
  return binary_plist(objects, 3);
}
inline std::string shared_utf16_string(std::size_t references = 175000, std::size_t units = 255) {
  std::string array = bplist_marker(0xA, references);
  for (std::size_t i = 0; i < references; ++i) array += bplist_ref(1);
  return binary_plist({array, bplist_utf16('u', units)});
}
inline std::string keys_alike_but_their_ends(std::size_t keys = 65536, std::size_t units = 60) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  std::vector<std::string> objects{"", "\x09"};
  for (std::size_t k = 0; k < keys; ++k) {
    std::string key = bplist_marker(0x6, units);
    for (std::size_t u = 0; u + 4 < units; ++u) key += big_endian('k', 2);
    for (int shift = 12; shift >= 0; shift -= 4) key += big_endian('a' + ((k >> shift) & 0xF), 2);
    pairs.emplace_back(objects.size(), 1);
    objects.push_back(std::move(key));
  }
  objects[0] = bplist_dict(pairs);
  return binary_plist(objects);
}
inline std::string dictionary_shared_by_entries(std::size_t entries = 245, std::size_t keys = 1000) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  std::vector<std::string> objects{bplist_array(std::vector<std::uint64_t>(entries, 1)), "", "\x09"};
  for (std::size_t k = 0; k < keys; ++k) {
    pairs.emplace_back(objects.size(), 2);
    objects.push_back(bplist_ascii("key" + std::to_string(k)));
  }
  objects[1] = bplist_dict(pairs);
  return binary_plist(objects);
}

// Key texts alike but for their ends: key i (of at most 1,024) of
// `units[i]` characters, all 'k' but its last two, which tell it apart.
// With `units` ascending, so are the texts (a shorter key ends in a
// character below 'k').
inline std::vector<std::string> key_texts_alike_but_their_ends(const std::vector<std::size_t>& units) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < units.size(); ++i) {
    keys.push_back(std::string(units[i] - 2, 'k') + static_cast<char>('A' + i / 32) + static_cast<char>('A' + i % 32));
  }
  return keys;
}
// Ascending texts put smallest first and then descending: the order in
// which a small insertion sort compares each key with all before it.
inline std::vector<std::string> in_the_worst_order(std::vector<std::string> ascending) {
  if (ascending.size() > 1) std::reverse(ascending.begin() + 1, ascending.end());
  return ascending;
}
// Fifteen key lengths: all `units`, or else 1 KiB and then up by half a KiB
// to 8 KiB.
inline std::vector<std::size_t> fifteen_lengths(std::size_t units) { return std::vector<std::size_t>(15, units); }
inline std::vector<std::size_t> lengths_from_1_to_8_kib() {
  std::vector<std::size_t> units;
  for (std::size_t i = 0; i < 15; ++i) units.push_back(1024 + 512 * i);
  return units;
}

// A binary list: an array of `references` references to `dictionaries`
// dictionaries in turn, each an object of its own but all of the same key
// objects, `keys` in this order and in turns ASCII and UTF-16 (the first
// ASCII), each holding one integer. With the keys above, a check that
// sorted the keys of every dictionary it reaches compared every key whole
// with nearly every other, each time.
inline std::string dictionaries_of_shared_keys(std::size_t references, std::size_t dictionaries,
                                               const std::vector<std::string>& keys) {
  const auto ref = [](std::uint64_t index) { return big_endian(index, 2); };
  const std::uint64_t first_key = 1 + dictionaries;
  const std::uint64_t value = first_key + keys.size();
  std::string array = bplist_marker(0xA, references);
  for (std::size_t r = 0; r < references; ++r) array += ref(1 + r % dictionaries);
  std::string dictionary = bplist_marker(0xD, keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) dictionary += ref(first_key + k);
  for (std::size_t k = 0; k < keys.size(); ++k) dictionary += ref(value);
  std::vector<std::string> objects{std::move(array)};
  objects.insert(objects.end(), dictionaries, dictionary);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    objects.push_back(k % 2 == 0 ? bplist_ascii(keys[k]) : bplist_utf16_of(keys[k]));
  }
  objects.push_back(bplist_int(7));
  return binary_plist(objects, 2, 4);
}
// One dictionary reached `references` times (29,748 bytes at 3,472 of 15
// keys of 1 KiB: as many as the value limit lets through).
inline std::string dictionary_reached_many_times(std::size_t references = 3472,
                                                 const std::vector<std::size_t>& units = fifteen_lengths(1024)) {
  return dictionaries_of_shared_keys(references, 1, in_the_worst_order(key_texts_alike_but_their_ends(units)));
}
// As many dictionaries, each reached once (273 KB at 3,472).
inline std::string dictionaries_sharing_their_keys(std::size_t dictionaries = 3472,
                                                   const std::vector<std::size_t>& units = fifteen_lengths(1024)) {
  return dictionaries_of_shared_keys(dictionaries, dictionaries,
                                     in_the_worst_order(key_texts_alike_but_their_ends(units)));
}
// One dictionary whose last key is its first again, in UTF-16 (the first
// is ASCII).
inline std::string first_key_again_in_utf16(std::size_t references = 3472, std::size_t units = 1024) {
  std::vector<std::string> keys = in_the_worst_order(key_texts_alike_but_their_ends(fifteen_lengths(units)));
  keys.push_back(keys.front());
  return dictionaries_of_shared_keys(references, 1, keys);
}

// An XML array of `dictionaries` dictionaries of the keys above, each
// holding true (1 MB at 64 of 15 keys of 1 KiB); or one dictionary alone.
inline std::string xml_dictionary_of_keys_alike_in_the_worst_order(const std::vector<std::size_t>& units) {
  std::string dictionary = "<dict>";
  for (const auto& key : in_the_worst_order(key_texts_alike_but_their_ends(units))) {
    dictionary += "<key>" + key + "</key><true/>";
  }
  return dictionary + "</dict>";
}
inline std::string xml_dictionaries_of_keys_alike(std::size_t dictionaries = 64,
                                                  const std::vector<std::size_t>& units = fifteen_lengths(1024)) {
  return "<plist><array>" + repeated(xml_dictionary_of_keys_alike_in_the_worst_order(units), dictionaries) +
         "</array></plist>";
}
inline std::string xml_dictionary_of_keys_alike(std::size_t keys = 1024, std::size_t units = 1024) {
  return "<plist>" + xml_dictionary_of_keys_alike_in_the_worst_order(std::vector<std::size_t>(keys, units)) +
         "</plist>";
}

struct HostileList {
  const char* name;
  std::string bytes;
};

// Every shape above at full size, in the order the tests and the benchmark
// name them.
inline std::vector<HostileList> hostile_property_lists() {
  return {
      {"doctype subset hiding 200,000 arrays", doctype_hiding_arrays()},
      {"instruction and comment hiding 200,000 arrays", instruction_hiding_arrays()},
      {"spaced subset end hiding 200,000 arrays", spaced_subset_end_hiding_arrays()},
      {"doctype subset hiding an Attached event for 555", doctype_hiding_attached()},
      {"doctype subset hiding a device list with 555", doctype_hiding_device_list()},
      {"string of 2,000,000 &amp;", entity_string()},
      {"dictionary of 60,000 keys in one hash bucket", colliding_keys_dictionary()},
      {"binary DeviceList of 520,000 references to one value", shared_device_list()},
      {"string split by 1,450,000 empty comments", comment_split_string()},
      {"950 dictionaries of 251 keys", many_keyed_dictionaries()},
      {"binary trailer declaring 10 M objects, the value false", declared_objects_list()},
      {"binary wide integer on a reference, hiding device 999", wide_integer_hiding_device()},
      {"binary wide integer on a reference, hiding a key holding U+0000", wide_integer_hiding_nul_key()},
      {"binary wide integer on a reference, hiding 100,000 nested arrays", wide_integer_hiding_nested_arrays()},
      {"binary wide integer on a reference, hiding 21 levels of doubling arrays",
       wide_integer_hiding_doubling_arrays()},
      {"binary 10 levels of doubling arrays over 65,000 bytes of data", doubling_arrays_over_data()},
      {"binary Attached event with DeviceID twice", device_id_twice()},
      {"binary ConnectionType of usb, a NUL and Network", connection_type_with_a_nul()},
      {"binary key Device, a lone surrogate, ID", key_with_a_lone_surrogate()},
      {"binary element count of 16 bytes", element_count_of_16_bytes()},
      {"binary array of 524,000 distinct integers", distinct_integers()},
      {"binary 175,000 references to one UTF-16 string of 255 units", shared_utf16_string()},
      {"binary dictionary of 65,536 UTF-16 keys alike but for their ends", keys_alike_but_their_ends()},
      {"binary dictionary of 1,000 keys shared by 245 entries", dictionary_shared_by_entries()},
      {"comments of '<' then carriage returns", bracket_comments_then_returns()},
      {"string of \"a\" and line feed, 10 MiB", string_of_pieces("a\n")},
      {"string of &amp; and line feed, 10 MiB", string_of_pieces("&amp;\n")},
      {"binary 3,472 references to one dictionary of 15 keys of 1 KiB alike but for their ends",
       dictionary_reached_many_times()},
      {"binary 1,026 references to one dictionary of 15 keys of 4 KiB alike but for their ends",
       dictionary_reached_many_times(1026, fifteen_lengths(4096))},
      {"binary 3,473 references to one dictionary of 15 keys of 1 KiB alike but for their ends",
       dictionary_reached_many_times(3473)},
      {"binary 918 references to one dictionary of 15 keys of 1 to 8 KiB alike but for their ends",
       dictionary_reached_many_times(918, lengths_from_1_to_8_kib())},
      {"binary 3,472 dictionaries sharing 15 keys of 1 KiB alike but for their ends",
       dictionaries_sharing_their_keys()},
      {"binary dictionary of 16 keys of 1 KiB alike but for their ends, the first again in UTF-16",
       first_key_again_in_utf16()},
      {"64 dictionaries of 15 keys of 1 KiB alike but for their ends", xml_dictionaries_of_keys_alike()},
      {"dictionary of 1,024 keys of 1 KiB alike but for their ends", xml_dictionary_of_keys_alike()},
      {"XML Attached event for 999 after a line feed", attached_after("\n")},
      {"XML Attached event for 999 after its document type",
       attached_after("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">")},
      {"XML Attached event for 999 after a comment", attached_after("<!-- -->")},
      {"XML Attached event for 999 as a bare dict", attached_as_a_bare_dict()},
      {"XML Attached event for 999 in UTF-16 without a byte order mark", attached_in_utf16_without_a_mark()},
  };
}

}  // namespace zorvik::usbtest
