// Flag definitions and the parser of a command's arguments.
//
// A Flag describes one option of a command: its name, its usage text and
// how to make a fresh value holding the default. A FlagSet makes one value
// per flag and parses an argument list by these rules:
//
//   -name / --name           a switch: sets it to true
//   -name=v / --name=v       any flag, including a switch ("-x=false")
//   -name v / --name v       a non-switch flag; the next argument is the value
//                            even when it starts with "-"
//   --                       ends the flags; it is not a positional argument
//   -  or any non-flag       ends the flags; it and the rest are positional
//
// A switch never takes the next argument: in "-x false", "false" is the
// first positional argument. The first failing argument stops parsing; its
// error text is one of
//
//   flag provided but not defined: -NAME
//   invalid value "TEXT" for flag -NAME: ERROR-OF-THE-VALUE
//   flag needs an argument: -NAME
//   bad flag syntax: ARG               (for "---x", "-=x", "--=x")
//
// where NAME is the name as given, without its dashes, and TEXT is quoted
// with Go's %q escaping. "-h", "-help", "--h" and "--help" (unless the
// command defines a flag of that name) stop parsing with ErrHelp().
//
// Reading a flag by a name that the set does not define gives the zero value
// of the accessor's kind (false, "", 0, nullptr), so shared code can read
// options that only some commands have.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/cli/value.h"
#include "pkg/platform/error/error.h"

namespace diskmon::cli {

// Makes a fresh value set to the flag's default.
using ValueFactory = std::function<std::unique_ptr<Value>()>;

class Flag {
 public:
  static Flag Text(std::string name, std::string default_value, std::string usage);
  static Flag Switch(std::string name, bool default_value, std::string usage);
  static Flag Integer(std::string name, int64_t default_value, std::string usage);
  // A flag of a custom Value kind; make is called once per parse (and once
  // more for the help text, whose default is the fresh value's String()).
  static Flag Custom(std::string name, ValueFactory make, std::string usage);

  const std::string& Name() const { return name_; }
  const std::string& Usage() const { return usage_; }
  std::unique_ptr<Value> NewValue() const { return make_(); }

 private:
  Flag(std::string name, ValueFactory make, std::string usage)
      : name_(std::move(name)), usage_(std::move(usage)), make_(std::move(make)) {}

  std::string name_;
  std::string usage_;
  ValueFactory make_;
};

// The sentinel returned by Parse when help was asked for.
const Error& ErrHelp();

class FlagSet {
 public:
  // Makes one value per flag. Flag names must be unique (asserted).
  explicit FlagSet(const std::vector<Flag>& flags);

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Parses args (without the command's own name). May be called once.
  // Returns ErrHelp(), a usage error as described above, or no error.
  Error Parse(const std::vector<std::string>& args);

  // The positional arguments: everything after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // Whether the flag is defined / was given on the command line.
  bool Has(std::string_view name) const;
  bool IsSet(std::string_view name) const;

  // The value's text (String()) for any kind of flag.
  std::string String(std::string_view name) const;
  // A switch's value; other kinds are read through ParseBool of their text,
  // false when it does not parse.
  bool Bool(std::string_view name) const;
  // An integer flag's value; other kinds are read through ParseInt of their
  // text, 0 when it does not parse.
  int64_t Int(std::string_view name) const;
  // The flag's value object, nullptr when the flag is not defined.
  const cli::Value* Value(std::string_view name) const;
  // The value object as T, nullptr when undefined or of another kind.
  template <class T>
  const T* ValueAs(std::string_view name) const {
    return dynamic_cast<const T*>(Value(name));
  }

 private:
  struct Entry {
    std::unique_ptr<cli::Value> value;
    bool set = false;
  };

  // Parses the flag at args[i]. Sets *i to the next unread argument and
  // *done when flag parsing ends there.
  Error parseOne(const std::vector<std::string>& args, size_t* i, bool* done);
  const Entry* find(std::string_view name) const;

  std::map<std::string, Entry, std::less<>> entries_;
  std::vector<std::string> args_;
};

}  // namespace diskmon::cli
