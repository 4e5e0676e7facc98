#pragma once
// A command-line option set: each option written with one or two dashes, its
// value after '=' or as the next argument (booleans take none), parsing
// stopping at the first non-option or after a lone "--".
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zv::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(std::string* target, const std::string& name, const std::string& def, const std::string& usage);
  void Bool(bool* target, const std::string& name, bool def, const std::string& usage);
  void Int(int* target, const std::string& name, int def, const std::string& usage);

  enum class Outcome { kOk, kHelp, kError };
  // On kError, `message` holds the parser's complaint; on kHelp and kError the
  // caller prints Usage() (to standard error).
  Outcome Parse(const std::vector<std::string>& args, std::string* message);
  const std::vector<std::string>& Rest() const { return rest_; }

  // Every option with its help text and default, in name order.
  std::string Usage() const;

 private:
  struct Flag {
    std::string kind;  // "string", "bool", "int"
    std::string usage;
    std::string def_text;
    std::function<bool(const std::string&)> set;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

// Runs Parse and exits the process the way a command-line tool does: the
// option list and status 0 for -h/-help, the error, the option list and status 2
// for a bad option.
void ParseOrExit(FlagSet& fs, const std::vector<std::string>& args);

}  // namespace zv::cli
