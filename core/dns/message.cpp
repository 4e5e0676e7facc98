/*
 * Converts DNS messages between wire bytes, the in-memory Message and zone-file text. Parse walks
 * the bytes with one moving offset through ReadQuestion and ReadRecord, expanding compressed
 * names, so that stored names are plain length-prefixed labels ending in a zero byte. Pack goes
 * the other way through Writer, which compresses names again by looking up suffixes it has
 * written. NameLayout is shared by reading, checking and writing, and tells where names sit inside
 * record data. Writing relies on well-formed names and data, which ReadRecord ensures for parsed
 * records and AddRecord checks for added ones.
 */
#include "dns/message.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <optional>
#include <unordered_map>

namespace zv::dns {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxMessage = 65535;
constexpr std::size_t kMaxName = 255;  // wire length, final zero included
constexpr std::size_t kMaxLabel = 63;
// More jumps than a name can have labels means the pointers go round in circles
// (each jump must also land before the last one, so this is a bound on cost only).
constexpr int kMaxPointers = 127;
// Opcode (bits 11 to 14) and response code (bits 0 to 3) are left out, since Message keeps them in
// fields of their own and Pack ORs the three together.
constexpr uint16_t kFlagMask = 0x87f0;  // QR, AA, TC, RD, RA, Z, AD, CD
constexpr uint32_t kDefaultTtl = 3600;

// Where the names sit inside the data of the types that carry them: `before`
// bytes, `names` names, `after` bytes, nothing else. `compress`: the original
// standard's types, whose names may be compressed when written (RFC 3597 §4);
// names in the others are still read compressed from lenient senders.
struct Layout {
  uint8_t before, names, after;
  bool compress;
};

// The result points to a static entry, so it can be kept. nullptr means the data is handled as
// opaque bytes, copied on reading and on writing without a search for names. A type added here is
// at once expanded by ReadRecord, checked by DataFitsLayout and, if marked compress, compressed by
// Writer.
const Layout* NameLayout(uint16_t type) {
  static constexpr Layout kOneName{0, 1, 0, true}, kTwoNames{0, 2, 0, true}, kMx{2, 1, 0, true},
      kSoa{0, 2, 20, true}, kRp{0, 2, 0, false}, kPrefName{2, 1, 0, false}, kSrv{6, 1, 0, false},
      kPx{2, 2, 0, false}, kDname{0, 1, 0, false};
  switch (type) {
    case 2:   // NS
    case 3:   // MD
    case 4:   // MF
    case 5:   // CNAME
    case 7:   // MB
    case 8:   // MG
    case 9:   // MR
    case 12:  // PTR
      return &kOneName;
    case 6:  // SOA
      return &kSoa;
    case 14:  // MINFO
      return &kTwoNames;
    case 15:  // MX
      return &kMx;
    case 17:  // RP
      return &kRp;
    case 18:  // AFSDB
    case 21:  // RT
    case 36:  // KX
      return &kPrefName;
    case 26:  // PX
      return &kPx;
    case 33:  // SRV
      return &kSrv;
    case 39:  // DNAME
      return &kDname;
    default:
      return nullptr;
  }
}

// Big-endian read without a bounds check: the caller must have made sure that at + 1 lies inside
// w.
uint16_t Get16(std::span<const uint8_t> w, std::size_t at) {
  return uint16_t(w[at] << 8 | w[at + 1]);
}
uint32_t Get32(std::span<const uint8_t> w, std::size_t at) {
  // The casts come before the shifts because a byte promotes to int, and a value of 0x80 or more
  // shifted left by 24 would not fit one.
  return uint32_t(w[at]) << 24 | uint32_t(w[at + 1]) << 16 | uint32_t(w[at + 2]) << 8 | w[at + 3];
}

// Reads the name starting at `at`; `end` bounds the bytes before the first
// pointer (a record's data end, or the message end). `at` moves past the name as
// it sits in place. Every pointer must land before the labels that led to it,
// so the walk always ends, and never outside the message.
Result<WireName> ReadName(std::span<const uint8_t> w, std::size_t& at, std::size_t end) {
  // Take a name at 30 with the bytes 3 'www' 0xc0 0x0c: the label fills offsets 30 to 33, the
  // pointer at 34 leads to 12, and at becomes 36 while reading goes on at 12. The result is the
  // www label followed by the labels found there.
  WireName out;
  std::size_t pos = at;
  std::size_t segment = at;  // where the labels now being read began
  bool jumped = false;
  int pointers = 0;
  for (;;) {
    if (pos >= end) return Err("dns: name runs past the end of its data");
    const uint8_t len = w[pos];
    if ((len & 0xc0) == 0xc0) {
      if (pos + 1 >= end) return Err("dns: compression pointer cut short");
      const std::size_t target = std::size_t(len & 0x3f) << 8 | w[pos + 1];
      if (target < kHeaderSize) return Err("dns: compression pointer into the header");
      // Comparing with the start of the current run of labels, not with the pointer's own place,
      // stops a pointer from leading back into the labels just read, which would repeat them.
      if (target >= segment) return Err("dns: compression pointer does not point back");
      if (++pointers > kMaxPointers) return Err("dns: too many compression pointers");
      // Only the first jump fixes where the caller continues; what lies behind a pointer belongs
      // to an earlier part of the message.
      if (!jumped) at = pos + 2;
      jumped = true;
      pos = segment = target;
      end = w.size();
      continue;
    }
    // Top bits 01 and 10 are not plain labels. Past this check len is at most 63, so kMaxLabel
    // needs no test of its own here.
    if (len & 0xc0) return Err("dns: unknown label type");
    if (len == 0) {
      out.push_back('\0');
      if (!jumped) at = pos + 1;
      return out;
    }
    if (pos + 1 + len > end) return Err("dns: label runs past the end of its data");
    // Counts the length byte, the label and one byte kept free for the final zero, so the finished
    // name is at most 255 bytes.
    if (out.size() + 1 + len + 1 > kMaxName) return Err("dns: name longer than 255 bytes");
    out.append(reinterpret_cast<const char*>(&w[pos]), 1 + std::size_t(len));
    pos += 1 + std::size_t(len);
  }
}

// The length of the uncompressed name starting at d[at], or nothing where there is none.
std::optional<std::size_t> PlainNameLength(std::span<const uint8_t> d, std::size_t at) {
  // Nothing is copied. A label that runs past the data puts at beyond d.size(), which the next
  // turn catches before reading. For 3 'www' 0 the result is 5.
  const std::size_t start = at;
  for (;;) {
    if (at >= d.size()) return std::nullopt;
    const std::size_t len = d[at];
    if (len & 0xc0) return std::nullopt;
    if (at - start + 1 + len + (len ? 1 : 0) > kMaxName) return std::nullopt;
    at += 1 + len;
    if (len == 0) return at - start;
  }
}

// The name must fill the whole string: bytes after its final zero make this false, since
// Writer::Name would drop them.
bool IsPlainName(const WireName& n) {
  auto d = std::span(reinterpret_cast<const uint8_t*>(n.data()), n.size());
  auto len = PlainNameLength(d, 0);
  return len && *len == n.size();
}

Result<Question> ReadQuestion(std::span<const uint8_t> w, std::size_t& at) {
  auto name = ReadName(w, at, w.size());
  if (!name) return Err(name.error());
  if (at + 4 > w.size()) return Err("dns: question cut short");
  Question q{std::move(*name), Get16(w, at), Get16(w, at + 2)};
  at += 4;
  return q;
}

// Names inside the data are stored uncompressed, so rdata can be longer than the length on the
// wire. Pointers must be resolved here because their offsets mean nothing outside this message.
Result<Record> ReadRecord(std::span<const uint8_t> w, std::size_t& at) {
  auto name = ReadName(w, at, w.size());
  if (!name) return Err(name.error());
  if (at + 10 > w.size()) return Err("dns: record header cut short");
  Record rr{std::move(*name), Get16(w, at), Get16(w, at + 2), Get32(w, at + 4), {}};
  const std::size_t len = Get16(w, at + 8);
  at += 10;
  if (at + len > w.size()) return Err("dns: record data runs past the end");
  const std::size_t end = at + len;
  const Layout* layout = NameLayout(rr.type);
  // An empty record (as in dynamic updates) carries no names to expand.
  if (!layout || len == 0) {
    rr.rdata.assign(w.begin() + long(at), w.begin() + long(end));
    at = end;
    return rr;
  }
  if (at + layout->before > end) return Err("dns: record data cut short");
  rr.rdata.assign(w.begin() + long(at), w.begin() + long(at + layout->before));
  at += layout->before;
  for (int i = 0; i < layout->names; ++i) {
    auto n = ReadName(w, at, end);
    if (!n) return Err(n.error());
    rr.rdata.insert(rr.rdata.end(), n->begin(), n->end());
  }
  // ReadName leaves at no further than end, so the subtraction can't wrap. The rest must match
  // exactly: an MX has nothing left over, an SOA 20 bytes.
  if (end - at != layout->after) return Err("dns: record data of the wrong length");
  rr.rdata.insert(rr.rdata.end(), w.begin() + long(at), w.begin() + long(end));
  at = end;
  return rr;
}

// Writes the wire form, remembering where names were written so later ones can
// point at them.
class Writer {
 public:
  std::vector<uint8_t> out;

  void U16(uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  }
  void U32(uint32_t v) {
    U16(uint16_t(v >> 16));
    U16(uint16_t(v));
  }
  void Bytes(const uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); }

  // A name (well-formed wire form) with its longest already-written suffix as a pointer.
  void Name(std::string_view name, bool compress) {
    std::size_t i = 0;
    while (i < name.size() && name[i] != 0) {
      const std::string_view suffix = name.substr(i);
      if (compress) {
        // The match is on exact bytes, so names that differ only in letter case are written apart
        // and keep their spelling.
        if (auto it = seen_.find(std::string(suffix)); it != seen_.end()) {
          U16(uint16_t(0xc000 | it->second));
          return;
        }
        // A pointer holds 14 bits, so a suffix that starts at 0x4000 or later can't be a target
        // and is not remembered.
        if (out.size() < 0x4000) seen_.emplace(std::string(suffix), uint16_t(out.size()));
      }
      const std::size_t len = uint8_t(name[i]);
      Bytes(reinterpret_cast<const uint8_t*>(name.data() + i), 1 + len);
      i += 1 + len;
    }
    out.push_back(0);
  }

  // Compressible names are found again by walking the stored data with PlainNameLength, so the
  // data must already fit its layout. Other data goes out byte for byte, including that of types
  // such as SRV, whose names may not be compressed.
  void RecordData(const Record& rr) {
    const Layout* layout = NameLayout(rr.type);
    if (!layout || !layout->compress || rr.rdata.empty()) {
      Bytes(rr.rdata.data(), rr.rdata.size());
      return;
    }
    // Stored data of these types was laid out when it was read or made.
    std::span<const uint8_t> d(rr.rdata);
    std::size_t at = layout->before;
    Bytes(d.data(), at);
    for (int i = 0; i < layout->names; ++i) {
      const std::size_t len = PlainNameLength(d, at).value_or(0);
      Name(std::string_view(reinterpret_cast<const char*>(d.data() + at), len), true);
      at += len;
    }
    Bytes(d.data() + at, d.size() - at);
  }

 private:
  // Maps a suffix in wire form to its offset in out. Pointers count from the start of the message,
  // so out must begin with the header and a Writer must serve a single message.
  std::unordered_map<std::string, uint16_t> seen_;
};

// Whether data of a type with names is laid out as it must be (the names
// uncompressed), so that writing it can find them again.
bool DataFitsLayout(const Record& rr) {
  const Layout* layout = NameLayout(rr.type);
  if (!layout || rr.rdata.empty()) return true;
  std::span<const uint8_t> d(rr.rdata);
  if (d.size() < layout->before) return false;
  std::size_t at = layout->before;
  for (int i = 0; i < layout->names; ++i) {
    auto len = PlainNameLength(d, at);
    if (!len) return false;
    at += *len;
  }
  return d.size() - at == layout->after;
}

// --- text forms -------------------------------------------------------------

void AppendEscaped(std::string& out, uint8_t c, std::string_view specials) {
  // Space falls in this range and comes out as \032. The code is decimal and padded to three
  // digits, so a digit that follows isn't read as part of it. buf holds the backslash, three
  // digits and the terminator.
  if (c < 0x21 || c > 0x7e) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\%03u", unsigned(c));
    out += buf;
  } else if (specials.find(char(c)) != std::string_view::npos) {
    out += '\\';
    out += char(c);
  } else {
    out += char(c);
  }
}

// Reads one character of text, resolving \X and \DDD. False on a bad escape.
bool NextChar(std::string_view s, std::size_t& i, uint8_t& c) {
  if (s[i] != '\\') {
    c = uint8_t(s[i++]);
    return true;
  }
  if (i + 1 >= s.size()) return false;
  if (s[i + 1] >= '0' && s[i + 1] <= '9') {
    if (i + 4 > s.size()) return false;
    unsigned v = 0;
    for (std::size_t k = 1; k <= 3; ++k) {
      const char d = s[i + k];
      if (d < '0' || d > '9') return false;
      v = v * 10 + unsigned(d - '0');
    }
    if (v > 255) return false;
    c = uint8_t(v);
    i += 4;
    return true;
  }
  c = uint8_t(s[i + 1]);
  i += 2;
  return true;
}

// nullptr for a type with no name here. TypeFromText passes each number in its own list to this
// switch and needs a name back, so an entry taken out here must go there too.
const char* TypeName(uint16_t t) {
  switch (t) {
    case 1:
      return "A";
    case 2:
      return "NS";
    case 5:
      return "CNAME";
    case 6:
      return "SOA";
    case 12:
      return "PTR";
    case 15:
      return "MX";
    case 16:
      return "TXT";
    case 28:
      return "AAAA";
    case 33:
      return "SRV";
    case 41:
      return "OPT";
    case 65:
      return "HTTPS";
    case 250:
      return "TSIG";
    default:
      return nullptr;
  }
}

std::string TypeText(uint16_t t) {
  const char* n = TypeName(t);
  return n ? n : "TYPE" + std::to_string(t);
}

std::string ClassText(uint16_t c) {
  switch (c) {
    case 1:
      return "IN";
    case 3:
      return "CH";
    case 4:
      return "HS";
    default:
      return "CLASS" + std::to_string(c);
  }
}

// Plain decimal digits only: from_chars takes no plus sign, no space and, for an unsigned type, no
// minus sign, and the pointer check refuses trailing text. v may have been written even when the
// result is false, so use it only on true.
bool ParseNumber(std::string_view s, uint64_t max, uint64_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && v <= max;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(uint8_t(a[i])) != std::tolower(uint8_t(b[i]))) return false;
  return true;
}

std::optional<uint16_t> TypeFromText(std::string_view s) {
  for (uint16_t t : {1, 2, 5, 6, 12, 15, 16, 28, 33, 41, 65, 250})
    if (EqualsNoCase(s, TypeName(t))) return t;
  uint64_t v;
  if (s.size() > 4 && EqualsNoCase(s.substr(0, 4), "TYPE") && ParseNumber(s.substr(4), 65535, v))
    return uint16_t(v);
  return std::nullopt;
}

std::optional<uint16_t> ClassFromText(std::string_view s) {
  for (uint16_t c : {1, 3, 4})
    if (EqualsNoCase(s, ClassText(c))) return c;
  uint64_t v;
  if (s.size() > 5 && EqualsNoCase(s.substr(0, 5), "CLASS") && ParseNumber(s.substr(5), 65535, v))
    return uint16_t(v);
  return std::nullopt;
}

std::string Ipv4Text(const uint8_t* p) {
  return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." +
         std::to_string(p[3]);
}

// RFC 5952: lower-case hex groups, the first longest run of two or more zero groups as "::".
std::string Ipv6Text(const uint8_t* p) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = uint16_t(p[2 * i] << 8 | p[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly longer, so the first of equal runs wins: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i makes the last step over the run.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", unsigned(g[i]));
    out += buf;
  }
  return out;
}

bool ParseIpv4(std::string_view s, std::vector<uint8_t>& out) {
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = part < 3 ? s.find('.', start) : s.size();
    if (dot == std::string_view::npos) return false;
    const std::string_view d = s.substr(start, dot - start);
    uint64_t v;
    // Read as decimal even with leading zeros: 010 is 10.
    if (d.size() > 3 || !ParseNumber(d, 255, v)) return false;
    out.push_back(uint8_t(v));
    start = dot + 1;
  }
  return true;
}

bool ParseIpv6(std::string_view s, std::vector<uint8_t>& out) {
  // Groups before :: go to head and those after it to tail; the zeros that fill the space between
  // are added at the end.
  std::vector<uint16_t> head, tail;
  bool gap = false;
  std::size_t i = 0;
  if (s.substr(0, 2) == "::") {
    gap = true;
    i = 2;
  }
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && s[j] != ':') ++j;
    const std::string_view h = s.substr(i, j - i);
    // An empty group means a stray colon, such as a single one at the start or three in a row.
    if (h.empty() || h.size() > 4) return false;
    unsigned v = 0;
    for (char c : h) {
      const int d = std::isdigit(uint8_t(c)) ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
      if (d < 0) return false;
      v = v * 16 + unsigned(d);
    }
    (gap ? tail : head).push_back(uint16_t(v));
    if (j == s.size()) break;
    if (s.substr(j, 2) == "::") {
      if (gap) return false;
      gap = true;
      i = j + 2;
    } else {
      i = j + 1;
      if (i == s.size()) return false;  // a single trailing colon
    }
  }
  const std::size_t n = head.size() + tail.size();
  // With a gap at most 7 groups may be written, so :: stands for at least one; without a gap there
  // must be 8.
  if (gap ? n > 7 : n != 8) return false;
  std::vector<uint16_t> g = head;
  // For 2001:db8::1, head has 2 groups and tail 1, so head grows to 7 with five zeros and the tail
  // group becomes the eighth.
  g.resize(8 - tail.size(), 0);
  g.insert(g.end(), tail.begin(), tail.end());
  for (uint16_t v : g) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  }
  return true;
}

// The RFC 3597 form for data of unknown shape: the bytes 0a 00 00 01 give \# 4 0a000001, and empty
// data gives \# 0. DataFromText reads it back.
std::string GenericText(const std::vector<uint8_t>& d) {
  std::string out = "\\# " + std::to_string(d.size());
  if (!d.empty()) out += ' ';
  char buf[3];
  for (uint8_t b : d) {
    std::snprintf(buf, sizeof buf, "%02x", unsigned(b));
    out += buf;
  }
  return out;
}

// The data in zone-file text form, or nothing where it is not laid out as its type wants.
std::optional<std::string> DataText(const Record& rr) {
  const auto& d = rr.rdata;
  std::span<const uint8_t> s(d);
  // Moves at past the name; the cases then compare at with the size to refuse leftover bytes.
  auto name_at = [&](std::size_t& at) -> std::optional<std::string> {
    auto len = PlainNameLength(s, at);
    if (!len) return std::nullopt;
    WireName n(reinterpret_cast<const char*>(d.data() + at), *len);
    at += *len;
    return NameText(n);
  };
  switch (rr.type) {
    case kTypeA:
      if (d.size() != 4) return std::nullopt;
      return Ipv4Text(d.data());
    case kTypeAAAA:
      if (d.size() != 16) return std::nullopt;
      return Ipv6Text(d.data());
    case kTypeNS:
    case kTypeCNAME:
    case kTypePTR: {
      std::size_t at = 0;
      auto n = name_at(at);
      if (!n || at != d.size()) return std::nullopt;
      return n;
    }
    case kTypeMX: {
      if (d.size() < 3) return std::nullopt;
      std::size_t at = 2;
      auto n = name_at(at);
      if (!n || at != d.size()) return std::nullopt;
      return std::to_string(Get16(s, 0)) + " " + *n;
    }
    case kTypeSRV: {
      if (d.size() < 7) return std::nullopt;
      std::size_t at = 6;
      auto n = name_at(at);
      if (!n || at != d.size()) return std::nullopt;
      return std::to_string(Get16(s, 0)) + " " + std::to_string(Get16(s, 2)) + " " +
             std::to_string(Get16(s, 4)) + " " + *n;
    }
    case kTypeTXT: {
      // Without this, empty data would give an empty text rather than the generic \# 0.
      if (d.empty()) return std::nullopt;
      std::string out;
      for (std::size_t at = 0; at < d.size();) {
        const std::size_t len = d[at];
        if (at + 1 + len > d.size()) return std::nullopt;
        if (!out.empty()) out += ' ';
        out += '"';
        for (std::size_t k = 0; k < len; ++k) {
          const uint8_t c = d[at + 1 + k];
          // Spaces stay readable inside quotes.
          if (c == ' ')
            out += ' ';
          else
            AppendEscaped(out, c, "\"\\");
        }
        out += '"';
        at += 1 + len;
      }
      return out;
    }
    default:
      return std::nullopt;
  }
}

// Splits zone-file text into words; a quoted string is one word (its quotes
// kept so it can be told apart), a backslash keeps the next character in the word.
std::optional<std::vector<std::string>> Words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::isspace(uint8_t(s[i]))) {
      ++i;
      continue;
    }
    std::string w;
    const bool quoted = s[i] == '"';
    if (quoted) w += s[i++];
    while (i < s.size()) {
      const char c = s[i];
      if (quoted ? c == '"' : std::isspace(uint8_t(c)) != 0) break;
      if (c == '\\') {
        if (i + 1 >= s.size()) return std::nullopt;
        // The backslash stays in the word for NextChar to resolve later; taking the next character
        // along with it keeps an escaped quote or space from ending the word.
        w += c;
        ++i;
      }
      w += s[i++];
    }
    if (quoted) {
      if (i >= s.size()) return std::nullopt;  // no closing quote
      w += s[i++];
    }
    out.push_back(std::move(w));
  }
  return out;
}

bool ParseHex(std::string_view s, std::vector<uint8_t>& out) {
  if (s.size() % 2) return false;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    for (char c : s.substr(i, 2)) {
      const int d = std::isdigit(uint8_t(c)) ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
      if (d < 0) return false;
      v = v * 16 + unsigned(d);
    }
    out.push_back(uint8_t(v));
  }
  return true;
}

// w holds the words after the type. The lambdas append wire bytes to d and return false on bad
// text. Names are taken as complete, with or without a final dot, as no origin is known here.
Result<std::vector<uint8_t>> DataFromText(uint16_t type, std::span<const std::string> w) {
  std::vector<uint8_t> d;
  const std::string type_text = TypeText(type);
  auto bad = [&] { return Err("dns: bad " + type_text + " record data"); };
  // Accepted for every type, also those with a text form of their own. The digits may be split
  // over several words, and their count must match the stated length.
  if (!w.empty() && w[0] == "\\#") {
    uint64_t len;
    if (w.size() < 2 || !ParseNumber(w[1], 65535, len)) return bad();
    std::string hex;
    for (std::size_t i = 2; i < w.size(); ++i) hex += w[i];
    if (!ParseHex(hex, d) || d.size() != len) return bad();
    return d;
  }
  auto name = [&](const std::string& s) -> bool {
    auto n = NameFromText(s);
    if (!n) return false;
    d.insert(d.end(), n->begin(), n->end());
    return true;
  };
  auto u16 = [&](const std::string& s) -> bool {
    uint64_t v;
    if (!ParseNumber(s, 65535, v)) return false;
    d.push_back(uint8_t(v >> 8));
    d.push_back(uint8_t(v));
    return true;
  };
  switch (type) {
    case kTypeA:
      if (w.size() != 1 || !ParseIpv4(w[0], d)) return bad();
      return d;
    case kTypeAAAA:
      if (w.size() != 1 || !ParseIpv6(w[0], d)) return bad();
      return d;
    case kTypeNS:
    case kTypeCNAME:
    case kTypePTR:
      if (w.size() != 1 || !name(w[0])) return bad();
      return d;
    case kTypeMX:
      if (w.size() != 2 || !u16(w[0]) || !name(w[1])) return bad();
      return d;
    case kTypeSRV:
      if (w.size() != 4 || !u16(w[0]) || !u16(w[1]) || !u16(w[2]) || !name(w[3])) return bad();
      return d;
    case kTypeTXT:
      if (w.empty()) return bad();
      for (const auto& word : w) {
        std::string_view s = word;
        // Words only returns a word that opens with a quote if it also ends with one, so both can
        // be cut off.
        if (s.size() >= 2 && s.front() == '"') s = s.substr(1, s.size() - 2);
        std::string text;
        for (std::size_t i = 0; i < s.size();) {
          uint8_t c;
          if (!NextChar(s, i, c)) return bad();
          text += char(c);
        }
        // Measured after the escapes are resolved, since the limit comes from the single length
        // byte: the text ab becomes 2 'a' 'b'.
        if (text.size() > 255) return bad();
        d.push_back(uint8_t(text.size()));
        d.insert(d.end(), text.begin(), text.end());
      }
      return d;
    default:
      return Err("dns: no text form for " + type_text + " record data here (use \\# length hex)");
  }
}

}  // namespace

// Each label is followed by a dot, so the result is absolute. A dot inside a label is escaped,
// which lets NameFromText tell it from a separator.
std::string NameText(const WireName& name) {
  if (name.empty() || name[0] == 0) return ".";
  std::string out;
  for (std::size_t i = 0; i < name.size() && name[i] != 0;) {
    const std::size_t len = uint8_t(name[i]);
    for (std::size_t k = 1; k <= len && i + k < name.size(); ++k)
      AppendEscaped(out, uint8_t(name[i + k]), ".;()\\\"@$");
    out += '.';
    i += 1 + len;
  }
  return out;
}

Result<WireName> NameFromText(std::string_view text) {
  if (text == ".") return WireName(1, '\0');
  if (text.empty()) return Err("dns: empty domain name");
  // With or without a final dot, example.com becomes 7 'example' 3 'com' 0, which is 13 bytes.
  WireName out;
  std::string label;
  auto close_label = [&]() -> bool {
    // Refuses the empty label of a..b or of a leading dot, as a zero length byte would end the
    // name early.
    if (label.empty() || label.size() > kMaxLabel) return false;
    out += char(label.size());
    out += label;
    label.clear();
    return true;
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '.') {
      if (!close_label()) return Err("dns: bad domain name " + std::string(text));
      ++i;
      continue;
    }
    uint8_t c;
    if (!NextChar(text, i, c)) return Err("dns: bad escape in domain name " + std::string(text));
    label += char(c);
  }
  if (!label.empty() && !close_label()) return Err("dns: bad domain name " + std::string(text));
  out += '\0';
  if (out.size() > kMaxName) return Err("dns: domain name longer than 255 bytes");
  return out;
}

std::string RecordText(const Record& rr) {
  auto data = DataText(rr);
  return NameText(rr.name) + "\t" + std::to_string(rr.ttl) + "\t" + ClassText(rr.klass) + "\t" +
         TypeText(rr.type) + "\t" + (data ? *data : GenericText(rr.rdata));
}

Result<Record> RecordFromText(std::string_view text) {
  auto words = Words(text);
  if (!words) return Err("dns: unbalanced quote or escape in record");
  auto& w = *words;
  if (w.empty()) return Err("dns: empty record");
  auto owner = NameFromText(w[0]);
  if (!owner) return Err(owner.error());
  Record rr{std::move(*owner), 0, kClassIN, kDefaultTtl, {}};
  std::size_t i = 1;
  bool have_ttl = false, have_class = false;
  for (; i < w.size(); ++i) {
    uint64_t ttl;
    if (!have_ttl && ParseNumber(w[i], 0xffffffff, ttl)) {
      rr.ttl = uint32_t(ttl);
      have_ttl = true;
    } else if (auto c = !have_class ? ClassFromText(w[i]) : std::nullopt) {
      rr.klass = *c;
      have_class = true;
    } else {
      break;
    }
  }
  if (i >= w.size()) return Err("dns: record without a type");
  auto type = TypeFromText(w[i]);
  if (!type) return Err("dns: unknown record type " + w[i]);
  rr.type = *type;
  auto data = DataFromText(rr.type, std::span<const std::string>(w).subspan(i + 1));
  if (!data) return Err(data.error());
  rr.rdata = std::move(*data);
  // Needed for the \# form, whose bytes have not been checked against the type's layout.
  if (!DataFitsLayout(rr)) return Err("dns: bad " + TypeText(rr.type) + " record data");
  return rr;
}

Result<Message> Message::Parse(std::span<const uint8_t> w) {
  if (w.size() < kHeaderSize) return Err("dns: message shorter than its header");
  if (w.size() > kMaxMessage) return Err("dns: message longer than 65535 bytes");
  Message m;
  m.valid_ = true;
  m.id_ = Get16(w, 0);
  const uint16_t word = Get16(w, 2);
  // For the word 0x8183, flags_ becomes 0x8180, opcode_ 0 and rcode_ 3.
  m.flags_ = word & kFlagMask;
  m.opcode_ = uint8_t(word >> 11 & 0x0f);
  m.rcode_ = uint8_t(word & 0x0f);
  // The counts are only claims: one larger than the data makes a read fail at the end of the
  // bytes, and no memory is reserved from it.
  const std::size_t qd = Get16(w, 4), an = Get16(w, 6), ns = Get16(w, 8), ar = Get16(w, 10);
  std::size_t at = kHeaderSize;
  for (std::size_t i = 0; i < qd; ++i) {
    auto q = ReadQuestion(w, at);
    if (!q) return Err(q.error());
    m.questions_.push_back(std::move(*q));
  }
  int tsig = 0;
  for (auto [count, list] :
       {std::pair{an, &m.answers_}, std::pair{ns, &m.authority_}, std::pair{ar, &m.additional_}}) {
    for (std::size_t i = 0; i < count; ++i) {
      auto rr = ReadRecord(w, at);
      if (!rr) return Err(rr.error());
      if (rr->type == kTypeTSIG && list == &m.additional_ && ++tsig > 1)
        // A signed message has one signature, last; two is a forgery or a fault.
        return Err("dns: more than one TSIG record");
      list->push_back(std::move(*rr));
    }
  }
  // Bytes after the counted records are ignored, as by most resolvers.
  return m;
}

Message Message::New(uint16_t id, uint16_t flags, uint8_t opcode, uint8_t rcode) {
  Message m;
  m.valid_ = true;
  m.id_ = id;
  // Masking keeps the three parts in separate bits, which Pack relies on when it ORs them
  // together.
  m.flags_ = flags & kFlagMask;
  m.opcode_ = opcode & 0x0f;
  m.rcode_ = rcode & 0x0f;
  return m;
}

Result<Message> Message::NewQuery(std::string_view name, uint16_t qtype, uint16_t id) {
  auto n = NameFromText(name);
  if (!n) return Err(n.error());
  Message m = New(id, kFlagRD);
  m.questions_.push_back(Question{std::move(*n), qtype, kClassIN});
  return m;
}

Message Message::ReplyTo(const Message& query, uint8_t rcode) {
  // Starts from a full copy, so the reply carries the query's id and questions, which a client
  // matches it by, along with its records. An invalid query gives an invalid reply, which Pack
  // refuses.
  Message r = query.Clone();
  if (!r.valid_) return r;
  r.flags_ |= kFlagQR | kFlagRA;
  r.SetRcode(rcode);
  return r;
}

Result<std::vector<uint8_t>> Message::Pack() const {
  if (!valid_) return Err("dns: empty message");
  // The header counts are 16 bits wide, and a longer list would wrap in the casts below.
  for (const auto* list : {&answers_, &authority_, &additional_})
    if (list->size() > 0xffff) return Err("dns: too many records");
  if (questions_.size() > 0xffff) return Err("dns: too many questions");
  Writer w;
  w.out.reserve(512);
  w.U16(id_);
  w.U16(uint16_t(flags_ | opcode_ << 11 | rcode_));
  w.U16(uint16_t(questions_.size()));
  w.U16(uint16_t(answers_.size()));
  w.U16(uint16_t(authority_.size()));
  w.U16(uint16_t(additional_.size()));
  for (const auto& q : questions_) {
    w.Name(q.name, true);
    w.U16(q.type);
    w.U16(q.klass);
    if (w.out.size() > kMaxMessage) return Err("dns: message longer than 65535 bytes");
  }
  for (const auto* list : {&answers_, &authority_, &additional_}) {
    for (const auto& rr : *list) {
      w.Name(rr.name, true);
      w.U16(rr.type);
      w.U16(rr.klass);
      w.U32(rr.ttl);
      const std::size_t len_at = w.out.size();
      // A placeholder: the data length isn't known until the names have been compressed. The two
      // bytes at len_at are filled in below, and the 2 subtracted there stands for them.
      w.U16(0);
      w.RecordData(rr);
      const std::size_t len = w.out.size() - len_at - 2;
      if (len > 0xffff || w.out.size() > kMaxMessage)
        return Err("dns: message longer than 65535 bytes");
      w.out[len_at] = uint8_t(len >> 8);
      w.out[len_at + 1] = uint8_t(len);
    }
  }
  return std::move(w.out);
}

// A new field of Message must be copied here too, or replies made by ReplyTo would lose it.
Message Message::Clone() const {
  Message m;
  m.valid_ = valid_;
  m.id_ = id_;
  m.flags_ = flags_;
  m.opcode_ = opcode_;
  m.rcode_ = rcode_;
  m.questions_ = questions_;
  m.answers_ = answers_;
  m.authority_ = authority_;
  m.additional_ = additional_;
  return m;
}

// An empty string means there is no such question, whereas the root name gives a single dot.
std::string Message::QuestionName(std::size_t i) const {
  return i < questions_.size() ? NameText(questions_[i].name) : std::string();
}

uint16_t Message::QuestionType(std::size_t i) const {
  return i < questions_.size() ? questions_[i].type : 0;
}

Result<void> Message::AddQuestion(Question q) {
  // Writer::Name follows the length bytes as they stand, so a malformed name has to be stopped
  // before it is stored.
  if (!IsPlainName(q.name)) return Err("dns: bad domain name in question");
  questions_.push_back(std::move(q));
  return {};
}

const std::vector<Record>& Message::Records(Section s) const {
  switch (s) {
    case Section::kAnswer:
      return answers_;
    case Section::kAuthority:
      return authority_;
    default:
      return additional_;
  }
}

Result<void> Message::AddRecord(Section s, Record rr) {
  // Both checks come before the record is stored, so a refused record leaves the message as it was
  // and Pack can find the names in the data again.
  if (!IsPlainName(rr.name)) return Err("dns: bad domain name in record");
  if (!DataFitsLayout(rr)) return Err("dns: bad " + TypeText(rr.type) + " record data");
  switch (s) {
    case Section::kAnswer:
      answers_.push_back(std::move(rr));
      break;
    case Section::kAuthority:
      authority_.push_back(std::move(rr));
      break;
    default:
      additional_.push_back(std::move(rr));
      break;
  }
  return {};
}

std::vector<uint32_t> Message::AnswerTtls() const {
  std::vector<uint32_t> out;
  for (const auto& rr : answers_) out.push_back(rr.ttl);
  return out;
}

std::vector<std::string> Message::AnswerTexts() const {
  std::vector<std::string> out;
  for (const auto& rr : answers_) out.push_back(RecordText(rr));
  return out;
}

Result<void> Message::AddAnswer(std::string_view text) {
  if (!valid_) return Err("dns: empty message");
  auto rr = RecordFromText(text);
  if (!rr) return Err(rr.error());
  return AddRecord(Section::kAnswer, std::move(*rr));
}

}  // namespace zv::dns
