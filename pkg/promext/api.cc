/*
 * Names each ValueType with a string literal, so the returned view stays valid.
 */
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
      // Shares the final return with values outside the enumerators.
      break;
  }
  return "none";
}

}  // namespace diskmon::promext
