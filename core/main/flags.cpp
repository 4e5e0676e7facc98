/*
 * Registers typed options and parses a command line against them. Each registration writes the
 * default into the caller's variable at once and files a setter that holds the raw pointer, so the
 * variable has to outlive the last Parse. Parse finds options by name and runs their setters as it
 * goes, so values read before a bad option stay stored. Usage prints from the same map, and
 * ParseOrExit turns the outcome into a return or a process exit.
 */
#include "main/flags.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace zv::cli {

void FlagSet::String(std::string* t, const std::string& name, const std::string& def, const std::string& usage) {
  *t = def;
  flags_[name] = {"string", usage, def.empty() ? "" : "\"" + def + "\"", [t](const std::string& v) {
                    *t = v;
                    return true;
                  }};
}

void FlagSet::Bool(bool* t, const std::string& name, bool def, const std::string& usage) {
  *t = def;
  flags_[name] = {"bool", usage, def ? "true" : "", [t](const std::string& v) {
                    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
                      *t = true;
                    } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
                      *t = false;
                    } else {
                      return false;
                    }
                    return true;
                  }};
}

void FlagSet::Int(int* t, const std::string& name, int def, const std::string& usage) {
  *t = def;
  // from_chars takes no leading blank or plus sign and stops at the first non-digit, so "5x" is
  // refused because p falls short of the end. The wider type lets 3000000000 parse and then fail
  // the int range.
  flags_[name] = {"int", usage, def == 0 ? "" : std::to_string(def), [t](const std::string& v) {
                    long long n = 0;
                    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
                    if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < INT32_MIN ||
                        n > INT32_MAX)
                      return false;
                    *t = int(n);
                    return true;
                  }};
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* message) {
  rest_.clear();
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is an ordinary argument and stays in Rest().
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *message = "bad flag syntax: " + a;
      return Outcome::kError;
    }
    std::string value;
    bool has_value = false;
    // The first '=' splits, so -s=a=b yields "a=b", and -s= is an explicit empty value that leaves
    // the next argument alone.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked after the lookup, so a set may register h or help as an option of its own.
      if (name == "h" || name == "help") return Outcome::kHelp;
      *message = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    Flag& f = it->second;
    if (f.kind == "bool") {
      // A boolean never takes the next argument: in "-b false" it becomes true, and "false" ends
      // the parse as the first of Rest().
      if (!has_value) value = "true";
      if (!f.set(value)) {
        *message = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
        return Outcome::kError;
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        *message = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      // Taken as it stands, even with a leading dash: "-n -3" stores -3.
      value = args[++i];
    }
    if (!f.set(value)) {
      *message = "invalid value \"" + value + "\" for flag -" + name + ": parse error";
      return Outcome::kError;
    }
  }
  rest_.assign(args.begin() + std::ptrdiff_t(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (f.kind != "bool") out += " " + f.kind;
    out += "\n    \t" + f.usage;
    if (!f.def_text.empty()) out += " (default " + f.def_text + ")";
    out += "\n";
  }
  return out;
}

void ParseOrExit(FlagSet& fs, const std::vector<std::string>& args) {
  std::string msg;
  switch (fs.Parse(args, &msg)) {
    case FlagSet::Outcome::kOk:
      return;
    case FlagSet::Outcome::kHelp:
      std::fputs(fs.Usage().c_str(), stderr);
      std::exit(0);
    case FlagSet::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", msg.c_str(), fs.Usage().c_str());
      std::exit(2);
  }
}

}  // namespace zv::cli
