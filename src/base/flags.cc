/*
 * Registers typed flags, fills them from a command line and prints their listing. The add
 * functions store a default and return a pointer to the value, which parse later overwrites in
 * place through setValue. So flags are added first, then parsed, and only then are the pointers
 * read. parseOrExit turns a parse failure into a message and an exit status.
 */
#include "base/flags.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/os.h"
#include "base/text.h"

namespace vorel {

// Each Flag is allocated on its own, so the pointers returned to callers stay valid as more flags
// are added. Names must be distinct: adding one again destroys the earlier Flag and the value its
// pointer refers to.
FlagSet::Flag& FlagSet::add(const std::string& name, Kind kind, std::string usage, std::string def) {
  auto flag = std::make_unique<Flag>();
  flag->kind = kind;
  flag->usage = std::move(usage);
  flag->def = std::move(def);
  Flag& ref = *flag;
  flags_[name] = std::move(flag);
  return ref;
}

std::string* FlagSet::addString(const std::string& name, std::string def, std::string usage) {
  // The default is copied here, as text for the listing, and moved into the value only on the next
  // line; the order matters.
  Flag& f = add(name, Kind::kString, std::move(usage), def);
  f.str = std::move(def);
  return &f.str;
}

bool* FlagSet::addBool(const std::string& name, bool def, std::string usage) {
  Flag& f = add(name, Kind::kBool, std::move(usage), def ? "true" : "false");
  f.boolean = def;
  return &f.boolean;
}

int64_t* FlagSet::addInt(const std::string& name, int64_t def, std::string usage) {
  Flag& f = add(name, Kind::kInt, std::move(usage), std::to_string(def));
  f.integer = def;
  return &f.integer;
}

static Error usageError(std::string text, bool help = false) {
  return makeTypedError<FlagError>(std::move(text), help);
}

// The flag is marked as set only once its value is accepted; a rejected value returns early and
// leaves the old one in place.
Error FlagSet::setValue(const std::string& name, Flag& flag, const std::string& value) {
  switch (flag.kind) {
    case Kind::kString:
      flag.str = value;
      break;
    case Kind::kBool:
      if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
          value == "True") {
        flag.boolean = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "false" ||
                 value == "FALSE" || value == "False") {
        flag.boolean = false;
      } else {
        return usageError(fmt::format("invalid boolean value {} for -{}: parse error", quote(value), name));
      }
      break;
    case Kind::kInt: {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // The number must fill the whole value: "12x" stops at the x and is refused, as are an empty
      // value and one outside the 64-bit range.
      if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
        return usageError(fmt::format("invalid value {} for flag -{}: parse error", quote(value), name));
      }
      flag.integer = v;
      break;
    }
  }
  flag.set = true;
  return Error();
}

// Works left to right with i at the next unread argument. The set marks are not cleared at the
// start, so a second call on the same FlagSet refuses flags the first one took. When an error is
// returned, flags before it already hold their new values.
Result<std::vector<std::string>> FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A negative number in a positional place, such as "-5", is read as a flag name unless "--"
    // comes before it.
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone and non-flags end the flags
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags and is consumed
      ++i;
      break;
    }
    std::string body = arg.substr(dashes);
    // Catches "---x", which leaves "-x" after two dashes, and "-=v", which has no name.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return usageError("bad flag syntax: " + arg);
    }
    ++i;
    std::string name = body;
    std::string value;
    bool hasValue = false;
    // Only the first '=' splits: "-a=b=c" gives a the value "b=c". "-a=" counts as an empty value,
    // so the next argument is not taken.
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the lookup fails, so a set that defines its own h or help flag handles
      // it as usual.
      if (name == "h" || name == "help") return usageError("flag: help requested", true);
      return usageError("flag provided but not defined: -" + name);
    }
    Flag& flag = *it->second;
    // The last one would win silently; two different codes or servers are a typing mistake worth
    // pointing out rather than guessing which one was meant.
    if (flag.set) return usageError("flag given twice: -" + name);
    // A boolean does not take the next argument: "-v false" sets v to true, and "false" becomes
    // the first positional argument.
    if (flag.kind == Kind::kBool && !hasValue) {
      value = "true";
    } else if (!hasValue) {
      if (i >= args.size()) return usageError("flag needs an argument: -" + name);
      // The next argument is taken as it stands, even with a leading dash, so "-n -5" gives an
      // integer flag n the value -5.
      value = args[i++];
    }
    if (Error err = setValue(name, flag, value)) return err;
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

bool FlagSet::wasSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second->set;
}

std::string FlagSet::usage() const { return "Usage of " + name_ + ":\n" + defaults(); }

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    if (flag->kind == Kind::kString) line += " string";
    if (flag->kind == Kind::kInt) line += " int";
    // A one-letter boolean, "  -v", is 4 characters long and keeps its usage on the same line
    // after a tab; longer heads such as "  -n int" push it to the next line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag->usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    bool zero = flag->def.empty() || flag->def == "false" || flag->def == "0";
    if (!zero) {
      line += " (default " + (flag->kind == Kind::kString ? quote(flag->def) : flag->def) + ")";
    }
    out += line + "\n";
  }
  return out;
}

// Returns only on success; both failure paths end the process through std::exit.
std::vector<std::string> parseOrExit(FlagSet& flags, const std::vector<std::string>& args) {
  Result<std::vector<std::string>> rest = flags.parse(args);
  if (rest) return std::move(rest).value();
  const FlagError* fe = rest.error().as<FlagError>();
  if (fe && fe->help()) {
    writeStandard(2, flags.usage());
    std::exit(0);
  }
  writeStandard(2, rest.error().text() + "\n" + flags.usage());
  std::exit(2);
}

}  // namespace vorel
