// zorvik-routegen: writes the two binary smart-route files from text lists.
//
//   zorvik-routegen cidr   <networks.txt> <out.bin>
//   zorvik-routegen ranges <ranges.csv>   <out.bin> --country CC
//   zorvik-routegen domain <names.txt>    <out.bin> [--digest <32 hex digits>]
//
// Text lists hold one entry per line; blank lines and lines starting with '#'
// are skipped. Networks are a.b.c.d/n (a bare address means /32). Names are
// written lower-cased (lookups lower-case the query), bare or with one leading
// dot. The domain list's digest is the MD5 of its count and entries unless one
// is given. A range list is CSV of IPv4 "first,last,country" rows (inclusive
// ranges, as IP-to-country data sets publish them): the rows of one country
// are merged and written as the fewest networks that cover exactly them.
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "policyroute/cidr_file.h"
#include "policyroute/domain_file.h"

using namespace zv::policyroute;

namespace {

// Returns 2, the status for a wrong command line, so that callers can write `return Usage();`.
// Unreadable input, bad lines and failed writes end with 1 instead.
int Usage() {
  std::cerr << "usage: zorvik-routegen cidr <networks.txt> <out.bin>\n"
               "       zorvik-routegen ranges <ranges.csv> <out.bin> --country CC\n"
               "       zorvik-routegen domain <names.txt> <out.bin> [--digest <32 hex digits>]\n";
  return 2;
}

// Appends the trimmed entries to `out` in file order. False means only that the file could not be
// opened; a file with nothing but blanks and comments gives true and adds nothing.
bool ReadLines(const std::string& path, std::vector<std::string>& out) {
  std::ifstream f(path);
  if (!f) return false;
  std::string line;
  while (std::getline(f, line)) {
    // Counting '\r' as blank lets lists with CRLF line ends parse like those with LF.
    auto b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos || line[b] == '#') continue;
    auto e = line.find_last_not_of(" \t\r");
    out.push_back(line.substr(b, e - b + 1));
  }
  return true;
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Binary mode matters because the bytes may include 0x0A, which a text stream expands on some
  // platforms.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(f);
}

// On false, `e` may already hold some address bytes, so the caller must drop it.
bool ParseNetwork(const std::string& s, CidrEntry& e) {
  auto slash = s.find('/');
  // Without a slash `find` gives npos, and `substr(0, npos)` takes the whole string, leaving the
  // prefix at 32.
  std::string addr = s.substr(0, slash);
  int prefix = 32;
  if (slash != std::string::npos) {
    auto p = s.substr(slash + 1);
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
    // The pointer test demands that the whole text was a number: "24x" stops early and is refused,
    // and an empty prefix fails with an error code.
    if (ec != std::errc() || ptr != p.data() + p.size() || prefix < 0 || prefix > 32) return false;
  }
  unsigned a[4];
  char tail;
  if (std::sscanf(addr.c_str(), "%u.%u.%u.%u%c", &a[0], &a[1], &a[2], &a[3], &tail) != 4)
    return false;
  for (int i = 0; i < 4; ++i) {
    if (a[i] > 255) return false;
    e.network[i] = uint8_t(a[i]);
  }
  e.prefix = uint8_t(prefix);
  return true;
}

bool ParseDigest(const std::string& hex, Digest& d) {
  // The length test comes first because the loop reads pairs by position, up to characters 30 and
  // 31.
  if (hex.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    unsigned v;
    auto [ptr, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
    // Both characters of a pair must be consumed; "1g" would otherwise pass as 1.
    if (ec != std::errc() || ptr != hex.data() + 2 * i + 2) return false;
    d[i] = uint8_t(v);
  }
  return true;
}

std::optional<uint32_t> ParseIPv4(const std::string& s) {
  unsigned a[4];
  char tail;
  if (std::sscanf(s.c_str(), "%u.%u.%u.%u%c", &a[0], &a[1], &a[2], &a[3], &tail) != 4) return std::nullopt;
  uint32_t v = 0;
  for (unsigned x : a) {
    if (x > 255) return std::nullopt;
    v = (v << 8) | x;
  }
  return v;
}

// The fewest prefix-aligned networks that cover [first, last] exactly.
void RangeToNetworks(uint64_t first, uint64_t last, std::vector<CidrEntry>& out) {
  while (first <= last) {
    int prefix = 32;
    // Grow the block while it stays aligned at `first` and inside the range.
    while (prefix > 0) {
      uint64_t size = uint64_t(1) << (32 - (prefix - 1));
      if (first % size != 0 || first + size - 1 > last) break;
      --prefix;
    }
    CidrEntry e;
    for (int i = 0; i < 4; ++i) e.network[i] = uint8_t(first >> (24 - 8 * i));
    e.prefix = uint8_t(prefix);
    out.push_back(e);
    first += uint64_t(1) << (32 - prefix);
  }
}

Digest Md5(std::span<const uint8_t> bytes) {
  Digest d{};
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_md5(), nullptr);
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const std::string kind = argv[1], in = argv[2], out = argv[3];
  std::vector<std::string> lines;
  // The input is read before the kind is looked at, so an unreadable file is reported even when
  // the kind is unknown.
  if (!ReadLines(in, lines)) {
    std::cerr << "cannot read " << in << "\n";
    return 1;
  }
  if (kind == "cidr") {
    if (argc != 4) return Usage();
    std::vector<CidrEntry> entries;
    // Every line is parsed before the output is opened, so a bad line leaves an existing output
    // file untouched.
    for (const auto& l : lines) {
      CidrEntry e;
      if (!ParseNetwork(l, e)) {
        std::cerr << in << ": not a network: " << l << "\n";
        return 1;
      }
      entries.push_back(e);
    }
    if (!WriteBytes(out, EncodeCidrFile(entries))) {
      std::cerr << "cannot write " << out << "\n";
      return 1;
    }
    std::cout << "wrote " << entries.size() << " networks to " << out << "\n";
    return 0;
  }
  if (kind == "ranges") {
    if (argc != 6 || std::string(argv[4]) != "--country") return Usage();
    const std::string country = argv[5];
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::size_t lineno = 0;
    for (const auto& l : lines) {
      ++lineno;
      std::vector<std::string> f;
      std::stringstream ss(l);
      // Columns after the third are split off but ignored. No field comes out after a final comma,
      // so "a,b," counts as two and is refused below.
      for (std::string part; std::getline(ss, part, ',');) f.push_back(part);
      if (f.size() < 3) {
        std::cerr << in << ":" << lineno << ": not first,last,country: " << l << "\n";
        return 1;
      }
      // An exact, case-sensitive match, made before the addresses are parsed: rows of other
      // countries may hold anything in their first two columns.
      if (f[2] != country) continue;
      auto a = ParseIPv4(f[0]), b = ParseIPv4(f[1]);
      if (!a || !b || *a > *b) {
        std::cerr << in << ":" << lineno << ": not an IPv4 range: " << l << "\n";
        return 1;
      }
      ranges.emplace_back(*a, *b);
    }
    if (ranges.empty()) {
      std::cerr << in << ": no range of country " << country << "\n";
      return 1;
    }
    // Merging looks only at the last merged range, which works only when the ranges come in order
    // of their first address.
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (auto r : ranges) {
      if (!merged.empty() && r.first <= merged.back().second + 1)
        merged.back().second = std::max(merged.back().second, r.second);
      else
        merged.push_back(r);
    }
    std::vector<CidrEntry> entries;
    // Merged ranges have gaps between them, so splitting each on its own still gives the fewest
    // networks overall.
    for (auto [a, b] : merged) RangeToNetworks(a, b, entries);
    if (!WriteBytes(out, EncodeCidrFile(entries))) {
      std::cerr << "cannot write " << out << "\n";
      return 1;
    }
    std::cout << "wrote " << entries.size() << " networks (" << ranges.size() << " " << country << " ranges) to "
              << out << "\n";
    return 0;
  }
  if (kind == "domain") {
    std::optional<Digest> given;
    if (argc == 6 && std::string(argv[4]) == "--digest") {
      Digest d;
      if (!ParseDigest(argv[5], d)) {
        std::cerr << "--digest wants 32 hex digits\n";
        return 2;
      }
      given = d;
    } else if (argc != 4) {
      return Usage();
    }
    for (auto& n : lines) {
      // The lambda takes unsigned char because `tolower` is undefined for negative values, which
      // bytes above 127 can be as plain char. Lower-casing before the digest makes lists that
      // differ only in case hash alike.
      std::transform(n.begin(), n.end(), n.begin(),
                     [](unsigned char c) { return char(std::tolower(c)); });
      if (n.size() > 511) {
        std::cerr << in << ": name longer than 511 bytes: " << n.substr(0, 40) << "...\n";
        return 1;
      }
    }
    auto body = EncodeDomainList(Digest{}, lines);
    // The body is encoded first because the hash runs over its encoded form, leaving out the
    // leading kDigestSize bytes that the copy below fills in. A given digest is written as it is,
    // without comparing it to the names.
    const Digest digest = given ? *given : Md5(std::span(body).subspan(kDigestSize));
    std::copy(digest.begin(), digest.end(), body.begin());
    if (!WriteBytes(out, body)) {
      std::cerr << "cannot write " << out << "\n";
      return 1;
    }
    std::cout << "wrote " << lines.size() << " names to " << out << " (digest " << HexText(digest)
              << ")\n";
    return 0;
  }
  return Usage();
}
