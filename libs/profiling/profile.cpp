/*
 * Turns raw stacks of addresses into a gzip-compressed pprof message, and single addresses into
 * function names. BuildProfile opens a libdwfl session on the running process, and Builder
 * resolves each frame through Lookup while filling the message's string, mapping, function and
 * location tables. Entries refer to each other by index or id, so a table entry is made once and
 * reused. The session must outlive the Builder, which keeps module pointers from it. SymbolNames
 * takes the shorter way, with a session of its own and no message.
 */
#include "profiling/profile.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <unordered_map>

#include "http/compress.h"
#include "perftools/profiles/profile.pb.h"

namespace profiling {

namespace {

// Separate debug files are not looked for (nor fetched from anywhere): the executable's own
// debug information, else its symbol tables, are what is used.
int NoSeparateDebugInfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*,
                        GElf_Word, char**) {
  // A negative result tells libdwfl that no debug file was found, and it goes on with what the
  // module itself holds.
  return -1;
}

char* debuginfo_path = nullptr;
// A session keeps a pointer to this table, and the table points at debuginfo_path, so both have
// static storage.
const Dwfl_Callbacks kCallbacks = {
    .find_elf = dwfl_linux_proc_find_elf,
    .find_debuginfo = NoSeparateDebugInfo,
    .section_address = dwfl_offline_section_address,
    .debuginfo_path = &debuginfo_path,
};

// Gives "" for a null name and the name unchanged when it cannot be demangled, as with "main";
// "_Z3foov" becomes "foo()". The demangler allocates its result with malloc, hence std::free as
// the deleter.
std::string Demangle(const char* name) {
  if (name == nullptr) return "";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

struct DwflDeleter {
  void operator()(Dwfl* d) const { dwfl_end(d); }
};
using DwflPtr = std::unique_ptr<Dwfl, DwflDeleter>;

// Reports the modules as they are mapped now, so run-time addresses can be looked up without
// subtracting a load offset. Each call makes a new session and so sees libraries loaded since the
// last one. Returns null on failure; a session already begun is then ended by its deleter.
DwflPtr OpenSelf() {
  DwflPtr d(dwfl_begin(&kCallbacks));
  if (!d) return d;
  dwfl_report_begin(d.get());
  if (dwfl_linux_proc_report(d.get(), ::getpid()) != 0) return DwflPtr();
  dwfl_report_end(d.get(), nullptr, nullptr);
  return d;
}

struct Symbol {
  std::string name, system_name, file;
  std::int64_t line = 0;
  Dwfl_Module* module = nullptr;
};

// Fills in as much as is known: a null module means that no module holds the address, and a module
// without line information still gives a name. The module pointer belongs to the session.
Symbol Lookup(Dwfl* d, std::uintptr_t address) {
  Symbol s;
  Dwfl_Module* m = dwfl_addrmodule(d, address);
  if (m == nullptr) return s;
  s.module = m;
  if (const char* name = dwfl_module_addrname(m, address)) {
    s.system_name = name;
    s.name = Demangle(name);
  }
  if (Dwfl_Line* line = dwfl_module_getsrc(m, address)) {
    int lineno = 0;
    if (const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr)) {
      s.file = file;
      s.line = lineno;
    }
  }
  return s;
}

class Builder {
 public:
  // The format requires entry 0 of the string table to be the empty string, so it goes in first.
  explicit Builder(Dwfl* d) : dwfl_(d) { Str(""); }

  std::int64_t Str(const std::string& s) {
    // The size is read before the insertion, so it is the index the new string will get: "" has 0,
    // the next string 1. For a known string the value is discarded.
    auto [it, added] = strings_.try_emplace(s, static_cast<std::int64_t>(strings_.size()));
    if (added) p_.add_string_table(s);
    return it->second;
  }

  // The location of a frame; 0 when the frame is to be dropped (a leading profiler frame).
  std::uint64_t Location(std::uintptr_t pc, bool exact, const std::vector<std::string>* drop) {
    // A return address points after the call: look up the call instruction itself.
    const std::uintptr_t lookup = exact || pc == 0 ? pc : pc - 1;
    // Keyed by the original pc, which is also the address written out; only the symbol search uses
    // pc - 1. A five-byte call at 0x1000 returns to 0x1005, and 0x1004 still lies within the call
    // even if the function ends there.
    auto found = locations_.find(pc);
    // With a drop list the shortcut is not enough: a location made for one stack may have to be
    // dropped at the head of another.
    if (found != locations_.end() && drop == nullptr) return found->second.id;
    Symbol sym;
    if (found == locations_.end()) sym = Lookup(dwfl_, lookup);
    const std::string& name = found != locations_.end() ? found->second.name : sym.name;
    if (drop != nullptr) {
      for (const auto& prefix : *drop) {
        // rfind from position 0 tests for a prefix only. Nothing is stored for a dropped frame, so
        // the same pc can still get a location deeper in a stack. A frame without a name is kept.
        if (!name.empty() && name.rfind(prefix, 0) == 0) return 0;
      }
    }
    if (found != locations_.end()) return found->second.id;
    auto* loc = p_.add_location();
    // The size already counts the new entry, so ids start at 1 and 0 stays free to mean a dropped
    // frame.
    loc->set_id(static_cast<std::uint64_t>(p_.location_size()));
    loc->set_address(pc);
    if (sym.module != nullptr) loc->set_mapping_id(Mapping(sym.module));
    if (!sym.name.empty()) {
      auto* line = loc->add_line();
      line->set_function_id(Function(sym));
      line->set_line(sym.line);
    }
    locations_[pc] = {loc->id(), name};
    return loc->id();
  }

  perftools::profiles::Profile& Proto() { return p_; }

 private:
  // One mapping per module, made when the first kept frame in it appears.
  std::uint64_t Mapping(Dwfl_Module* m) {
    auto found = mappings_.find(m);
    if (found != mappings_.end()) return found->second;
    Dwarf_Addr start = 0, end = 0;
    const char* name =
        dwfl_module_info(m, nullptr, &start, &end, nullptr, nullptr, nullptr, nullptr);
    auto* map = p_.add_mapping();
    map->set_id(static_cast<std::uint64_t>(p_.mapping_size()));
    map->set_memory_start(start);
    map->set_memory_limit(end);
    map->set_filename(Str(name != nullptr ? name : ""));
    const unsigned char* bits = nullptr;
    GElf_Addr vaddr = 0;
    int n = dwfl_module_build_id(m, &bits, &vaddr);
    // Zero or less means that there is no build ID to write; the field then keeps index 0, the
    // empty string.
    if (n > 0) {
      std::string hex;
      for (int i = 0; i < n; ++i) hex += fmt_hex(bits[i]);
      map->set_build_id(Str(hex));
    }
    // These flags tell pprof readers that the addresses are already symbolised.
    map->set_has_functions(true);
    map->set_has_filenames(true);
    map->set_has_line_numbers(true);
    mappings_[m] = map->id();
    return map->id();
  }

  static std::string fmt_hex(unsigned char c) {
    static const char* digits = "0123456789abcdef";
    return {digits[c >> 4], digits[c & 15]};
  }

  std::uint64_t Function(const Symbol& s) {
    // Both parts come from C strings and hold no NUL, so the separator keeps "a" + "bc" apart from
    // "ab" + "c".
    const std::string key = s.system_name + '\0' + s.file;
    auto found = functions_.find(key);
    if (found != functions_.end()) return found->second;
    auto* f = p_.add_function();
    f->set_id(static_cast<std::uint64_t>(p_.function_size()));
    f->set_name(Str(s.name));
    f->set_system_name(Str(s.system_name));
    f->set_filename(Str(s.file));
    functions_[key] = f->id();
    return f->id();
  }

  struct Loc {
    std::uint64_t id;
    // Kept so that a drop list can be checked again without another symbol search.
    std::string name;
  };
  Dwfl* dwfl_;
  perftools::profiles::Profile p_;
  std::unordered_map<std::string, std::int64_t> strings_;
  std::unordered_map<std::uintptr_t, Loc> locations_;
  std::map<Dwfl_Module*, std::uint64_t> mappings_;
  std::unordered_map<std::string, std::uint64_t> functions_;
};

}  // namespace

// Each sample's values must be in the order of spec.sample_types, since readers match them by
// position. Fails when the process's modules cannot be read or the message cannot be encoded.
errors::Result<std::string> BuildProfile(const ProfileSpec& spec,
                                         const std::vector<StackSample>& samples) {
  DwflPtr dwfl = OpenSelf();
  if (!dwfl) return errors::Failf("could not read this process's modules: {}", dwfl_errmsg(-1));
  Builder b(dwfl.get());
  auto& p = b.Proto();
  for (const auto& [type, unit] : spec.sample_types) {
    auto* vt = p.add_sample_type();
    vt->set_type(b.Str(type));
    vt->set_unit(b.Str(unit));
  }
  p.mutable_period_type()->set_type(b.Str(spec.period_type.first));
  p.mutable_period_type()->set_unit(b.Str(spec.period_type.second));
  p.set_period(spec.period);
  p.set_time_nanos(spec.time_nanos);
  p.set_duration_nanos(spec.duration_nanos);
  for (const auto& s : samples) {
    auto* out = p.add_sample();
    // Dropping stops at the first kept frame. With the prefix "operator new", the stack operator
    // new, f, operator new loses only its first frame. A stack dropped whole still adds its
    // values, without locations.
    bool leading = !spec.drop_leading.empty();
    for (std::size_t i = 0; i < s.pcs.size(); ++i) {
      auto id =
          b.Location(s.pcs[i], i == 0 && s.leaf_exact, leading ? &spec.drop_leading : nullptr);
      if (id == 0) continue;
      leading = false;
      out->add_location_id(id);
    }
    for (auto v : s.values) out->add_value(v);
  }
  std::string raw;
  if (!p.SerializeToString(&raw)) return errors::Fail("could not encode the profile");
  return http::CompressBody(raw, "gzip", 6);
}

// The result runs parallel to addresses, and all names are empty if the modules cannot be read.
// Addresses are looked up as given, without the step back that Location takes for return
// addresses.
std::vector<std::string> SymbolNames(const std::vector<std::uintptr_t>& addresses) {
  std::vector<std::string> out(addresses.size());
  DwflPtr dwfl = OpenSelf();
  if (!dwfl) return out;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (Dwfl_Module* m = dwfl_addrmodule(dwfl.get(), addresses[i])) {
      out[i] = Demangle(dwfl_module_addrname(m, addresses[i]));
    }
  }
  return out;
}

}  // namespace profiling
