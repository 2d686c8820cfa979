/*
 * Registers typed flags, fills them from the argument list and formats their help text.
 * Registration stores each flag under its name and hands back a pointer to its value, which holds
 * the default until Parse overwrites it through SetValue. Callers must therefore register first,
 * parse next and read the pointers last. A failure leaves its message in the shared error text,
 * and flags handled before the failing argument keep their new values.
 */
#include "program/flagset.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "base/text/text.h"

namespace program {

errors::Result<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return errors::Failf("strconv.ParseBool: parsing {}: invalid syntax", text::Quote(s));
}

namespace {
// Decimal, or 0x/0 prefixed hexadecimal/octal, with an optional sign.
errors::Result<int64_t> ParseInt(const std::string& s) {
  auto bad = [&] {
    return errors::Failf("strconv.ParseInt: parsing {}: invalid syntax", text::Quote(s));
  };
  size_t start = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (start >= s.size()) return bad();
  for (size_t k = start; k < s.size(); ++k) {
    // Rejects leading blanks, which strtoll would skip. Hexadecimal letters pass here whatever the
    // base, so the check on the end pointer below has to catch the rest.
    if (!std::isxdigit(static_cast<unsigned char>(s[k])) && s[k] != 'x' && s[k] != 'X') {
      return bad();
    }
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  // The whole text must be consumed: "089" starts as octal, stops at the 8 and is refused, while
  // "0x1F" gives 31.
  if (*end != '\0') return bad();
  if (errno == ERANGE) {
    return errors::Failf("strconv.ParseInt: parsing {}: value out of range", text::Quote(s));
  }
  return static_cast<int64_t>(v);
}
}  // namespace

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  // The flag lives on the heap so that the returned pointer stays valid when the map grows or the
  // unique_ptr is moved into it. Registering the same name again destroys the old flag and leaves
  // its pointer dangling.
  auto f = std::make_unique<Flag>(Flag{Kind::kBool, usage, def ? "true" : "false", def, 0, {}});
  f->b = def;
  bool* p = &f->b;
  flags_[name] = std::move(f);
  return p;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& usage) {
  auto f = std::make_unique<Flag>(Flag{Kind::kInt, usage, std::to_string(def), false, def, {}});
  f->i = def;
  int64_t* p = &f->i;
  flags_[name] = std::move(f);
  return p;
}

std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& usage) {
  auto f = std::make_unique<Flag>(Flag{Kind::kString, usage, def, false, 0, def});
  f->s = def;
  std::string* p = &f->s;
  flags_[name] = std::move(f);
  return p;
}

bool FlagSet::WasSet(const std::string& name) const { return set_.count(name) > 0; }

bool FlagSet::SetValue(const std::string& name, Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kBool: {
      auto v = ParseBool(value);
      if (!v) {
        error_ =
            fmt::format("invalid boolean value {} for -{}: parse error", text::Quote(value), name);
        return false;
      }
      f.b = *v;
      break;
    }
    case Kind::kInt: {
      auto v = ParseInt(value);
      if (!v) {
        // The two failures of ParseInt differ only in their text, so this search depends on the
        // wording used there.
        bool range = v.error().Message().find("out of range") != std::string::npos;
        error_ = fmt::format("invalid value {} for flag -{}: {}", text::Quote(value), name,
                             range ? "value out of range" : "parse error");
        return false;
      }
      f.i = *v;
      break;
    }
    case Kind::kString:
      f.s = value;
      break;
  }
  // Reached only after a successful conversion, so a rejected value neither changes the flag nor
  // marks it as set.
  set_[name] = true;
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument count as non-flags and end the parsing.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    // With two dashes already removed, "---x" leaves "-x" and is refused here, as is "-=x", which
    // has no name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = fmt::format("bad flag syntax: {}", a);
      return Outcome::kError;
    }
    bool has_value = false;
    std::string value;
    // Splits at the first "=", so "-set_proxy=a=b" gives the value "a=b". An empty value after "="
    // still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is recognised only after the lookup fails, so a program may define its own "h" or
      // "help" flag.
      if (name == "help" || name == "h") return Outcome::kHelp;
      error_ = fmt::format("flag provided but not defined: -{}", name);
      return Outcome::kError;
    }
    Flag& f = *it->second;
    if (f.kind == Kind::kBool) {
      if (!SetValue(name, f, has_value ? value : "true")) return Outcome::kError;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        error_ = fmt::format("flag needs an argument: -{}", name);
        return Outcome::kError;
      }
      // The next argument is taken as it stands, even when it begins with a dash: "-datadir -d"
      // stores "-d". The increment keeps the loop from reading it again as a flag.
      value = args[++i];
    }
    if (!SetValue(name, f, value)) return Outcome::kError;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f->kind == Kind::kInt) line += " int";
    if (f->kind == Kind::kString) line += " string";
    // Four characters means two blanks, a dash and a one-letter name with no type word, as in "
    // -d"; its usage fits on the same line after a tab.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f->usage;
    // The replacement text is six characters long and itself begins with a newline, so the search
    // must resume past it or it would never end.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) {
      usage.replace(p, 1, "\n    \t");
    }
    line += usage;
    bool zero = (f->kind == Kind::kBool && f->def_text == "false") ||
                (f->kind == Kind::kInt && f->def_text == "0") ||
                (f->kind == Kind::kString && f->def_text.empty());
    if (!zero) {
      line += f->kind == Kind::kString ? fmt::format(" (default {})", text::Quote(f->def_text))
                                       : fmt::format(" (default {})", f->def_text);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace program
