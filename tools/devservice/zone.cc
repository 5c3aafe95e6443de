#include "devservice/zone.h"

#include <fmt/format.h>

#include <charconv>

#include "base/files.h"
#include "base/text.h"
#include "dns/name.h"
#include "net/address.h"

namespace vorel::devservice {
namespace {

constexpr size_t kFileLimit = 16 << 20;  // a blocklist of a few hundred thousand names still fits

// Calls `line` for each line with its 1-based number, comments and surrounding space removed,
// skipping empty lines; stops at the first error, which is wrapped with the line number.
template <typename F>
Error eachLine(std::string_view text, F&& line) {
  int number = 0;
  while (!text.empty()) {
    ++number;
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // A '#' inside a quoted TXT value is data, not a comment.
    bool quoted = false;
    size_t cut = raw.size();
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '"') quoted = !quoted;
      if (raw[i] == '#' && !quoted) {
        cut = i;
        break;
      }
    }
    std::string_view content = trimSpace(raw.substr(0, cut));
    if (content.empty()) continue;
    if (Error err = line(content)) return wrapf(err, "line {}: {}", number, err);
  }
  return Error();
}

// Splits a zone line into fields at white space; a field in double quotes keeps its spaces.
Result<std::vector<std::string>> fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    if (line[i] == '"') {
      size_t close = line.find('"', i + 1);
      if (close == std::string_view::npos) return makeError("unterminated quoted value");
      out.emplace_back(line.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    size_t end = line.find_first_of(" \t\r", i);
    if (end == std::string_view::npos) end = line.size();
    out.emplace_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

std::vector<uint8_t> nameWire(std::string_view canonical) {
  std::vector<uint8_t> out;
  (void)dns::appendNameFromText(canonical, out);  // validated by canonicalName already
  return out;
}

// TXT data: the value cut into character strings of at most 255 bytes (an empty value is one
// empty string).
std::vector<uint8_t> txtData(std::string_view value) {
  std::vector<uint8_t> out;
  do {
    std::string_view piece = value.substr(0, 255);
    out.push_back(static_cast<uint8_t>(piece.size()));
    out.insert(out.end(), piece.begin(), piece.end());
    value.remove_prefix(piece.size());
  } while (!value.empty());
  return out;
}

}  // namespace

Result<std::string> canonicalName(std::string_view text) {
  std::string name = toLower(trimSpace(text));
  if (name.empty()) return makeError("empty name");
  // The root would stand for every name at once; no list or zone of ours means that.
  if (name == ".") return makeError("the root name is not allowed");
  if (name.back() != '.') name += '.';
  std::vector<uint8_t> wire;
  if (Error err = dns::appendNameFromText(name, wire)) return wrapf(err, "name {}: {}", quote(text), err);
  return name;
}

Result<Blocklist> Blocklist::parse(std::string_view text) {
  Blocklist list;
  Error err = eachLine(text, [&](std::string_view line) -> Error {
    if (line.find_first_of(" \t") != std::string_view::npos) {
      return errorf("one name per line, got {}", quote(line));
    }
    auto name = canonicalName(line);
    if (!name) return name.error();
    list.names_.insert(std::move(*name));
    return Error();
  });
  if (err) return err;
  return list;
}

Result<Blocklist> Blocklist::load(const std::string& path) {
  auto text = readFile(path, kFileLimit);
  if (!text) return wrapf(text.error(), "blocklist {}: {}", path, text.error());
  auto list = parse(*text);
  if (!list) return wrapf(list.error(), "blocklist {}: {}", path, list.error());
  return list;
}

std::optional<std::string> Blocklist::listedAs(std::string_view name) const {
  // Try the name, then each parent: "a.b.example." → "b.example." → "example." → ".".
  for (;;) {
    if (auto it = names_.find(std::string(name)); it != names_.end()) return *it;
    size_t dot = name.find('.');
    if (dot == std::string_view::npos || dot + 1 >= name.size()) return std::nullopt;
    name.remove_prefix(dot + 1);
  }
}

Result<Zone> Zone::parse(std::string_view text) {
  Zone zone;
  Error err = eachLine(text, [&](std::string_view line) -> Error {
    auto f = fields(line);
    if (!f) return f.error();
    if (f->size() < 3 || f->size() > 4) return errorf("want: name TYPE value [ttl], got {}", quote(line));
    auto name = canonicalName((*f)[0]);
    if (!name) return name.error();
    const std::string type = toLower((*f)[1]);
    const std::string& value = (*f)[2];
    if (type != "a" && type != "aaaa" && type != "cname" && type != "txt") {
      return errorf("unsupported type {} (A, AAAA, CNAME, TXT)", quote((*f)[1]));
    }
    Rr rr{0, kDefaultTtl, {}, {}};
    if (f->size() == 4) {
      const std::string& t = (*f)[3];
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), rr.ttl);
      if (ec != std::errc() || end != t.data() + t.size()) return errorf("bad ttl {}", quote(t));
    }
    if (type == "a" || type == "aaaa") {
      auto ip = net::parseIp(value);
      if (!ip || ip->is_v4() != (type == "a")) return errorf("bad {} address {}", (*f)[1], quote(value));
      if (ip->is_v4()) {
        auto b = ip->to_v4().to_bytes();
        rr.rdata.assign(b.begin(), b.end());
      } else {
        auto b = ip->to_v6().to_bytes();
        rr.rdata.assign(b.begin(), b.end());
      }
      rr.type = type == "a" ? dns::type::kA : dns::type::kAAAA;
    } else if (type == "cname") {
      auto target = canonicalName(value);
      if (!target) return target.error();
      rr.type = dns::type::kCNAME;
      rr.rdata = nameWire(*target);
      rr.target = *target;
    } else {
      rr.type = dns::type::kTXT;
      rr.rdata = txtData(value);
    }
    zone.names_[*name].push_back(std::move(rr));
    return Error();
  });
  if (err) return err;
  return zone;
}

Result<Zone> Zone::load(const std::string& path) {
  auto text = readFile(path, kFileLimit);
  if (!text) return wrapf(text.error(), "zone {}: {}", path, text.error());
  auto zone = parse(*text);
  if (!zone) return wrapf(zone.error(), "zone {}: {}", path, zone.error());
  return zone;
}

std::optional<dns::Bytes> Zone::answer(const dns::Message& query) const {
  std::string name = query.questionName();
  auto it = names_.find(name);
  if (it == names_.end()) return std::nullopt;
  const uint16_t qtype = query.question().type;
  dns::ReplyBuilder reply(query);
  reply.setFlag(dns::flag::kAA, true).setFlag(dns::flag::kRA, true);
  for (int step = 0; step < kMaxChain && it != names_.end(); ++step) {
    const Rr* cname = nullptr;
    bool matched = false;
    for (const Rr& rr : it->second) {
      if (rr.type == qtype) {
        (void)reply.addRecord(dns::Section::kAnswer, it->first, rr.type, dns::klass::kIN, rr.ttl, rr.rdata);
        matched = true;
      } else if (rr.type == dns::type::kCNAME) {
        cname = &rr;
      }
    }
    if (matched || !cname) break;
    (void)reply.addRecord(dns::Section::kAnswer, it->first, cname->type, dns::klass::kIN, cname->ttl, cname->rdata);
    // A target outside the zone is left to the asker's resolver, as an authoritative server would.
    it = names_.find(cname->target);
  }
  return std::move(reply).finish();
}

}  // namespace vorel::devservice
