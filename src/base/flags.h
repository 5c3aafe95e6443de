// Command-line flags in the agent's conventions: the verb comes first (the caller takes it off);
// flags follow with one or two dashes as -name=value or -name value, a boolean as -name (or
// -name=false), each at most once; "--" ends the flags; parsing stops at the first argument that is not a flag, and
// everything from there on is returned as positional arguments.
//
// A FlagSet owns the values it returns pointers to; it is used from one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace vorel {

// A usage error found while parsing. `help` is set for -h/-help when no such flag is defined.
class FlagError : public ErrorNode {
 public:
  FlagError(std::string text, bool help) : ErrorNode(std::move(text)), help_(help) {}
  bool help() const { return help_; }

 private:
  bool help_;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  std::string* addString(const std::string& name, std::string def, std::string usage);
  bool* addBool(const std::string& name, bool def, std::string usage);
  int64_t* addInt(const std::string& name, int64_t def, std::string usage);

  // Parses the arguments after the verb. Returns the positional arguments, or a FlagError.
  Result<std::vector<std::string>> parse(const std::vector<std::string>& args);

  // Whether the flag was given on the command line (as opposed to left at its default).
  bool wasSet(const std::string& name) const;

  const std::string& name() const { return name_; }
  bool empty() const { return flags_.empty(); }

  // "Usage of NAME:\n" followed by the flag listing.
  std::string usage() const;
  // One entry per flag, sorted by name: "  -name type\n    \tusage (default ...)\n".
  std::string defaults() const;

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def;  // default as text
    std::string str;
    bool boolean = false;
    int64_t integer = 0;
    bool set = false;
  };
  Flag& add(const std::string& name, Kind kind, std::string usage, std::string def);
  Error setValue(const std::string& name, Flag& flag, const std::string& value);

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
};

// Parses, and on a usage error prints it with the flag listing to standard error and exits with
// status 2 (for -h/-help: the listing alone, status 0).
std::vector<std::string> parseOrExit(FlagSet& flags, const std::vector<std::string>& args);

}  // namespace vorel
