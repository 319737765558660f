#include "pkg/promext/decode.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/platform/strconv/strconv.h"
#include "pkg/platform/sync/mutex.h"
#include "pkg/promext/body_pool.h"

namespace diskmon::promext {
namespace {

namespace sj = simdjson;
namespace od = simdjson::ondemand;

static_assert(kBodyPadding >= sj::SIMDJSON_PADDING);

// Label blocks of full size are kept between answers, within a bound: an
// answer of D samples fills D times as many labels as a sample has, and the
// pages of blocks freed and allocated again with every answer of every
// scrape cost a page fault each.
constexpr size_t kBlockLabels = 2048;
constexpr size_t kKeptLabelBlocks = 128;  // 8 MiB

class LabelBlockPool {
 public:
  std::unique_ptr<Label[]> Take() {
    {
      sync::MutexLock lock(mu_);
      if (!kept_.empty()) {
        std::unique_ptr<Label[]> b = std::move(kept_.back());
        kept_.pop_back();
        return b;
      }
    }
    return std::make_unique_for_overwrite<Label[]>(kBlockLabels);
  }

  // Keeps blocks (of kBlockLabels labels each) while the bound allows.
  void Give(std::vector<std::unique_ptr<Label[]>>& blocks) {
    sync::MutexLock lock(mu_);
    for (size_t i = 0; i < blocks.size() && kept_.size() < kKeptLabelBlocks; ++i) {
      kept_.push_back(std::move(blocks[i]));
    }
  }

 private:
  sync::Mutex mu_;
  std::vector<std::unique_ptr<Label[]>> kept_ GUARDED_BY(mu_);
};

LabelBlockPool& labelBlocks() {
  static LabelBlockPool* pool = new LabelBlockPool;  // lives as long as the process
  return *pool;
}

// What a QueryResult keeps alive.
struct Storage {
  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  // The body's buffer and the label blocks serve a later answer.
  ~Storage() {
    AnswerBodies().Give(std::move(body));
    if (!fullBlocks.empty()) labelBlocks().Give(fullBlocks);
  }

  std::string body;
  // The samples' labels, each sample's labels side by side in one block:
  // blocks of kBlockLabels labels, and the others.
  std::vector<std::unique_ptr<Label[]>> fullBlocks;
  std::vector<std::unique_ptr<Label[]>> otherBlocks;
  std::deque<std::string> unescaped;  // label texts that had escapes
};

// Hands out label slots in blocks, so that a large answer neither moves
// labels around while it grows nor needs one huge allocation.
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
  // A new block; the current sample's labels move along so they stay
  // side by side. Blocks of full size come from the pool.
  void grow() {
    const size_t moving = used_ - first_;
    const size_t cap = std::max(nextBlock_, 2 * moving);
    nextBlock_ = kBlockLabels;
    const bool full = cap == kBlockLabels;
    std::unique_ptr<Label[]> block =
        full ? labelBlocks().Take() : std::make_unique_for_overwrite<Label[]>(cap);
    if (moving > 0) std::copy(block_ + first_, block_ + used_, block.get());
    block_ = block.get();
    (full ? st_.fullBlocks : st_.otherBlocks).push_back(std::move(block));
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

// Parsers keep their buffers (a few bytes per byte of the largest answer
// read) between documents. A query spends most of its time waiting for the
// server and little decoding, so a few parsers shared by every thread serve
// them all: one per thread would keep as many sets of buffers resident as
// there are querier threads. A parser is taken for one decoding; when more
// decode at once than are kept, the extra ones are made and dropped again,
// as is one that grew for a very large answer.
constexpr size_t kKeptParsers = 3;
constexpr size_t kKeptParserCapacity = 64 << 20;

class ParserPool {
 public:
  std::unique_ptr<od::parser> Take() {
    {
      sync::MutexLock lock(mu_);
      if (!kept_.empty()) {
        std::unique_ptr<od::parser> p = std::move(kept_.back());
        kept_.pop_back();
        return p;
      }
    }
    return std::make_unique<od::parser>();
  }

  void Give(std::unique_ptr<od::parser> p) {
    if (p->capacity() > kKeptParserCapacity) return;
    sync::MutexLock lock(mu_);
    if (kept_.size() < kKeptParsers) kept_.push_back(std::move(p));
  }

 private:
  sync::Mutex mu_;
  std::vector<std::unique_ptr<od::parser>> kept_ GUARDED_BY(mu_);
};

ParserPool& parsers() {
  static ParserPool* pool = new ParserPool;  // lives as long as the process
  return *pool;
}

// A parser from the pool for the scope of one decoding.
class PooledParser {
 public:
  PooledParser() : parser_(parsers().Take()) {}
  ~PooledParser() { parsers().Give(std::move(parser_)); }
  PooledParser(const PooledParser&) = delete;
  PooledParser& operator=(const PooledParser&) = delete;

  od::parser& get() { return *parser_; }

 private:
  std::unique_ptr<od::parser> parser_;
};

Error Malformed(sj::error_code code) {
  return Errorf("decoding answer: {}", sj::error_message(code));
}

Error Malformed(std::string_view what) { return Errorf("decoding answer: {}", what); }

// Makes room for the reader's padding and points a padded view at the body.
sj::padded_string_view Padded(std::string& body) {
  body.reserve(body.size() + kBodyPadding);
  return sj::padded_string_view(body.data(), body.size(), body.capacity());
}

// The status fields of an answer, copied out of the reader's buffers.
struct Envelope {
  bool haveStatus = false;
  std::string status;
  std::string errorType;
  std::string error;

  bool Failed() const { return haveStatus && status != "success"; }
};

// Reads the fields of the root object in document order, each once; a
// repeated field counts only the first time. The reader only ever moves
// forward: a lookup by name that wraps around to fields it already passed
// takes them to be well formed, which a malformed answer breaks. The status
// fields go to *env; onField(key, field) handles the others and returns a
// decoding failure or an empty Error.
template <class OnField>
Error ReadEnvelope(od::document& doc, Envelope* env, OnField&& onField) {
  od::object root;
  if (auto e = doc.get_object().get(root)) return Malformed(e);
  bool haveErrorType = false, haveError = false;
  for (auto item : root) {
    od::field field;
    if (auto e = std::move(item).get(field)) return Malformed(e);
    const od::raw_json_string key = field.key();
    std::string_view text;
    if (key == "status") {
      if (env->haveStatus) continue;
      if (auto e = field.value().get_string().get(text)) return Malformed(e);
      env->status = text;
      env->haveStatus = true;
    } else if (key == "errorType" || key == "error") {
      bool& seen = key == "error" ? haveError : haveErrorType;
      if (seen) continue;
      seen = true;
      // Texts of another type are left out.
      if (field.value().get_string().get(text) == sj::SUCCESS) {
        (key == "error" ? env->error : env->errorType) = text;
      }
    } else if (Error err = onField(key, field)) {
      return err;
    }
  }
  return {};
}

// The failure the status stands for: a decoding failure when it is missing
// or unknown, the server's error for an error answer, none for success.
Error StatusError(const Envelope& env) {
  if (!env.haveStatus) return Malformed(sj::NO_SUCH_FIELD);
  if (env.status == "success") return {};
  if (env.status != "error")
    return Malformed(fmt::format("unknown status {}", strconv::Quote(env.status)));
  return Errorf("{}: {}", env.errorType.empty() ? "unknown" : env.errorType, env.error);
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

// The fewest bytes of an answer a sample with its labels takes, about.
constexpr size_t kMinSampleBytes = 100;

// Decodes the samples of an instant vector into storage.
class VectorDecoder {
 public:
  VectorDecoder(Storage& st, std::vector<Sample>& out)
      : st_(st), arena_(st, st.body.size()), out_(out) {
    // A sample takes a hundred bytes or more of the answer: room for all
    // of them at once, instead of copying them at every doubling.
    out_.reserve(st.body.size() / kMinSampleBytes);
  }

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
          return Malformed(fmt::format("invalid sample value {}", strconv::Quote(s)));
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

Error ReadWarnings(od::value v, std::vector<std::string>* out) {
  od::array arr;
  if (auto e = v.get_array().get(arr)) return Malformed(e);
  for (auto item : arr) {
    std::string_view w;
    if (auto e = item.get_string().get(w)) return Malformed(e);
    out->emplace_back(w);
  }
  return {};
}

// Reads the "data" and "warnings" fields of a query answer into a result.
// The result is decoded as the reader meets it when "resultType" comes
// first, as Prometheus writes it; otherwise NeedsSecondPass() tells the
// caller to read the document again with the type known.
class QueryReader {
 public:
  QueryReader(Storage& st, QueryResult& res, ValueType knownType)
      : st_(st), res_(res), knownType_(knownType) {}

  Error Field(const od::raw_json_string& key, od::field& field, const Envelope& env) {
    if (key == "data") {
      if (haveData_) return {};
      haveData_ = true;
      if (env.Failed()) return {};  // an error answer's data is of no use
      od::object data;
      if (auto e = field.value().get_object().get(data)) return Malformed(e);
      return readData(data);
    }
    if (key == "warnings") {
      if (haveWarnings_) return {};
      haveWarnings_ = true;
      return ReadWarnings(field.value(), &res_.warnings);
    }
    return {};
  }

  // The failure of an answer that was read without error.
  Error Finish() const {
    if (!haveData_ || res_.type == ValueType::kNone) return Malformed(sj::NO_SUCH_FIELD);
    if (res_.type == ValueType::kVector && !haveResult_) return Malformed(sj::NO_SUCH_FIELD);
    return {};
  }

  bool NeedsSecondPass() const { return resultBeforeType_ && res_.type == ValueType::kVector; }

 private:
  Error readData(od::object& data) {
    bool haveType = false;
    for (auto item : data) {
      od::field field;
      if (auto e = std::move(item).get(field)) return Malformed(e);
      if (field.key() == "resultType") {
        if (haveType) continue;
        haveType = true;
        std::string_view typeName;
        if (auto e = field.value().get_string().get(typeName)) return Malformed(e);
        res_.type = ParseValueType(typeName);
        if (res_.type == ValueType::kNone) {
          return Malformed(fmt::format("unknown result type {}", strconv::Quote(typeName)));
        }
      } else if (field.key() == "result") {
        if (haveResult_) continue;
        haveResult_ = true;
        const ValueType type = haveType ? res_.type : knownType_;
        if (type == ValueType::kNone) {
          resultBeforeType_ = true;
        } else if (type == ValueType::kVector) {
          od::array samples;
          if (auto e = field.value().get_array().get(samples)) return Malformed(e);
          if (Error err = VectorDecoder(st_, res_.vector).Decode(samples)) return err;
        }
      }
    }
    return {};
  }

  Storage& st_;
  QueryResult& res_;
  const ValueType knownType_;
  bool haveData_ = false;
  bool haveWarnings_ = false;
  bool haveResult_ = false;
  bool resultBeforeType_ = false;
};

// One pass of a query answer over doc; the answer's failure or none.
Error ReadQueryAnswer(od::document& doc, Storage& st, QueryResult& res, ValueType knownType,
                      bool* again) {
  Envelope env;
  QueryReader reader(st, res, knownType);
  if (Error err = ReadEnvelope(doc, &env, [&](const od::raw_json_string& key, od::field& field) {
        return reader.Field(key, field, env);
      })) {
    return err;
  }
  if (Error err = StatusError(env)) return err;
  if (Error err = reader.Finish()) return err;
  *again = reader.NeedsSecondPass();
  return {};
}

}  // namespace

Result<QueryResult> DecodeQueryResponse(std::string body) {
  auto st = std::make_shared<Storage>();
  st->body = std::move(body);
  PooledParser parser;  // declared before the document, which refers to it
  od::document doc;
  if (auto e = parser.get().iterate(Padded(st->body)).get(doc)) return Fail(Malformed(e));

  QueryResult res;
  bool again = false;
  if (Error err = ReadQueryAnswer(doc, *st, res, ValueType::kNone, &again)) return Fail(err);
  if (again) {
    // The samples came before their type: read them now that it is known.
    const ValueType type = res.type;
    res = QueryResult();
    doc.rewind();
    if (Error err = ReadQueryAnswer(doc, *st, res, type, &again)) return Fail(err);
  }
  res.storage = std::move(st);
  return res;
}

Result<std::string> DecodeConfigResponse(std::string body) {
  PooledParser parser;  // declared before the document, which refers to it
  od::document doc;
  if (auto e = parser.get().iterate(Padded(body)).get(doc)) return Fail(Malformed(e));
  Envelope env;
  bool haveData = false;
  std::optional<std::string> yaml;
  auto onField = [&](const od::raw_json_string& key, od::field& field) -> Error {
    if (key != "data" || haveData) return {};
    haveData = true;
    if (env.Failed()) return {};
    od::object data;
    if (auto e = field.value().get_object().get(data)) return Malformed(e);
    for (auto item : data) {
      od::field f;
      if (auto e = std::move(item).get(f)) return Malformed(e);
      if (f.key() != "yaml" || yaml) continue;
      std::string_view text;
      if (auto e = f.value().get_string().get(text)) return Malformed(e);
      yaml.emplace(text);
    }
    return {};
  };
  if (Error err = ReadEnvelope(doc, &env, onField)) return Fail(err);
  if (Error err = StatusError(env)) return Fail(err);
  if (!yaml) return Fail(Malformed(sj::NO_SUCH_FIELD));
  return std::move(*yaml);
}

std::optional<Error> DecodeErrorResponse(std::string body) {
  PooledParser parser;  // declared before the document, which refers to it
  od::document doc;
  if (parser.get().iterate(Padded(body)).get(doc) != sj::SUCCESS) return std::nullopt;
  Envelope env;
  auto ignore = [](const od::raw_json_string&, od::field&) { return Error(); };
  if (ReadEnvelope(doc, &env, ignore)) return std::nullopt;
  if (env.status != "error") return std::nullopt;
  return StatusError(env);
}

}  // namespace diskmon::promext
