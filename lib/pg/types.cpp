/*
 * Turns a type identifier into its name through one switch, using the constants from types.h where
 * they exist and plain numbers for the rest. It holds no state, and an identifier it does not list
 * still gets a text.
 */
#include "lib/pg/types.h"

namespace pg {

std::string TypeName(std::uint32_t oid) {
  switch (oid) {
    case 16:
      return "bool";
    case 17:
      return "bytea";
    case 18:
      return "char";
    case 19:
      return "name";
    case kInt8Oid:
      return "int8";
    case kInt2Oid:
      return "int2";
    case kInt4Oid:
      return "int4";
    case kTextOid:
      return "text";
    case 26:
      return "oid";
    case 114:
      return "json";
    case 700:
      return "float4";
    case 701:
      return "float8";
    case 1042:
      return "bpchar";
    case 1043:
      return "varchar";
    case 1082:
      return "date";
    case 1083:
      return "time";
    case kTimestampOid:
      return "timestamp";
    case kTimestamptzOid:
      return "timestamptz";
    case 1186:
      return "interval";
    case 1266:
      return "timetz";
    case 1700:
      return "numeric";
    case 2950:
      return "uuid";
    case 3802:
      return "jsonb";
    default:
      // Unlisted types keep their number, so 600 gives "oid 600".
      return "oid " + std::to_string(oid);
  }
}

}  // namespace pg
