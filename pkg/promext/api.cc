#include "pkg/promext/api.h"

namespace diskmon::promext {

std::string_view TypeName(ValueType t) {
  switch (t) {
    case ValueType::kScalar:
      return "scalar";
    case ValueType::kVector:
      return "vector";
    case ValueType::kMatrix:
      return "matrix";
    case ValueType::kString:
      return "string";
    case ValueType::kNone:
      break;
  }
  return "none";
}

std::string_view Sample::Get(std::string_view name) const {
  for (uint32_t i = 0; i < labelCount; ++i) {
    if (labels[i].name == name) return labels[i].value;
  }
  return {};
}

bool Sample::Has(std::string_view name) const {
  for (uint32_t i = 0; i < labelCount; ++i) {
    if (labels[i].name == name) return true;
  }
  return false;
}

}  // namespace diskmon::promext
