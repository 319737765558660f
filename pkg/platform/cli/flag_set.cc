/*
 * Turns a command's argument list into typed flag values and positional arguments. Each Flag holds
 * a factory, the FlagSet constructor runs it to fill a map keyed by flag name, and Parse hands the
 * arguments to parseOne, which moves a shared index and says when the flags end. Whatever lies
 * past that index becomes the positional arguments. The accessors look names up in the same map,
 * so before Parse they give the defaults.
 */
#include "pkg/platform/cli/flag_set.h"

#include <fmt/format.h>

#include <cassert>

#include "pkg/platform/strconv/strconv.h"

namespace diskmon::cli {
namespace {

bool IsHelpName(std::string_view name) { return name == "h" || name == "help"; }

}  // namespace

Flag Flag::Text(std::string name, std::string default_value, std::string usage) {
  // The factory keeps its own copy of the default, so each call builds a separate value.
  return Flag(
      std::move(name), [d = std::move(default_value)] { return std::make_unique<StringValue>(d); },
      std::move(usage));
}

Flag Flag::Switch(std::string name, bool default_value, std::string usage) {
  return Flag(
      std::move(name), [default_value] { return std::make_unique<BoolValue>(default_value); },
      std::move(usage));
}

Flag Flag::Integer(std::string name, int64_t default_value, std::string usage) {
  return Flag(
      std::move(name), [default_value] { return std::make_unique<IntValue>(default_value); },
      std::move(usage));
}

Flag Flag::Custom(std::string name, ValueFactory make, std::string usage) {
  return Flag(std::move(name), std::move(make), std::move(usage));
}

const Error& ErrHelp() {
  static const Error err = Error::New("flag: help requested");
  return err;
}

FlagSet::FlagSet(const std::vector<Flag>& flags) {
  for (const Flag& f : flags) {
    [[maybe_unused]] bool inserted = entries_.emplace(f.Name(), Entry{f.NewValue(), false}).second;
    assert(inserted && "flag defined twice");
  }
}

// Stops at the first error, before the positional arguments are stored; values set by earlier
// flags keep their new state.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  bool done = false;
  while (i < args.size() && !done) {
    if (Error err = parseOne(args, &i, &done)) return err;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

Error FlagSet::parseOne(const std::vector<std::string>& args, size_t* i, bool* done) {
  const std::string& arg = args[*i];
  // An empty argument, a lone "-" and text without a leading dash are left unread, so they become
  // the first positional argument.
  if (arg.size() < 2 || arg[0] != '-') {
    *done = true;
    return {};
  }
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--"
      ++*i;
      *done = true;
      return {};
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Errorf("bad flag syntax: {}", arg);
  }
  ++*i;
  bool has_value = false;
  std::string_view value;
  // Only the first "=" splits: "s=x=y" gives the name "s" and the value "x=y". The value is cut
  // out before name is shortened, as both are views of the same text.
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    // Reached only when the command defines no flag of that name, so its own "h" wins over the
    // help request.
    if (IsHelpName(name)) return ErrHelp();
    return Errorf("flag provided but not defined: -{}", name);
  }
  Entry& e = it->second;
  if (!has_value && !e.value->IsBoolFlag()) {
    // The index already points past the flag, so equality means that nothing follows.
    if (*i == args.size()) return Errorf("flag needs an argument: -{}", name);
    value = args[*i];
    ++*i;
    has_value = true;
  }
  if (!has_value) value = "true";  // a switch given alone
  if (Error err = e.value->Set(value)) {
    return Errorf("invalid value {} for flag -{}: {}", strconv::Quote(value), name, err.Text());
  }
  // Marked only after Set accepts the text, even when the text equals the default.
  e.set = true;
  return {};
}

const FlagSet::Entry* FlagSet::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

bool FlagSet::Has(std::string_view name) const { return find(name) != nullptr; }

bool FlagSet::IsSet(std::string_view name) const {
  const Entry* e = find(name);
  return e != nullptr && e->set;
}

std::string FlagSet::String(std::string_view name) const {
  const Entry* e = find(name);
  return e ? e->value->String() : std::string();
}

bool FlagSet::Bool(std::string_view name) const {
  const Entry* e = find(name);
  if (!e) return false;
  if (auto* b = dynamic_cast<const BoolValue*>(e->value.get())) return b->Get();
  return ParseBool(e->value->String()).value_or(false);
}

int64_t FlagSet::Int(std::string_view name) const {
  const Entry* e = find(name);
  if (!e) return 0;
  if (auto* n = dynamic_cast<const IntValue*>(e->value.get())) return n->Get();
  return ParseInt(e->value->String()).value_or(0);
}

const cli::Value* FlagSet::Value(std::string_view name) const {
  const Entry* e = find(name);
  return e ? e->value.get() : nullptr;
}

}  // namespace diskmon::cli
