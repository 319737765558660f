#include "pkg/promext/decode.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace diskmon::promext {
namespace {

namespace sj = simdjson;
namespace od = simdjson::ondemand;

static_assert(kBodyPadding >= sj::SIMDJSON_PADDING);

// What a QueryResult keeps alive.
struct Storage {
  std::string body;
  // The samples' labels, each sample's labels side by side in one block.
  std::vector<std::unique_ptr<Label[]>> labelBlocks;
  std::deque<std::string> unescaped;  // label texts that had escapes
};

// Hands out label slots in fixed-size blocks, so that a large answer neither
// moves labels around while it grows nor needs one huge allocation.
class LabelArena {
 public:
  // The first block is sized for an answer of bodySize bytes.
  LabelArena(Storage& st, size_t bodySize)
      : st_(st), nextBlock_(std::clamp<size_t>(bodySize / 32, 16, kBlockLabels)) {}

  // Starts the labels of the next sample.
  void BeginSample() { first_ = used_; }

  void Add(const Label& label) {
    if (used_ == cap_) grow();
    block_[used_++] = label;
  }

  // The labels added since BeginSample.
  const Label* SampleLabels() const { return block_ + first_; }
  uint32_t SampleCount() const { return static_cast<uint32_t>(used_ - first_); }

 private:
  static constexpr size_t kBlockLabels = 2048;

  // A new block; the current sample's labels move along so they stay
  // side by side.
  void grow() {
    const size_t moving = used_ - first_;
    const size_t cap = std::max(nextBlock_, 2 * moving);
    nextBlock_ = kBlockLabels;
    auto block = std::make_unique_for_overwrite<Label[]>(cap);
    if (moving > 0) std::copy(block_ + first_, block_ + used_, block.get());
    block_ = block.get();
    st_.labelBlocks.push_back(std::move(block));
    first_ = 0;
    used_ = moving;
    cap_ = cap;
  }

  Storage& st_;
  size_t nextBlock_;
  Label* block_ = nullptr;
  size_t first_ = 0;
  size_t used_ = 0;
  size_t cap_ = 0;
};

// Parsers keep their buffers between documents; one per thread avoids both
// locking and an allocation per answer. A parser that grew for a very large
// answer is dropped so that an idle thread does not hold that memory.
constexpr size_t kKeptParserCapacity = 64 << 20;

class ThreadParser {
 public:
  ThreadParser() {
    if (!parser_) parser_ = std::make_unique<od::parser>();
  }
  ~ThreadParser() {
    if (parser_->capacity() > kKeptParserCapacity) parser_.reset();
  }
  ThreadParser(const ThreadParser&) = delete;
  ThreadParser& operator=(const ThreadParser&) = delete;

  od::parser& get() { return *parser_; }

 private:
  static thread_local std::unique_ptr<od::parser> parser_;
};

thread_local std::unique_ptr<od::parser> ThreadParser::parser_;

Error Malformed(sj::error_code code) {
  return Errorf("decoding answer: {}", sj::error_message(code));
}

Error Malformed(std::string_view what) { return Errorf("decoding answer: {}", what); }

// Makes room for the reader's padding and points a padded view at the body.
sj::padded_string_view Padded(std::string& body) {
  body.reserve(body.size() + kBodyPadding);
  return sj::padded_string_view(body.data(), body.size(), body.capacity());
}

// Reads "status" and, for an error answer, "errorType" and "error". Sets
// *apiError when the answer is an error answer; returns decoding failures.
Error ReadStatus(od::object& root, std::optional<Error>* apiError) {
  std::string_view status;
  if (auto e = root.find_field_unordered("status").get_string().get(status)) return Malformed(e);
  if (status == "success") return {};
  if (status != "error") return Malformed(fmt::format("unknown status {:?}", status));
  std::string errorType, message;
  std::string_view text;
  if (root.find_field_unordered("errorType").get_string().get(text) == sj::SUCCESS) {
    errorType = text;
  }
  if (root.find_field_unordered("error").get_string().get(text) == sj::SUCCESS) message = text;
  if (errorType.empty()) errorType = "unknown";
  *apiError = Errorf("{}: {}", errorType, message);
  return {};
}

// Opens the document and its root object and checks the status.
Error OpenEnvelope(od::parser& parser, std::string& body, od::document& doc, od::object& root) {
  if (auto e = parser.iterate(Padded(body)).get(doc)) return Malformed(e);
  if (auto e = doc.get_object().get(root)) return Malformed(e);
  std::optional<Error> apiError;
  if (Error err = ReadStatus(root, &apiError)) return err;
  if (apiError) return *apiError;
  return {};
}

ValueType ParseValueType(std::string_view s) {
  if (s == "vector") return ValueType::kVector;
  if (s == "matrix") return ValueType::kMatrix;
  if (s == "scalar") return ValueType::kScalar;
  if (s == "string") return ValueType::kString;
  return ValueType::kNone;
}

// A sample value as Go formats floats: decimal or exponent forms, "NaN",
// "+Inf", "-Inf".
bool ParseSampleValue(std::string_view s, double* out) {
  if (s == "NaN") {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (s == "+Inf" || s == "Inf") {
    *out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "-Inf") {
    *out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, *out);
  return ec == std::errc() && p == end;
}

// Decodes the samples of an instant vector into storage.
class VectorDecoder {
 public:
  VectorDecoder(Storage& st, std::vector<Sample>& out)
      : st_(st), arena_(st, st.body.size()), out_(out) {}

  Error Decode(od::array samples) {
    for (auto item : samples) {
      od::object obj;
      if (auto e = item.get_object().get(obj)) return Malformed(e);
      if (Error err = sample(obj)) return err;
    }
    return {};
  }

 private:
  Error sample(od::object& obj) {
    arena_.BeginSample();
    bool haveValue = false;
    double value = 0;
    for (auto item : obj) {
      od::field field;
      if (auto e = std::move(item).get(field)) return Malformed(e);
      if (field.key() == "metric") {
        od::object metric;
        if (auto e = field.value().get_object().get(metric)) return Malformed(e);
        if (Error err = labels(metric)) return err;
      } else if (field.key() == "value") {
        if (Error err = pair(field.value(), &value)) return err;
        haveValue = true;
      }
    }
    if (!haveValue) return Malformed("vector sample without a value");
    out_.push_back(Sample{arena_.SampleLabels(), arena_.SampleCount(), value});
    return {};
  }

  Error labels(od::object& metric) {
    for (auto item : metric) {
      od::field field;
      if (auto e = std::move(item).get(field)) return Malformed(e);
      Label label;
      if (Error err = key(field, &label.name)) return err;
      if (Error err = text(field.value(), &label.value)) return err;
      arena_.Add(label);
    }
    return {};
  }

  // A key is read in place unless it has escapes. The document passed the
  // reader's structural scan, so its closing quote is there to be found.
  Error key(od::field& field, std::string_view* out) {
    const char* begin = field.key().raw();
    const char* p = begin;
    while (*p != '"' && *p != '\\') ++p;
    if (*p == '"') {
      *out = std::string_view(begin, p - begin);
      return {};
    }
    std::string_view decoded;
    if (auto e = field.unescaped_key().get(decoded)) return Malformed(e);
    *out = st_.unescaped.emplace_back(decoded);
    return {};
  }

  Error text(od::value v, std::string_view* out) {
    std::string_view tok = v.raw_json_token();
    while (!tok.empty() && IsSpace(tok.back())) tok.remove_suffix(1);
    if (tok.size() < 2 || tok.front() != '"' || tok.back() != '"') {
      return Malformed(sj::INCORRECT_TYPE);
    }
    tok = tok.substr(1, tok.size() - 2);
    if (std::memchr(tok.data(), '\\', tok.size()) == nullptr) {
      *out = tok;
      return {};
    }
    std::string_view decoded;
    if (auto e = v.get_string().get(decoded)) return Malformed(e);
    *out = st_.unescaped.emplace_back(decoded);
    return {};
  }

  // [<timestamp>, "<value>"]; the timestamp is not kept.
  static Error pair(od::value v, double* out) {
    od::array arr;
    if (auto e = v.get_array().get(arr)) return Malformed(e);
    int n = 0;
    for (auto item : arr) {
      od::value elem;
      if (auto e = item.get(elem)) return Malformed(e);
      if (n == 1) {
        std::string_view s;
        if (auto e = elem.get_string().get(s)) return Malformed(e);
        if (!ParseSampleValue(s, out)) {
          return Malformed(fmt::format("invalid sample value {:?}", s));
        }
      }
      ++n;
    }
    if (n != 2) return Malformed("sample value is not a [time, value] pair");
    return {};
  }

  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  Storage& st_;
  LabelArena arena_;
  std::vector<Sample>& out_;
};

Error ReadWarnings(od::object& root, std::vector<std::string>* out) {
  od::array arr;
  auto e = root.find_field_unordered("warnings").get_array().get(arr);
  if (e == sj::NO_SUCH_FIELD) return {};
  if (e) return Malformed(e);
  for (auto item : arr) {
    std::string_view w;
    if (auto e2 = item.get_string().get(w)) return Malformed(e2);
    out->emplace_back(w);
  }
  return {};
}

}  // namespace

Result<QueryResult> DecodeQueryResponse(std::string body) {
  auto st = std::make_shared<Storage>();
  st->body = std::move(body);
  ThreadParser parser;  // declared before the document, which refers to it
  od::document doc;
  od::object root;
  if (Error err = OpenEnvelope(parser.get(), st->body, doc, root)) return Fail(err);

  QueryResult res;
  od::object data;
  if (auto e = root.find_field_unordered("data").get_object().get(data)) return Fail(Malformed(e));
  std::string_view typeName;
  if (auto e = data.find_field_unordered("resultType").get_string().get(typeName)) {
    return Fail(Malformed(e));
  }
  res.type = ParseValueType(typeName);
  if (res.type == ValueType::kNone) {
    return Fail(Malformed(fmt::format("unknown result type {:?}", typeName)));
  }
  if (res.type == ValueType::kVector) {
    od::array samples;
    if (auto e = data.find_field_unordered("result").get_array().get(samples)) {
      return Fail(Malformed(e));
    }
    if (Error err = VectorDecoder(*st, res.vector).Decode(samples)) return Fail(err);
  }
  if (Error err = ReadWarnings(root, &res.warnings)) return Fail(err);
  res.storage = std::move(st);
  return res;
}

Result<std::string> DecodeConfigResponse(std::string body) {
  ThreadParser parser;  // declared before the document, which refers to it
  od::document doc;
  od::object root;
  if (Error err = OpenEnvelope(parser.get(), body, doc, root)) return Fail(err);
  std::string_view yaml;
  if (auto e =
          root.find_field_unordered("data").find_field_unordered("yaml").get_string().get(yaml)) {
    return Fail(Malformed(e));
  }
  return std::string(yaml);
}

std::optional<Error> DecodeErrorResponse(std::string body) {
  ThreadParser parser;  // declared before the document, which refers to it
  od::document doc;
  od::object root;
  if (parser.get().iterate(Padded(body)).get(doc) != sj::SUCCESS) return std::nullopt;
  if (doc.get_object().get(root) != sj::SUCCESS) return std::nullopt;
  std::optional<Error> apiError;
  if (ReadStatus(root, &apiError)) return std::nullopt;
  return apiError;
}

}  // namespace diskmon::promext
