#pragma once
// Property lists a hostile usbmuxd could send, each a shape that once took
// the server down, slowed it for minutes or fooled it: markup that two XML
// readers see differently, entities and comments by the million, keys that
// share one hash bucket, references by the hundred thousand, a trailer that
// declares millions of objects, text in millions of short pieces. Shared by
// the unit tests, the program test, the benchmark and the fuzz seeds.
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

// An "Attached" event for a device, as the daemon writes one.
inline std::string attached_dictionary(std::uint32_t device_id) {
  const std::string id = "<integer>" + std::to_string(device_id) + "</integer>";
  return "<plist version=\"1.0\"><dict><key>MessageType</key><string>Attached</string><key>DeviceID</key>" + id +
         "<key>Properties</key><dict><key>ConnectionType</key><string>USB</string><key>DeviceID</key>" + id +
         "</dict></dict></plist>";
}

// `levels` unclosed arrays behind a document type whose internal subset
// ends where one reader thinks and not where the other does.
inline std::string doctype_hiding_arrays(std::size_t levels = 200000) {
  return "<!DOCTYPE a [[]>" + repeated("<array>", levels) + "]><plist><true/></plist>";
}
// The same behind a processing instruction with a quote in it, and a comment.
inline std::string instruction_hiding_arrays(std::size_t levels = 200000) {
  return "<? \" ?><!-- \" ?>" + repeated("<array>", levels) + "--><plist><true/></plist>";
}
// The same behind "] >", which only one reader takes for the subset's end.
inline std::string spaced_subset_end_hiding_arrays(std::size_t levels = 200000) {
  return "<!DOCTYPE a [ ] ><!-- ]>" + repeated("<array>", levels) + "--><plist><true/></plist>";
}
// A decoy: an "Attached" event for device 555 inside a document type that a
// reader of its own way could take for the document.
inline std::string doctype_hiding_attached(std::uint32_t device_id = 555) {
  return "<!DOCTYPE a [[]>" + attached_dictionary(device_id) + "]><plist><true/></plist>";
}
// The same decoy as a ListDevices reply.
inline std::string doctype_hiding_device_list(std::uint32_t device_id = 555) {
  const std::string id = "<integer>" + std::to_string(device_id) + "</integer>";
  return "<!DOCTYPE a [[]><plist version=\"1.0\"><dict><key>DeviceList</key><array><dict><key>DeviceID</key>" + id +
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
      {"comments of '<' then carriage returns", bracket_comments_then_returns()},
      {"string of \"a\" and line feed, 10 MiB", string_of_pieces("a\n")},
      {"string of &amp; and line feed, 10 MiB", string_of_pieces("&amp;\n")},
  };
}

}  // namespace zorvik::usbtest
