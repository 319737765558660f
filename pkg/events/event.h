// Events, sinks and matchers: the vocabulary of the event plumbing.
//
// An Event is any value, type-erased, immutable and shared: copying an Event
// copies a reference, never the value. Producers wrap what they publish
// (a configuration record, a std::shared_ptr<const Record>) and readers test
// the dynamic type with As<T>():
//
//   events::Event ev(std::make_shared<const CS>(...));
//   if (auto* cs = ev.As<std::shared_ptr<const CS>>()) use(**cs);
//
// The default-constructed Event is empty. It is not an event: the plumbing
// uses it to mean "no event left", and every sink refuses to write it with
// ErrEmptyEvent().
//
// A Sink accepts events, one at a time or as a batch; a Matcher decides
// whether an event is wanted.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"

namespace diskmon::events {

namespace event_internal {

// "CS" for a class CS: the readable name of a type.
std::string TypeName(const std::type_info& t);
std::string Address(const void* p);

template <class T>
struct IsSmartPtr : std::false_type {};
template <class U>
struct IsSmartPtr<std::shared_ptr<U>> : std::true_type {};
template <class U, class D>
struct IsSmartPtr<std::unique_ptr<U, D>> : std::true_type {};

// Pointers whose pointee is the value; C strings are values of their own.
template <class T>
concept PointerLike =
    (std::is_pointer_v<T> && !std::is_convertible_v<T, std::string_view>) || IsSmartPtr<T>::value;

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept Comparable = requires(const T& a, const T& b) {
  { a == b } -> std::convertible_to<bool>;
};

template <class T>
concept HasIntegralID = requires(const T& v) {
  { v.ID } -> std::convertible_to<long long>;
};

// The readable name of T without its namespaces ("CS" for
// diskmon::monitor::CS); made once per type.
template <class T>
const std::string& ShortTypeName() {
  static const std::string name = [] {
    std::string n = TypeName(typeid(T));
    if (n.find('<') != std::string::npos) return n;
    const size_t at = n.rfind("::");
    return at == std::string::npos ? n : n.substr(at + 2);
  }();
  return name;
}

// Brief gives a longer text by its length.
inline constexpr size_t kMaxBriefText = 64;

// A few words that tell the value apart without formatting it whole.
template <class T>
std::string Brief(const T& v) {
  if constexpr (PointerLike<T>) {
    if (v == nullptr) return "<nil>";
    std::string out = "&";
    out += Brief(*v);  // GCC 12 warns wrongly (-Wrestrict) on "&" + std::string
    return out;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return fmt::format("{}", v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    const std::string_view text(v);
    if (text.size() <= kMaxBriefText) return std::string(text);
    return fmt::format("text({} bytes)", text.size());
  } else if constexpr (HasIntegralID<T>) {
    return fmt::format("{}{{ID:{}}}", ShortTypeName<T>(), static_cast<long long>(v.ID));
  } else {
    return ShortTypeName<T>();
  }
}

template <class T>
std::string Text(const T& v) {
  if constexpr (PointerLike<T>) {
    if (v == nullptr) return "<nil>";
    using U = std::remove_cvref_t<decltype(*v)>;
    if constexpr (HasString<U> || fmt::is_formattable<U>::value) {
      return fmt::format("&{}", Text(*v));
    } else {
      return TypeName(typeid(U)) + "@" + Address(static_cast<const void*>(&*v));
    }
  } else if constexpr (HasString<T>) {
    return v.String();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (fmt::is_formattable<T>::value) {
    return fmt::format("{}", v);
  } else {
    return TypeName(typeid(T));
  }
}

// True when a and b are deeply equal as far as T allows; nullopt when T
// offers no comparison (the caller then falls back to identity).
template <class T>
std::optional<bool> DeepEqual(const T& a, const T& b) {
  if constexpr (PointerLike<T>) {
    if (a == b) return true;  // same pointee, or both null
    if (a == nullptr || b == nullptr) return false;
    using U = std::remove_cvref_t<decltype(*a)>;
    if constexpr (Comparable<U>) {
      return static_cast<bool>(*a == *b);
    } else {
      return false;  // different objects without a comparison
    }
  } else if constexpr (Comparable<T>) {
    return static_cast<bool>(a == b);
  } else {
    return std::nullopt;
  }
}

class Holder {
 public:
  virtual ~Holder() = default;
  virtual const std::type_info& Type() const = 0;
  virtual std::string Text() const = 0;
  virtual std::string Brief() const = 0;
  // Deep equality with another holder of the same type; nullopt when the
  // type has no comparison.
  virtual std::optional<bool> Equals(const Holder& other) const = 0;
};

template <class T>
class Model final : public Holder {
 public:
  explicit Model(T v) : value(std::move(v)) {}
  const std::type_info& Type() const override { return typeid(T); }
  std::string Text() const override { return event_internal::Text(value); }
  std::string Brief() const override { return event_internal::Brief(value); }
  std::optional<bool> Equals(const Holder& other) const override {
    return DeepEqual(value, static_cast<const Model&>(other).value);
  }

  const T value;
};

}  // namespace event_internal

class Event {
 public:
  // The empty value; not an event.
  Event() = default;

  // An event holding v (decayed: an Event made from a `const Config&` holds
  // a Config).
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, Event>) explicit Event(T&& v)
      : h_(std::make_shared<const event_internal::Model<std::decay_t<T>>>(std::forward<T>(v))) {}

  template <class T>
  static Event Make(T v) {
    return Event(std::move(v));
  }

  bool Empty() const { return h_ == nullptr; }

  // The held value when its type is exactly T, else nullptr.
  template <class T>
  const T* As() const {
    if (!h_ || h_->Type() != typeid(T)) return nullptr;
    return &static_cast<const event_internal::Model<T>*>(h_.get())->value;
  }

  // The default text form, for error texts: the value's String() when it has
  // one, else its fmt form when it is formattable; a pointer prints as "&"
  // followed by its pointee's form ("<nil>" when null, "Type@0x..." when the
  // pointee has no text form); any other value prints as its type's name.
  // The empty value prints as "<nil>".
  std::string String() const { return h_ ? h_->Text() : "<nil>"; }

  // A short, cheap identity of the value, for the texts of failed
  // deliveries, which must stay cheap however large the value is: numbers
  // and texts of up to 64 bytes as themselves, a longer text as
  // "text(<n> bytes)", a record with an integral
  // ID member as its type's name and ID ("CS{ID:1025}"), any other value
  // as its type's name (without namespaces); a pointer as "&" followed by
  // its pointee's identity ("<nil>" when null). The empty value gives
  // "<nil>".
  std::string Brief() const { return h_ ? h_->Brief() : "<nil>"; }

  // Deep equality: both empty, or the same type and
  //  - for pointers (raw, std::shared_ptr, std::unique_ptr): the same
  //    pointee, or pointees that compare equal with their operator==;
  //  - for other values: equal under the type's operator== (a defaulted
  //    one compares member by member).
  // A type without operator== is equal only to copies of the same Event.
  friend bool Equal(const Event& a, const Event& b);

 private:
  std::shared_ptr<const event_internal::Holder> h_;
};

bool Equal(const Event& a, const Event& b);

// The error every sink returns when written to after it was closed; compare
// with IsSinkClosed. Text "events: sink is closed".
const Error& ErrSinkClosed();

// True only for ErrSinkClosed() itself: not for another error with the same
// text, not for a wrapped one, not for a MultiError holding it.
bool IsSinkClosed(const Error& err);

// The error every sink returns for a write of the empty Event. Text
// "events: empty event".
const Error& ErrEmptyEvent();

// Everything that accepts events. Sinks are shared (std::shared_ptr<Sink>)
// and safe for concurrent use unless a sink says otherwise.
class Sink {
 public:
  virtual ~Sink() = default;
  // Ends the sink: later writes give ErrSinkClosed().
  virtual Error Close(const Context& ctx) = 0;
  // A short name for error texts.
  virtual std::string String() const = 0;
  // Hands ev on; ErrSinkClosed() after Close, ErrEmptyEvent() for the empty
  // Event.
  virtual Error Write(const Context& ctx, const Event& ev) = 0;
  // Hands the events on in their order, as Write would one after the other,
  // in one call: a sink that passes events to another thread passes the
  // batch with one hand-off. The result is empty when every event was
  // taken; otherwise it holds one entry per event, the error Write would
  // have given for it (no error for the events taken). This default calls
  // Write for each event.
  virtual std::vector<Error> WriteBatch(const Context& ctx, std::span<const Event> evs);
};

// One result entry per event when some failed (the form WriteBatch gives);
// empty when none did.
std::vector<Error> BatchResult(std::vector<Error> perEvent);

// Decides whether an event is wanted. Also used as a plain predicate over
// values. A matcher may keep state; it is then not safe for concurrent use
// (inside a Filter, the filter serialises the calls).
class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(const Event& ev) = 0;
};

// A function that is a Matcher. Made without a function, it accepts every
// event.
class MatcherFunc final : public Matcher {
 public:
  explicit MatcherFunc(std::function<bool(const Event&)> f) : f_(std::move(f)) {}
  bool Match(const Event& ev) override { return !f_ || f_(ev); }

 private:
  std::function<bool(const Event&)> f_;
};

}  // namespace diskmon::events
